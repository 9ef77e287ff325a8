using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Text;
using System.Threading;
using Varnholt.Interop;

namespace Varnholt
{
    /// <summary>The device of one report, raised on the library's worker thread.</summary>
    public sealed class DeviceFoundEventArgs : EventArgs
    {
        internal DeviceFoundEventArgs(Device device)
        {
            Device = device;
        }

        public Device Device { get; private set; }
    }

    /// <summary>
    /// An instance of the library on one local UDP port, with its worker
    /// running: Find() searches and returns the devices once the search is
    /// complete; DeviceFound carries every report as it arrives. Dispose()
    /// stops the worker and closes the instance.
    /// </summary>
    /// <remarks>
    /// The events are raised on the library's worker thread, which does
    /// nothing else meanwhile: handlers return soon, and must not dispose
    /// this instance or call Find() (both throw InvalidOperationException
    /// there). An exception thrown by a handler never reaches the library's
    /// thread: it is kept in CallbackErrors, and the Find() during which it
    /// happened throws it afterwards in an AggregateException.
    /// </remarks>
    public sealed class DeviceFinder : IDisposable
    {
        /// <summary>The devices answer to this port; 10000 is their own.</summary>
        public const int DefaultPort = 10001;

        /// <summary>A search is complete when no report has arrived for this long...</summary>
        public static readonly TimeSpan DefaultQuiet = TimeSpan.FromSeconds(1);

        /// <summary>...or when it has lasted this long.</summary>
        public static readonly TimeSpan DefaultLimit = TimeSpan.FromSeconds(120);

        static readonly TimeSpan LongestLimit = TimeSpan.FromDays(1);

        // The instance whose callback the current thread is running, if any.
        [ThreadStatic] static DeviceFinder inCallbackOf;

        readonly VarnholtHandle handle;
        readonly object sync = new object();
        readonly object searchLock = new object();
        readonly List<Exception> callbackErrors = new List<Exception>();
        Search search; // the running Find's, under sync
        bool workerStopped;
        bool disposed;

        /// <summary>Creates an instance on the default port and starts its worker.</summary>
        public DeviceFinder() : this(DefaultPort)
        {
        }

        /// <summary>
        /// Creates an instance whose sockets (one per network adapter) are
        /// bound to port, and starts its worker. VarnholtException with the
        /// library's result code when the library refuses.
        /// </summary>
        public DeviceFinder(int port)
        {
            if (port < 1 || port > 65535)
                throw new ArgumentOutOfRangeException("port", port, "a UDP port is 1 to 65535");
            Port = port;
            var parameters = new CreateParams { LocalPort = (ushort)port };
            ResultCode result = NativeMethods.Varnholt_Create(out handle, ref parameters);
            if (result != ResultCode.Ok) {
                handle.Dispose();
                throw new VarnholtException("Varnholt_Create", result, CreateFailure(result, port));
            }
            try {
                // The handle keeps the delegate alive for as long as the
                // library may call it.
                Check("Varnholt_SetCallback", NativeMethods.Varnholt_SetCallback(handle, UIntPtr.Zero, OnEvent));
                Check("Varnholt_Start", NativeMethods.Varnholt_Start(handle));
            } catch {
                handle.Dispose();
                throw;
            }
        }

        /// <summary>Every report, as it arrives, on the library's worker thread.</summary>
        public event EventHandler<DeviceFoundEventArgs> DeviceFound;

        /// <summary>A discovery request could not be sent; on the worker thread.</summary>
        public event EventHandler SendFailed;

        public int Port { get; private set; }

        /// <summary>True once the worker has reported its orderly end (after Dispose, normally).</summary>
        public bool WorkerStopped
        {
            get { lock (sync) return workerStopped; }
        }

        /// <summary>The exceptions that handlers threw on the worker thread so far.</summary>
        public IList<Exception> CallbackErrors
        {
            get { lock (sync) return callbackErrors.ToArray(); }
        }

        /// <summary>Asks every device to answer; the reports follow as DeviceFound events.</summary>
        public void Discover()
        {
            Discover(null);
        }

        /// <summary>
        /// Asks the one device with this MAC address (AA:BB:CC:DD:EE:FF,
        /// aa-bb-cc-dd-ee-ff or AABBCCDDEEFF) to answer; null asks every device.
        /// A text that NormalizeMac refuses is its ArgumentException.
        /// </summary>
        public void Discover(string mac)
        {
            string digits = mac == null ? null : NormalizeMac(mac);
            ThrowIfDisposed();
            if (digits == null)
                Check("Varnholt_Discovery", NativeMethods.Varnholt_Discovery(handle));
            else
                Check("Varnholt_DiscoveryByMAC", NativeMethods.Varnholt_DiscoveryByMAC(handle, digits));
        }

        /// <summary>Every device that answers, once the search is complete (quiet 1 s, at most 120 s).</summary>
        public IList<Device> Find()
        {
            return Find(null, DefaultQuiet, DefaultLimit);
        }

        /// <summary>The one device with this MAC address, if it answers (an empty list if not).</summary>
        public IList<Device> Find(string mac)
        {
            return Find(mac, DefaultQuiet, DefaultLimit);
        }

        public IList<Device> Find(TimeSpan quiet, TimeSpan limit)
        {
            return Find(null, quiet, limit);
        }

        /// <summary>
        /// Asks for discovery (of every device when mac is null), then waits
        /// until no report has arrived for quiet, or for at most limit, and
        /// returns one Device per device: the reports of one device (it
        /// answers each of the three copies of a request) folded by MAC
        /// address, or by address and name for a device without one, the
        /// latest kept; ordered by IP address. One search at a time runs per
        /// instance. Throws VarnholtException (ErrorSend) when a request could
        /// not be sent and no device answered, and AggregateException when a
        /// DeviceFound handler threw meanwhile; ArgumentException, before
        /// anything is sent, for a MAC text that NormalizeMac refuses.
        /// </summary>
        public IList<Device> Find(string mac, TimeSpan quiet, TimeSpan limit)
        {
            if (quiet <= TimeSpan.Zero || quiet > LongestLimit)
                throw new ArgumentOutOfRangeException("quiet", quiet, "above 0, at most a day");
            if (limit <= TimeSpan.Zero || limit > LongestLimit)
                throw new ArgumentOutOfRangeException("limit", limit, "above 0, at most a day");
            RefuseInCallback("Find");
            lock (searchLock) {
                var current = new Search();
                lock (sync)
                    search = current;
                try {
                    Discover(mac);
                    Wait(current, quiet, limit);
                } finally {
                    lock (sync)
                        search = null;
                }
                return current.Result();
            }
        }

        /// <summary>
        /// Stops the worker and closes the instance; it returns once the
        /// worker has taken the stop. Not from a handler (InvalidOperationException).
        /// </summary>
        public void Dispose()
        {
            RefuseInCallback("Dispose");
            lock (sync) {
                disposed = true;
                Monitor.PulseAll(sync);
            }
            handle.Dispose();
        }

        /// <summary>
        /// The 12 upper-case hexadecimal digits that the library takes, from
        /// one of the forms of docs/device-data.md: 12 hexadecimal digits in
        /// any case, or six pairs separated by ':' or by '-' throughout
        /// ("AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF").
        /// Nothing else, not even spaces around it. ArgumentException, whose
        /// Message is the documented one with the text shown by
        /// DeviceText.ForTerminal, for anything else and for the all-zero
        /// address, which the library would take as "every device".
        /// </summary>
        public static string NormalizeMac(string mac)
        {
            if (mac == null)
                throw new ArgumentNullException("mac");
            string digits = null;
            if (mac.Length == 12) {
                digits = mac;
            } else if (mac.Length == 17 && (mac[2] == ':' || mac[2] == '-')) {
                var pairs = new StringBuilder(12);
                for (int i = 0; i < 17; i += 3) {
                    if (i > 0 && mac[i - 1] != mac[2])
                        break;
                    pairs.Append(mac, i, 2);
                }
                if (pairs.Length == 12)
                    digits = pairs.ToString();
            }
            if (digits == null || !Array.TrueForAll(digits.ToCharArray(), IsHexDigit))
                throw new ArgumentException(MacRefusal(mac, "expected 12 hexadecimal digits, such as 00A0B1C2D3E4, " +
                                                            "00:A0:B1:C2:D3:E4 or 00-A0-B1-C2-D3-E4"));
            if (digits.Trim('0').Length == 0)
                throw new ArgumentException(MacRefusal(mac, "00:00:00:00:00:00 is no device's address; " +
                                                            "to search for every device, give no MAC address"));
            return digits.ToUpperInvariant();
        }

        // The message has no parameter name: the runtime would append it to
        // Message, which is the text that every front end shows alike.
        static string MacRefusal(string mac, string why)
        {
            return "invalid MAC address \"" + DeviceText.ForTerminal(mac) + "\": " + why;
        }

        static bool IsHexDigit(char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        }

        // Quiet is counted from the start of the search, then from each
        // report. Bounded by limit: every pass either times out or was woken
        // by a report, the worker's end or Dispose.
        void Wait(Search current, TimeSpan quiet, TimeSpan limit)
        {
            lock (sync) {
                while (!workerStopped && !disposed) {
                    TimeSpan now = current.Clock.Elapsed;
                    TimeSpan end = current.LastReport + quiet;
                    if (end > limit)
                        end = limit;
                    if (now >= end)
                        return;
                    Monitor.Wait(sync, end - now);
                }
            }
        }

        // The library's callback, on its worker thread. The report is copied
        // before it returns; nothing is thrown back into the library.
        void OnEvent(UIntPtr userValue, int eventCode, IntPtr eventData)
        {
            DeviceFinder outer = inCallbackOf;
            inCallbackOf = this;
            try {
                switch ((EventCode)eventCode) {
                case EventCode.DeviceFound:
                    if (eventData != IntPtr.Zero)
                        Found(Device.FromReport(eventData));
                    break;
                case EventCode.SendFailed:
                    lock (sync) {
                        if (search != null)
                            search.SendFailed = true;
                    }
                    Raise(SendFailed, handler => handler(this, EventArgs.Empty));
                    break;
                case EventCode.WorkerStopped:
                    lock (sync) {
                        workerStopped = true;
                        Monitor.PulseAll(sync);
                    }
                    break;
                }
            } catch (Exception error) {
                Keep(error);
            } finally {
                inCallbackOf = outer;
            }
        }

        void Found(Device device)
        {
            lock (sync) {
                if (search != null) {
                    search.Add(device);
                    Monitor.PulseAll(sync);
                }
            }
            var args = new DeviceFoundEventArgs(device);
            Raise(DeviceFound, handler => handler(this, args));
        }

        // Each handler on its own, so that one that throws does not keep the
        // others from the event.
        void Raise<THandler>(THandler handlers, Action<THandler> call) where THandler : class
        {
            var all = handlers as Delegate;
            if (all == null)
                return;
            foreach (Delegate one in all.GetInvocationList()) {
                try {
                    call((THandler)(object)one);
                } catch (Exception error) {
                    Keep(error);
                }
            }
        }

        void Keep(Exception error)
        {
            try {
                lock (sync) {
                    callbackErrors.Add(error);
                    if (search != null)
                        search.Errors.Add(error);
                }
            } catch {
                // Nothing may leave the callback, not even a failure to keep.
            }
        }

        void RefuseInCallback(string what)
        {
            if (inCallbackOf == this)
                throw new InvalidOperationException(what + " must not be called from a DeviceFinder event handler: " +
                                                    "it waits for the worker thread, on which the handler runs");
        }

        void ThrowIfDisposed()
        {
            lock (sync) {
                if (disposed)
                    throw new ObjectDisposedException("DeviceFinder");
            }
        }

        static void Check(string function, ResultCode result)
        {
            if (result != ResultCode.Ok)
                throw new VarnholtException(function, result, Reason(function, result));
        }

        static string CreateFailure(ResultCode result, int port)
        {
            if (result == ResultCode.ErrorResources)
                return "the instance's command queue or worker thread object could not be made";
            return string.Format(CultureInfo.InvariantCulture,
                "the network adapters could not be listed (none, or more than 20), or a socket could not be " +
                "opened, allowed to broadcast or bound to UDP port {0} (is the port in use?)", port);
        }

        static string Reason(string function, ResultCode result)
        {
            switch (result) {
            case ResultCode.ErrorQueueFull:
                return "ten commands already wait for the worker, which takes one about every 120 ms";
            case ResultCode.ErrorArgument:
                return function == "Varnholt_Start" ? "no worker thread could be started" : "argument refused";
            default:
                return "unexpected result";
            }
        }

        // The reports of one Find, folded per device.
        sealed class Search
        {
            readonly Dictionary<string, Device> devices = new Dictionary<string, Device>();
            public readonly List<Exception> Errors = new List<Exception>();
            public readonly Stopwatch Clock = Stopwatch.StartNew();
            public TimeSpan LastReport; // on Clock
            public bool SendFailed;

            public void Add(Device device)
            {
                string key = device.HasMac ? device.Mac : "ip " + device.IPText + " " + device.Name;
                devices[key] = device;
                LastReport = Clock.Elapsed;
            }

            public IList<Device> Result()
            {
                if (Errors.Count > 0)
                    throw new AggregateException("a DeviceFound handler threw during the search", Errors);
                var found = new List<Device>(devices.Values);
                if (SendFailed && found.Count == 0)
                    throw new VarnholtException("Varnholt_Discovery", ResultCode.ErrorSend,
                                                "the discovery request could not be sent, and no device answered");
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
}
