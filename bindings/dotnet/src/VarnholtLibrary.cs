// Where the native library comes from. A host may name the file; otherwise
// a copy beside this assembly (as a package's build step or a
// runtimes/<rid>/native folder puts it) is taken before the loader's own
// search. The file is loaded once, before the first call: the P/Invoke
// declarations name the library by its file name, which the loader then
// finds already loaded (by its SONAME on Linux, by its module name on
// Windows).
using System;
using System.IO;
using System.Runtime.InteropServices;

[assembly: DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.SafeDirectories)]

namespace Varnholt
{
    /// <summary>The native library that the binding loads, and where from.</summary>
    public static class VarnholtLibrary
    {
        static readonly object gate = new object();
        static string path;
        static string loadedFrom;
        static bool loaded;

        /// <summary>"libvarnholt.so.0" on Linux, "VarnholtDll.dll" on Windows.</summary>
        public static string FileName
        {
            get { return OnWindows ? "VarnholtDll.dll" : "libvarnholt.so.0"; }
        }

        /// <summary>
        /// The file of the native library, to be set before the first
        /// DeviceFinder (InvalidOperationException afterwards). Null, the
        /// default: FileName beside this assembly or in its
        /// runtimes/RID/native folder when there is one, else the loader's
        /// search (LD_LIBRARY_PATH and the system's folders on Linux; the
        /// assembly's folder and the system's on Windows).
        /// </summary>
        public static string Path
        {
            get { lock (gate) return path; }
            set {
                lock (gate) {
                    if (loaded)
                        throw new InvalidOperationException("the native library is loaded already (from " +
                                                            (loadedFrom ?? "the loader's search") + ")");
                    path = value;
                }
            }
        }

        /// <summary>The file the binding loaded, or null before the first call or when the loader searched.</summary>
        public static string LoadedFrom
        {
            get { lock (gate) return loadedFrom; }
        }

        static bool OnWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        // Before the first call of the library. DllNotFoundException when the
        // file named by Path cannot be loaded.
        internal static void Load()
        {
            lock (gate) {
                if (loaded)
                    return;
                string file = path ?? Beside();
                if (file != null) {
                    string error = OnWindows ? LoadWindows(file) : LoadLinux(file);
                    if (error != null)
                        throw new DllNotFoundException("cannot load the native library " + file + ": " + error);
                    loadedFrom = System.IO.Path.GetFullPath(file);
                }
                loaded = true;
            }
        }

        static string Beside()
        {
            string folder = System.IO.Path.GetDirectoryName(typeof(VarnholtLibrary).Assembly.Location);
            if (string.IsNullOrEmpty(folder))
                return null;
            string rid = OnWindows ? "win-x86" : "linux-x64";
            foreach (string candidate in new[] {
                         System.IO.Path.Combine(folder, FileName),
                         System.IO.Path.Combine(folder, "runtimes", rid, "native", FileName) }) {
                if (File.Exists(candidate))
                    return candidate;
            }
            return null;
        }

        const int RtldNow = 2, RtldGlobal = 0x100;

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        static extern IntPtr DlOpen(string file, int flags);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        static extern IntPtr DlError();

        [DllImport("kernel32.dll", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibrary(string file);

        static string LoadLinux(string file)
        {
            // A name with a slash is opened as that file, not searched for.
            string full = System.IO.Path.GetFullPath(file);
            if (DlOpen(full, RtldNow | RtldGlobal) != IntPtr.Zero)
                return null;
            IntPtr message = DlError();
            return message == IntPtr.Zero ? "dlopen failed" : Marshal.PtrToStringAnsi(message);
        }

        static string LoadWindows(string file)
        {
            if (LoadLibrary(System.IO.Path.GetFullPath(file)) != IntPtr.Zero)
                return null;
            return "LoadLibrary failed with error " + Marshal.GetLastWin32Error();
        }
    }
}
