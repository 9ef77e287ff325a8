using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;
using System.Linq;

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

    /// <summary>One device of a search: its latest report, how many reports named it, and when the first came.</summary>
    public sealed class FoundDevice
    {
        internal FoundDevice(Device device, int replies, TimeSpan firstReport)
        {
            Device = device;
            Replies = replies;
            FirstReport = firstReport;
        }

        /// <summary>The device as its latest report of the search described it.</summary>
        public Device Device { get; private set; }

        /// <summary>The reports of the device in the search (one per copy of the request, normally three).</summary>
        public int Replies { get; private set; }

        /// <summary>When its first report came, counted from the request.</summary>
        public TimeSpan FirstReport { get; private set; }

        /// <summary>The device, its replies and the time of its first report.</summary>
        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "{0} replies={1} first={2:0.000} s", Device, Replies,
                                 FirstReport.TotalSeconds);
        }
    }

    /// <summary>
    /// The devices of one search, one per device, ordered by IP address (then
    /// MAC address and name), and how the search ended. It is the list of the
    /// devices itself, so a host that needs only them indexes it directly;
    /// Found has each with its replies and the time of its first report.
    /// </summary>
    public sealed class FindResult : ReadOnlyCollection<Device>
    {
        internal FindResult(IList<FoundDevice> found, FindEnd end, bool complete, TimeSpan elapsed, int sendFailures,
                            IList<Exception> handlerErrors)
            : base(found.Select(entry => entry.Device).ToList())
        {
            Found = new ReadOnlyCollection<FoundDevice>(found);
            End = end;
            Complete = complete;
            Elapsed = elapsed;
            SendFailures = sendFailures;
            HandlerErrors = new ReadOnlyCollection<Exception>(handlerErrors);
        }

        /// <summary>The devices in the same order, each with its replies and the time of its first report.</summary>
        public IReadOnlyList<FoundDevice> Found { get; private set; }

        /// <summary>
        /// The exceptions that DeviceFound handlers threw during the search
        /// (empty when none did); the devices are those of the search all the
        /// same.
        /// </summary>
        public IList<Exception> HandlerErrors { get; private set; }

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
        readonly Dictionary<string, FoundDevice> devices = new Dictionary<string, FoundDevice>();
        public readonly List<Exception> Errors = new List<Exception>();
        public readonly System.Diagnostics.Stopwatch Clock = System.Diagnostics.Stopwatch.StartNew();
        public TimeSpan LastReport; // on Clock; the request counts as the first
        public int SendFailures;

        public void Add(Device device)
        {
            string key = DeviceKey(device);
            FoundDevice before;
            LastReport = Clock.Elapsed;
            devices[key] = devices.TryGetValue(key, out before)
                ? new FoundDevice(device, before.Replies + 1, before.FirstReport)
                : new FoundDevice(device, 1, LastReport);
        }

        // A device is its MAC address, or for one without, its address and name.
        public static string DeviceKey(Device device)
        {
            return device.HasMac ? device.Mac : "ip " + device.IPText + " " + device.Name;
        }

        public List<FoundDevice> Sorted()
        {
            return InOrder(devices.Values, found => found.Device);
        }

        // Ordered by IP address, then MAC, then name (ordinal), by a sort of
        // the binding's own: the runtime's sorts (List.Sort, OrderBy) wrap
        // whatever happens inside a comparison into an
        // InvalidOperationException, the ThreadAbortException with which the
        // runtime ends a background thread at the process's exit too, and so
        // ended the process with an unhandled exception. An insertion sort
        // with the keys computed once: a search holds hundreds of devices.
        public static List<T> InOrder<T>(IEnumerable<T> items, Func<T, Device> device)
        {
            var keyed = new List<KeyValuePair<long, T>>();
            foreach (T item in items) {
                var entry = new KeyValuePair<long, T>(IPNumber(device(item).IPText), item);
                int at = keyed.Count;
                while (at > 0 && Before(entry, keyed[at - 1], device))
                    at--;
                keyed.Insert(at, entry);
            }
            var ordered = new List<T>(keyed.Count);
            foreach (KeyValuePair<long, T> entry in keyed)
                ordered.Add(entry.Value);
            return ordered;
        }

        static bool Before<T>(KeyValuePair<long, T> a, KeyValuePair<long, T> b, Func<T, Device> device)
        {
            if (a.Key != b.Key)
                return a.Key < b.Key;
            Device x = device(a.Value), y = device(b.Value);
            int order = string.CompareOrdinal(x.Mac, y.Mac);
            return order != 0 ? order < 0 : string.CompareOrdinal(x.Name, y.Name) < 0;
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
