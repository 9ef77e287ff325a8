// The binding's declarations against the C header and the export table,
// and its reading of device texts and MAC addresses, without a network:
//   InteropTest.exe LAYOUT-DUMP VARNHOLTDLL.DEF CASES
// LAYOUT-DUMP is the C program that prints the header's record sizes, field
// offsets and widths, and codes, as the C compiler has them; the
// declarations here are compared with that output, never with numbers of
// their own. CASES is the folder of texts.json and macs.json, the cases
// that every front end's tests read. The Linux library is loaded from the
// loader's path.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Web.Script.Serialization;
using Varnholt.Interop;

namespace Varnholt.Tests
{
    sealed class CField
    {
        public string Name;
        public int Offset, Width;
    }

    // What the C compiler makes of the header.
    sealed class CLayout
    {
        public readonly Dictionary<string, int> Records = new Dictionary<string, int>();
        public readonly Dictionary<string, List<CField>> Fields = new Dictionary<string, List<CField>>();
        public readonly Dictionary<string, int> Results = new Dictionary<string, int>();
        public readonly Dictionary<string, int> Events = new Dictionary<string, int>();

        public static CLayout Run(string program)
        {
            var start = new ProcessStartInfo(program) { UseShellExecute = false, RedirectStandardOutput = true };
            string output;
            using (var process = Process.Start(start)) {
                output = process.StandardOutput.ReadToEnd();
                if (!process.WaitForExit(30000) || process.ExitCode != 0)
                    throw new CheckFailed(program + " did not end with status 0");
            }
            var layout = new CLayout();
            foreach (string line in output.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries)) {
                string[] w = line.Trim().Split(' ');
                switch (w[0]) {
                case "record": layout.Records[w[1]] = int.Parse(w[2]); layout.Fields[w[1]] = new List<CField>(); break;
                case "field": layout.Fields[w[1]].Add(new CField { Name = w[2], Offset = int.Parse(w[3]), Width = int.Parse(w[4]) }); break;
                case "result": layout.Results[w[1]] = int.Parse(w[2]); break;
                case "event": layout.Events[w[1]] = int.Parse(w[2]); break;
                default: throw new CheckFailed("unknown line from " + program + ": " + line);
                }
            }
            Check.True(layout.Records.Count == 2 && layout.Results.Count > 0 && layout.Events.Count > 0,
                       program + " printed too little: " + output);
            return layout;
        }
    }

    static class InteropTest
    {
        const BindingFlags Externs = BindingFlags.NonPublic | BindingFlags.Static;

        static int Main(string[] args)
        {
            if (args.Length == 2 && args[0] == "--load")
                return LoadFrom(args[1]);
            if (args.Length != 3) {
                Console.Error.WriteLine("usage: InteropTest.exe LAYOUT-DUMP VARNHOLTDLL.DEF CASES");
                return 2;
            }
            CLayout layout = CLayout.Run(args[0]);
            Dictionary<string, int> exports = ReadDefinitions(args[1]);
            var run = new TestRun();
            run.Case("records: the size and every field's offset and width are the C compiler's", () => {
                CompareRecord(typeof(CreateParams), layout);
                CompareRecord(typeof(DeviceReport), layout);
                Check.Equal(layout.Records["DeviceReport"], DeviceReport.Size, "DeviceReport.Size");
            });
            run.Case("result and event codes are the header's", () => {
                Check.Sequence(layout.Results.OrderBy(r => r.Value).Select(r => Pascal(r.Key) + "=" + r.Value),
                               Enum.GetValues(typeof(ResultCode)).Cast<ResultCode>().OrderBy(r => (int)r)
                                   .Select(r => r + "=" + (int)r), "ResultCode");
                Check.Sequence(layout.Events.OrderBy(e => e.Value).Select(e => e.Key + "=" + e.Value),
                               Enum.GetValues(typeof(EventCode)).Cast<EventCode>().OrderBy(e => (int)e)
                                   .Select(e => "Event" + e + "=" + (int)e), "EventCode");
            });
            run.Case("Windows: the DLL's decorated stdcall exports, their argument bytes those of the declarations", () =>
                CompareWindowsImports(exports));
            run.Case("Linux: the plain names of libvarnholt.so.0, each bound and refusing a null handle", () => {
                CompareLinuxImports(exports);
                RefuseNullHandles();
            });
            run.Case("the callback delegate uses the platform's standard convention", () => {
                var convention = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
                    typeof(HostCallback), typeof(UnmanagedFunctionPointerAttribute));
                Check.True(convention != null, "HostCallback has no UnmanagedFunctionPointer");
                Check.Equal(CallingConvention.Winapi, convention.CallingConvention, "HostCallback's convention");
            });
            run.Case("a report's bytes become a Device, at the fields' full widths", () => DecodeReports(layout));
            run.Case("IPAddress: only four decimal numbers of 0 to 255", () => TypedAddress(layout));
            run.Case("the native library from the path the host sets, or an error naming it", LibraryPath);
            run.Case("device texts: decoded, kept as bytes and shown as " + args[2] + "/texts.json has them",
                     () => DeviceTexts(layout, ReadCases(args[2], "texts.json")));
            run.Case("MAC address texts: accepted and refused as " + args[2] + "/macs.json has them",
                     () => MacTexts(ReadCases(args[2], "macs.json")));
            return run.Finish("InteropTest");
        }

        static string Pascal(string upperSnake) // ERROR_QUEUE_FULL -> ErrorQueueFull
        {
            return string.Concat(upperSnake.Split('_').Select(w => w.Substring(0, 1) + w.Substring(1).ToLowerInvariant()));
        }

        // The C# fields carry the C names with the first letter raised.
        static string CSharpName(string cName)
        {
            return char.ToUpperInvariant(cName[0]) + cName.Substring(1);
        }

        static void CompareRecord(Type record, CLayout layout)
        {
            string name = record.Name;
            Check.Equal(layout.Records[name], Marshal.SizeOf(record), name + " size");
            FieldInfo[] fields = record.GetFields(BindingFlags.Public | BindingFlags.Instance);
            Check.Sequence(layout.Fields[name].Select(f => CSharpName(f.Name)).OrderBy(n => n, StringComparer.Ordinal),
                           fields.Select(f => f.Name).OrderBy(n => n, StringComparer.Ordinal), name + " fields");
            foreach (CField c in layout.Fields[name]) {
                FieldInfo field = record.GetField(CSharpName(c.Name));
                Check.Equal(c.Offset, (int)Marshal.OffsetOf(record, field.Name), name + "." + field.Name + " offset");
                Check.Equal(c.Width, MarshalledWidth(field), name + "." + field.Name + " width");
            }
        }

        static int MarshalledWidth(FieldInfo field)
        {
            if (!field.FieldType.IsArray)
                return Marshal.SizeOf(field.FieldType);
            var marshalAs = (MarshalAsAttribute)Attribute.GetCustomAttribute(field, typeof(MarshalAsAttribute));
            Check.True(marshalAs != null && marshalAs.Value == UnmanagedType.ByValArray,
                       field.Name + " is not marshalled as a fixed-size array");
            return marshalAs.SizeConst * Marshal.SizeOf(field.FieldType.GetElementType());
        }

        // "_Varnholt_Create@8" = Varnholt_Create@8 @3  ->  _Varnholt_Create@8: 3
        static Dictionary<string, int> ReadDefinitions(string path)
        {
            var exports = new Dictionary<string, int>();
            var line = new Regex("^\\s*\"(_\\w+@\\d+)\"\\s*=\\s*\\S+\\s+@(\\d+)\\s*$");
            foreach (string text in File.ReadAllLines(path)) {
                Match m = line.Match(text);
                if (m.Success)
                    exports[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
            }
            Check.Equal(8, exports.Count, "exports in " + path);
            return exports;
        }

        static IEnumerable<KeyValuePair<MethodInfo, DllImportAttribute>> Imports(string typeName, string library)
        {
            Type type = typeof(NativeMethods).Assembly.GetType(typeName, true);
            foreach (MethodInfo method in type.GetMethods(Externs)) {
                var import = (DllImportAttribute)Attribute.GetCustomAttribute(method, typeof(DllImportAttribute));
                if (import != null && import.Value == library)
                    yield return new KeyValuePair<MethodInfo, DllImportAttribute>(method, import);
            }
        }

        // Every argument of these functions takes 4 bytes in a 32-bit process.
        static int ArgumentBytes32(MethodInfo method)
        {
            int bytes = 0;
            foreach (ParameterInfo p in method.GetParameters()) {
                Type t = p.ParameterType;
                bool pointer = t.IsByRef || !t.IsValueType || t == typeof(IntPtr) || t == typeof(UIntPtr);
                bytes += pointer ? 4 : (Marshal.SizeOf(t) + 3) / 4 * 4;
            }
            return bytes;
        }

        static void CompareWindowsImports(Dictionary<string, int> exports)
        {
            var imports = Imports("Varnholt.Interop.Win32NativeMethods", "VarnholtDll.dll").ToList();
            Check.Sequence(exports.Keys.OrderBy(n => n, StringComparer.Ordinal),
                           imports.Select(i => i.Value.EntryPoint).Distinct().OrderBy(n => n, StringComparer.Ordinal),
                           "entry points of VarnholtDll.dll");
            foreach (var i in imports) {
                string entry = i.Value.EntryPoint;
                Check.Equal(CallingConvention.StdCall, i.Value.CallingConvention, entry + " convention");
                Check.True(i.Value.ExactSpelling, entry + " is not looked up by its exact name");
                Check.Equal(entry.Substring(entry.IndexOf('@') + 1), ArgumentBytes32(i.Key).ToString(),
                            entry + ": argument bytes of " + i.Key.Name);
            }
        }

        static void CompareLinuxImports(Dictionary<string, int> exports)
        {
            var imports = Imports("Varnholt.Interop.LinuxNativeMethods", "libvarnholt.so.0").ToList();
            Check.Sequence(exports.Keys.Select(n => n.Substring(1, n.IndexOf('@') - 1)).OrderBy(n => n, StringComparer.Ordinal),
                           imports.Select(i => i.Value.EntryPoint).Distinct().OrderBy(n => n, StringComparer.Ordinal),
                           "entry points of libvarnholt.so.0");
            foreach (var i in imports)
                Check.Equal(CallingConvention.Cdecl, i.Value.CallingConvention, i.Value.EntryPoint + " convention");
            Check.True(!NativeMethods.UsesWindowsLibrary, "the Windows DLL was chosen on Linux");
        }

        // Every export but Create, called through the binding with a null
        // handle: bound to the library and refused as documented (-1).
        static void RefuseNullHandles()
        {
            var none = new VarnholtHandle();
            HostCallback callback = (user, code, data) => { };
            var refused = new Dictionary<string, ResultCode> {
                { "SetCallback", NativeMethods.Varnholt_SetCallback(none, UIntPtr.Zero, callback) },
                { "Start", NativeMethods.Varnholt_Start(none) },
                { "Stop", NativeMethods.Varnholt_Stop(none) },
                { "Discovery", NativeMethods.Varnholt_Discovery(none) },
                { "DiscoveryByMAC", NativeMethods.Varnholt_DiscoveryByMAC(none, "025648000A01") },
                { "ReplyACK", NativeMethods.VarnholtReplyACK(none, IntPtr.Zero, new byte[16]) },
            };
            // Close and the handle's own stop take the raw value.
            Type linux = typeof(NativeMethods).Assembly.GetType("Varnholt.Interop.LinuxNativeMethods", true);
            object library = Activator.CreateInstance(linux, true);
            var closeArgs = new object[] { IntPtr.Zero };
            refused["Close"] = (ResultCode)(int)linux.GetMethod("Close").Invoke(library, closeArgs);
            refused["StopRaw"] = (ResultCode)(int)linux.GetMethod("StopRaw").Invoke(library, new object[] { IntPtr.Zero });
            foreach (var r in refused)
                Check.Equal(ResultCode.ErrorArgument, r.Value, r.Key + " with a null handle");
            Check.Equal(ResultCode.ErrorArgument, NativeMethods.Varnholt_Close(none), "Close of an invalid handle");
            Check.Equal(ResultCode.ErrorArgument, NativeMethods.Varnholt_Close(null), "Close of no handle");
        }

        // A child process per case: a process loads the library once.
        //   InteropTest.exe --load PATH  prints where it was loaded from.
        static int LoadFrom(string path)
        {
            VarnholtLibrary.Path = path;
            try {
                ResultCode refused = NativeMethods.Varnholt_Start(new VarnholtHandle());
                Console.WriteLine("loaded " + VarnholtLibrary.LoadedFrom + " " + refused);
            } catch (TypeInitializationException error) {
                Console.WriteLine("refused " + error.InnerException.GetType().Name + ": " + error.InnerException.Message);
                return 0;
            }
            try {
                VarnholtLibrary.Path = null;
                Console.WriteLine("a path set after the load was taken");
            } catch (InvalidOperationException) {
                Console.WriteLine("later path refused");
            }
            return 0;
        }

        static void LibraryPath()
        {
            string self = typeof(InteropTest).Assembly.Location;
            string library = null;
            foreach (string folder in (Environment.GetEnvironmentVariable("LD_LIBRARY_PATH") ?? "").Split(':'))
                if (folder.Length > 0 && File.Exists(Path.Combine(folder, "libvarnholt.so.0")))
                    library = Path.GetFullPath(Path.Combine(folder, "libvarnholt.so.0"));
            Check.True(library != null, "no libvarnholt.so.0 in LD_LIBRARY_PATH");
            string missing = Path.Combine(Path.GetTempPath(), "no-such-folder", "libvarnholt.so.0");
            var cases = new[] {
                new[] { library, "loaded " + library + " ErrorArgument\nlater path refused\n" },
                new[] { missing, "refused DllNotFoundException: cannot load the native library " + missing + ": " },
            };
            foreach (string[] c in cases) {
                // Without LD_LIBRARY_PATH, so that only the path set can be taken.
                var start = new ProcessStartInfo("mono", "\"" + self + "\" --load \"" + c[0] + "\"") {
                    UseShellExecute = false, RedirectStandardOutput = true };
                start.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
                string output;
                using (var process = Process.Start(start)) {
                    var read = process.StandardOutput.ReadToEndAsync();
                    if (!process.WaitForExit(60000)) {
                        process.Kill();
                        throw new CheckFailed("the child for " + c[0] + " ran for more than 60 s");
                    }
                    output = read.Result;
                    Check.Equal(0, process.ExitCode, "the child's status for " + c[0] + "; output: " + output);
                }
                Check.True(output.StartsWith(c[1]), "the library at " + c[0] + ": " + output);
            }
        }

        static void TypedAddress(CLayout layout)
        {
            var cases = new Dictionary<string, string> {
                { "198.18.70.11", "198.18.70.11" }, { "0.0.0.0", "0.0.0.0" }, { "255.255.255.255", "255.255.255.255" },
                { "198.18.70", null }, { "198.18.70.256", null }, { "198.18.70.1.", null }, { "1", null },
                { "0x7f.0.0.1", null }, { "::1", null }, { "", null }, { " 1.2.3.4", null }, { "1.2.3.1234", null },
            };
            int at = layout.Fields["DeviceReport"].Single(f => f.Name == "ipText").Offset;
            foreach (var c in cases) {
                var bytes = new byte[layout.Records["DeviceReport"]];
                Encoding.ASCII.GetBytes(c.Key).CopyTo(bytes, at);
                System.Net.IPAddress address = Device.FromReport(bytes).IPAddress;
                Check.Equal(c.Value, address == null ? null : address.ToString(), "IPAddress of \"" + c.Key + "\"");
            }
        }

        sealed class ReportCase
        {
            public string IpText, Text8;
            public byte[] NameBytes, Mac = new byte[6], Text9Bytes;
            public ushort Value6, Value7;
            public uint Value16;
            public string ExpectName, ExpectMac, ExpectText9;
            public bool ExpectHasMac;
        }

        static void DecodeReports(CLayout layout)
        {
            var cases = new[] {
                new ReportCase { NameBytes = Encoding.UTF8.GetBytes("Pumpe S\u00fcd"), ExpectName = "Pumpe S\u00fcd",
                                 Mac = new byte[] { 0x02, 0x56, 0x48, 0x00, 0x3C, 0xAB }, ExpectMac = "02:56:48:00:3C:AB",
                                 ExpectHasMac = true, IpText = "198.18.60.12",
                                 Text9Bytes = Encoding.ASCII.GetBytes(string.Concat(Enumerable.Repeat("0123456789", 4))),
                                 ExpectText9 = string.Concat(Enumerable.Repeat("0123456789", 4)),
                                 Text8 = "abcde", Value6 = 65535, Value7 = 65535, Value16 = 4294967295 },
                // 40 characters of name; no MAC address; a byte that is not UTF-8.
                new ReportCase { NameBytes = Encoding.ASCII.GetBytes(new string('N', 40)), ExpectName = new string('N', 40),
                                 ExpectMac = "00:00:00:00:00:00", ExpectHasMac = false, IpText = "0.0.0.0",
                                 Text9Bytes = new byte[] { 0x48, 0xE9, 0x21 }, ExpectText9 = "H\u00e9!",
                                 Text8 = "", Value6 = 1, Value7 = 0, Value16 = 0x12345678 },
            };
            var at = layout.Fields["DeviceReport"].ToDictionary(f => f.Name, f => f.Offset);
            foreach (ReportCase c in cases) {
                var bytes = new byte[layout.Records["DeviceReport"]];
                Array.Copy(c.NameBytes, 0, bytes, at["name"], c.NameBytes.Length);
                Array.Copy(c.Mac, 0, bytes, at["mac"], 6);
                Encoding.ASCII.GetBytes(c.IpText).CopyTo(bytes, at["ipText"]);
                Array.Copy(c.Text9Bytes, 0, bytes, at["groupText9"], c.Text9Bytes.Length);
                BitConverter.GetBytes(c.Value6).CopyTo(bytes, at["groupValue6"]);
                BitConverter.GetBytes(c.Value7).CopyTo(bytes, at["groupValue7"]);
                Encoding.ASCII.GetBytes(c.Text8).CopyTo(bytes, at["groupText8"]);
                BitConverter.GetBytes(c.Value16).CopyTo(bytes, at["groupValue16"]);

                Device d = Device.FromReport(bytes);
                string what = "report of " + c.ExpectName;
                Check.Equal(c.ExpectName, d.Name, what + ": Name");
                Check.Equal(c.ExpectMac, d.Mac, what + ": Mac");
                Check.Equal(c.ExpectMac.Replace(":", ""), d.MacDigits, what + ": MacDigits");
                Check.Equal(c.ExpectHasMac, d.HasMac, what + ": HasMac");
                Check.Equal(c.IpText, d.IPText, what + ": IPText");
                Check.Equal(c.ExpectText9, d.GroupText9, what + ": GroupText9");
                Check.Equal(c.Value6, d.GroupValue6, what + ": GroupValue6");
                Check.Equal(c.Value7, d.GroupValue7, what + ": GroupValue7");
                Check.Equal(c.Text8, d.GroupText8, what + ": GroupText8");
                Check.Equal(c.Value16, d.GroupValue16, what + ": GroupValue16");
                Check.Sequence(bytes, d.GetReport(), what + ": the report's bytes");
                Check.Sequence(c.Mac, d.GetMacBytes(), what + ": the MAC's bytes");
                Check.Equal(c.ExpectMac.Replace(":", ""), d.PhysicalAddress.ToString(), what + ": PhysicalAddress");
                bytes[at["name"]] ^= 0xFF;
                Check.Equal(c.ExpectName, d.Name, what + ": a copy, not a view of the caller's bytes");
            }
            Check.Throws<ArgumentException>(() => Device.FromReport(new byte[127]), "a report of 127 bytes");
        }

        // A file of the shared cases: an array of objects of strings.
        static List<Dictionary<string, string>> ReadCases(string folder, string file)
        {
            string path = Path.Combine(folder, file);
            var cases = new List<Dictionary<string, string>>();
            foreach (object entry in (object[])new JavaScriptSerializer().DeserializeObject(File.ReadAllText(path, Encoding.UTF8)))
                cases.Add(((Dictionary<string, object>)entry).ToDictionary(f => f.Key, f => (string)f.Value));
            Check.True(cases.Count > 0, path + " holds no case");
            return cases;
        }

        static byte[] FromHex(string hex)
        {
            var bytes = new byte[hex.Length / 2];
            for (int i = 0; i < bytes.Length; i++)
                bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return bytes;
        }

        // Each case's bytes decoded alone, then as each text of a report
        // whose field holds them with their NUL.
        static void DeviceTexts(CLayout layout, List<Dictionary<string, string>> cases)
        {
            var fields = layout.Fields["DeviceReport"].ToDictionary(f => f.Name);
            var texts = new Dictionary<string, Func<Device, string>> {
                { "name", d => d.Name }, { "ipText", d => d.IPText }, { "groupText9", d => d.GroupText9 },
                { "groupText8", d => d.GroupText8 } };
            var raw = new Dictionary<string, Func<Device, byte[]>> {
                { "name", d => d.NameBytes }, { "ipText", d => d.IPTextBytes }, { "groupText9", d => d.GroupText9Bytes },
                { "groupText8", d => d.GroupText8Bytes } };
            int inReports = 0;
            foreach (var c in cases) {
                string what = "text case '" + c["case"] + "'";
                byte[] bytes = FromHex(c["bytes"]);
                Check.Equal(c["text"], DeviceText.Decode(bytes), what + ": decoded");
                Check.Equal(c["terminal"], DeviceText.ForTerminal(c["text"]), what + ": for a terminal");

                var report = new byte[layout.Records["DeviceReport"]];
                var fitting = texts.Keys.Where(f => bytes.Length < fields[f].Width).ToList();
                foreach (string f in fitting)
                    bytes.CopyTo(report, fields[f].Offset);
                Device d = Device.FromReport(report);
                foreach (string f in fitting) {
                    Check.Equal(c["text"], texts[f](d), what + ": Device's " + f);
                    Check.Sequence(bytes, raw[f](d), what + ": Device's bytes of " + f);
                }
                if (fitting.Contains("name")) {
                    Check.True(d.ToString().Contains(" " + c["terminal"] + " value6="), what + ": ToString() " + d);
                    inReports++;
                }
            }
            Check.True(inReports > cases.Count / 2, "only " + inReports + " text cases fit a report's name");
        }

        static void MacTexts(List<Dictionary<string, string>> cases)
        {
            foreach (var c in cases) {
                string input = c["input"], what = "MAC text \"" + DeviceText.ForTerminal(input) + "\"";
                string error;
                if (c.TryGetValue("error", out error)) {
                    var refused = Check.Throws<ArgumentException>(() => DeviceFinder.NormalizeMac(input), what);
                    Check.Equal(error, refused.Message, what + ": message");
                } else {
                    Check.Equal(c["mac"], DeviceFinder.NormalizeMac(input), what);
                }
            }
            Check.True(cases.Any(c => c.ContainsKey("mac")) && cases.Any(c => c.ContainsKey("error")),
                       "the MAC cases hold accepted and refused texts");
            Check.Throws<ArgumentNullException>(() => DeviceFinder.NormalizeMac(null), "no MAC text");
        }
    }
}
