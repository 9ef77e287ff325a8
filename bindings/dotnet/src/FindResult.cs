using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;

namespace Varnholt
{
    /// <summary>What ended a search.</summary>
    public enum FindEnd
    {
        /// <summary>No report came for the quiet period.</summary>
        Quiet,
        /// <summary>The search reached its limit.</summary>
        TimedOut,
        /// <summary>The finder was disposed while the search ran.</summary>
        Disposed,
        /// <summary>The library's worker stopped while the search ran.</summary>
        Stopped,
    }

    /// <summary>How long a search waits. Null for an argument means these defaults.</summary>
    public sealed class FindOptions
    {
        /// <summary>
        /// The search is complete once no report has come for this long,
        /// counted from the request and then from each report (default 1 s).
        /// Zero: no quiet rule, the search waits the whole of Limit.
        /// </summary>
        public TimeSpan Quiet { get; set; }

        /// <summary>The longest a search lasts (default 120 s); above zero, at most a day.</summary>
        public TimeSpan Limit { get; set; }

        /// <summary>The defaults: a quiet second, at most 120 s.</summary>
        public FindOptions()
        {
            Quiet = DeviceFinder.DefaultQuiet;
            Limit = DeviceFinder.DefaultLimit;
        }

        internal void Validate()
        {
            if (Quiet < TimeSpan.Zero || Quiet > Longest)
                throw new ArgumentOutOfRangeException("Quiet", Quiet, "0 (a fixed wait) or above, at most a day");
            if (Limit <= TimeSpan.Zero || Limit > Longest)
                throw new ArgumentOutOfRangeException("Limit", Limit, "above 0, at most a day");
        }

        static readonly TimeSpan Longest = TimeSpan.FromDays(1);
    }

    /// <summary>
    /// The devices of one search, one per device, ordered by IP address (then
    /// MAC address and name), and how the search ended. It is the list of the
    /// devices itself, so a host that needs only them indexes it directly.
    /// </summary>
    public sealed class FindResult : ReadOnlyCollection<Device>
    {
        internal FindResult(IList<Device> devices, FindEnd end, bool complete, TimeSpan elapsed, int sendFailures)
            : base(devices)
        {
            End = end;
            Complete = complete;
            Elapsed = elapsed;
            SendFailures = sendFailures;
        }

        /// <summary>The devices, the same list as the result itself.</summary>
        public IReadOnlyList<Device> Devices
        {
            get { return this; }
        }

        /// <summary>
        /// True when the search ended quiet; without a quiet rule, when no
        /// report came in the last second of its wait. False when it was cut
        /// at its limit while reports still came, or by Dispose or the
        /// worker's end: devices may then be missing.
        /// </summary>
        public bool Complete { get; private set; }

        /// <summary>What ended the search.</summary>
        public FindEnd End { get; private set; }

        /// <summary>From the request to the end of the search.</summary>
        public TimeSpan Elapsed { get; private set; }

        /// <summary>Requests of the search that could not be sent: devices on some networks may be missing.</summary>
        public int SendFailures { get; private set; }

        /// <summary>The end, completeness and devices in one line.</summary>
        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "{0} device(s), {1}, {2} after {3:0.000} s", Count, End,
                                 Complete ? "complete" : "incomplete", Elapsed.TotalSeconds);
        }
    }

    // The reports of one search, folded per device. Under the finder's lock.
    sealed class Search
    {
        readonly Dictionary<string, Device> devices = new Dictionary<string, Device>();
        public readonly List<Exception> Errors = new List<Exception>();
        public readonly System.Diagnostics.Stopwatch Clock = System.Diagnostics.Stopwatch.StartNew();
        public TimeSpan LastReport; // on Clock; the request counts as the first
        public int SendFailures;

        public void Add(Device device)
        {
            devices[DeviceKey(device)] = device;
            LastReport = Clock.Elapsed;
        }

        // A device is its MAC address, or for one without, its address and name.
        public static string DeviceKey(Device device)
        {
            return device.HasMac ? device.Mac : "ip " + device.IPText + " " + device.Name;
        }

        public List<Device> Sorted()
        {
            var found = new List<Device>(devices.Values);
            found.Sort(CompareDevices);
            return found;
        }

        static int CompareDevices(Device a, Device b)
        {
            int order = IPNumber(a.IPText).CompareTo(IPNumber(b.IPText));
            if (order == 0)
                order = string.CompareOrdinal(a.Mac, b.Mac);
            return order != 0 ? order : string.CompareOrdinal(a.Name, b.Name);
        }

        // Dotted decimal as a number; anything else after every address.
        static long IPNumber(string text)
        {
            string[] parts = text.Split('.');
            long number = 0;
            if (parts.Length != 4)
                return 1L << 32;
            foreach (string part in parts) {
                int value;
                if (!int.TryParse(part, NumberStyles.None, CultureInfo.InvariantCulture, out value) || value > 255)
                    return 1L << 32;
                number = number * 256 + value;
            }
            return number;
        }
    }
}
