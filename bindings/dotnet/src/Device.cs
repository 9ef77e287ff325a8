using System;
using System.Globalization;
using System.Net;
using System.Net.NetworkInformation;
using System.Runtime.InteropServices;
using Varnholt.Interop;

namespace Varnholt
{
    /// <summary>
    /// One device as its reply described it: a copy of the report, valid for
    /// as long as the host keeps it. Each text is decoded by the rule of
    /// DeviceText.Decode (UTF-8 when its bytes are valid UTF-8, else ISO
    /// 8859-1), and its bytes are kept beside it (NameBytes, ...) for a host
    /// that knows its devices' character set better. The texts may hold
    /// controls that a device sent: print them through DeviceText.ForTerminal.
    /// Two devices are equal when every field of their reports is: the MAC
    /// address, the bytes of each text and the values.
    /// </summary>
    public sealed class Device : IEquatable<Device>
    {
        readonly byte[] report;
        readonly byte[] mac;
        readonly byte[] name, ipText, groupText9, groupText8;

        Device(byte[] report, DeviceReport fields)
        {
            this.report = report;
            mac = fields.Mac;
            name = TextBytes(fields.Name);
            ipText = TextBytes(fields.IpText);
            groupText9 = TextBytes(fields.GroupText9);
            groupText8 = TextBytes(fields.GroupText8);
            Name = DeviceText.Decode(name);
            Mac = FormatMac(mac, ":");
            IPText = DeviceText.Decode(ipText);
            GroupText9 = DeviceText.Decode(groupText9);
            GroupValue6 = fields.GroupValue6;
            GroupValue7 = fields.GroupValue7;
            GroupText8 = DeviceText.Decode(groupText8);
            GroupValue16 = fields.GroupValue16;
        }

        /// <summary>
        /// Copies the report at address. A report lives only while the
        /// callback runs, so this is called inside it, before it returns.
        /// </summary>
        public static Device FromReport(IntPtr address)
        {
            if (address == IntPtr.Zero)
                throw new ArgumentNullException("address");
            var bytes = new byte[DeviceReport.Size];
            Marshal.Copy(address, bytes, 0, bytes.Length);
            return FromReport(bytes);
        }

        /// <summary>A device from the 128 bytes of a report.</summary>
        public static Device FromReport(byte[] bytes)
        {
            if (bytes == null || bytes.Length != DeviceReport.Size)
                throw new ArgumentException("a report is " + DeviceReport.Size + " bytes", "bytes");
            var copy = (byte[])bytes.Clone();
            var pinned = GCHandle.Alloc(copy, GCHandleType.Pinned);
            try {
                var fields = (DeviceReport)Marshal.PtrToStructure(pinned.AddrOfPinnedObject(), typeof(DeviceReport));
                return new Device(copy, fields);
            } finally {
                pinned.Free();
            }
        }

        /// <summary>The device's name: at most 40 bytes, decoded.</summary>
        public string Name { get; private set; }

        /// <summary>The bytes of the name as the device sent them, without the NUL (a copy).</summary>
        public byte[] NameBytes
        {
            get { return (byte[])name.Clone(); }
        }

        /// <summary>"AA:BB:CC:DD:EE:FF", upper case; "00:00:00:00:00:00" when the reply carried none.</summary>
        public string Mac { get; private set; }

        /// <summary>The MAC address as 12 upper-case digits, the form the library takes.</summary>
        public string MacDigits
        {
            get { return FormatMac(mac, ""); }
        }

        /// <summary>Whether the reply carried a MAC address (one not all zero).</summary>
        public bool HasMac
        {
            get { return Array.Exists(mac, b => b != 0); }
        }

        /// <summary>The IPv4 address the device states, dotted decimal; not necessarily the reply's source.</summary>
        public string IPText { get; private set; }

        /// <summary>The bytes of IPText as the device sent them (a copy).</summary>
        public byte[] IPTextBytes
        {
            get { return (byte[])ipText.Clone(); }
        }

        /// <summary>At most 40 bytes, decoded.</summary>
        public string GroupText9 { get; private set; }

        /// <summary>The bytes of GroupText9 as the device sent them (a copy).</summary>
        public byte[] GroupText9Bytes
        {
            get { return (byte[])groupText9.Clone(); }
        }

        /// <summary>Group value 6; never 0.</summary>
        public ushort GroupValue6 { get; private set; }

        /// <summary>Group value 7.</summary>
        public ushort GroupValue7 { get; private set; }

        /// <summary>At most 5 bytes, decoded.</summary>
        public string GroupText8 { get; private set; }

        /// <summary>The bytes of GroupText8 as the device sent them (a copy).</summary>
        public byte[] GroupText8Bytes
        {
            get { return (byte[])groupText8.Clone(); }
        }

        /// <summary>Group value 16.</summary>
        public uint GroupValue16 { get; private set; }

        /// <summary>The MAC address as the framework's type (all zero when the reply carried none).</summary>
        public PhysicalAddress PhysicalAddress
        {
            get { return new PhysicalAddress(GetMacBytes()); }
        }

        /// <summary>
        /// The stated address as the framework's type: null when IPText is
        /// not an IPv4 address in dotted decimal (four numbers of 0 to 255).
        /// </summary>
        public IPAddress IPAddress
        {
            get { return ParseIPv4(IPText); }
        }

        // Strictly four decimal parts: IPAddress.Parse alone would also take
        // "1", "0x7f.1" or an IPv6 text.
        static IPAddress ParseIPv4(string text)
        {
            string[] parts = text.Split('.');
            if (parts.Length != 4)
                return null;
            var octets = new byte[4];
            for (int i = 0; i < 4; i++) {
                int value;
                if (parts[i].Length == 0 || parts[i].Length > 3 ||
                    !int.TryParse(parts[i], NumberStyles.None, CultureInfo.InvariantCulture, out value) || value > 255)
                    return null;
                octets[i] = (byte)value;
            }
            return new IPAddress(octets);
        }

        /// <summary>The six octets of the MAC address (a copy).</summary>
        public byte[] GetMacBytes()
        {
            return (byte[])mac.Clone();
        }

        /// <summary>The 128 bytes of the report as the library delivered them (a copy).</summary>
        public byte[] GetReport()
        {
            return (byte[])report.Clone();
        }

        /// <summary>Whether other has the same MAC address, text bytes and values.</summary>
        public bool Equals(Device other)
        {
            if (ReferenceEquals(other, null))
                return false;
            return SameBytes(mac, other.mac) && SameBytes(name, other.name) && SameBytes(ipText, other.ipText) &&
                   SameBytes(groupText9, other.groupText9) && SameBytes(groupText8, other.groupText8) &&
                   GroupValue6 == other.GroupValue6 && GroupValue7 == other.GroupValue7 &&
                   GroupValue16 == other.GroupValue16;
        }

        /// <summary>Equals(other as Device).</summary>
        public override bool Equals(object obj)
        {
            return Equals(obj as Device);
        }

        /// <summary>A hash of the fields that Equals compares.</summary>
        public override int GetHashCode()
        {
            int hash = 17;
            foreach (byte[] bytes in new[] { mac, name, ipText, groupText9, groupText8 })
                foreach (byte b in bytes)
                    hash = hash * 31 + b;
            return ((hash * 31 + GroupValue6) * 31 + GroupValue7) * 31 + (int)GroupValue16;
        }

        /// <summary>Value equality, as Equals.</summary>
        public static bool operator ==(Device a, Device b)
        {
            return ReferenceEquals(a, null) ? ReferenceEquals(b, null) : a.Equals(b);
        }

        /// <summary>Value inequality.</summary>
        public static bool operator !=(Device a, Device b)
        {
            return !(a == b);
        }

        static bool SameBytes(byte[] a, byte[] b)
        {
            if (a.Length != b.Length)
                return false;
            for (int i = 0; i < a.Length; i++)
                if (a[i] != b[i])
                    return false;
            return true;
        }

        /// <summary>One line for a terminal: the texts shown by DeviceText.ForTerminal.</summary>
        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture,
                "{0} {1} {2} value6={3} value7={4} text8=\"{5}\" text9=\"{6}\" value16={7}",
                Mac, DeviceText.ForTerminal(IPText), DeviceText.ForTerminal(Name), GroupValue6, GroupValue7,
                DeviceText.ForTerminal(GroupText8), DeviceText.ForTerminal(GroupText9), GroupValue16);
        }

        // Every text ends with a NUL within its field; a field without one
        // is taken whole.
        static byte[] TextBytes(byte[] field)
        {
            int length = Array.IndexOf(field, (byte)0);
            var text = new byte[length < 0 ? field.Length : length];
            Array.Copy(field, text, text.Length);
            return text;
        }

        static string FormatMac(byte[] octets, string separator)
        {
            var parts = Array.ConvertAll(octets, b => b.ToString("X2", CultureInfo.InvariantCulture));
            return string.Join(separator, parts);
        }
    }
}
