using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Varnholt.Interop;

namespace Varnholt
{
    /// <summary>The device of one report.</summary>
    public sealed class DeviceFoundEventArgs : EventArgs
    {
        internal DeviceFoundEventArgs(Device device)
        {
            Device = device;
        }

        /// <summary>The device as this report described it.</summary>
        public Device Device { get; private set; }
    }

    /// <summary>
    /// An instance of the library on one local UDP port, with its worker
    /// running: FindAsync() and Find() search and return the devices once the
    /// search is complete; DeviceFound carries every report as it arrives.
    /// Dispose() stops the worker and closes the instance.
    /// </summary>
    /// <remarks>
    /// The events are raised on a thread of the binding's own, one per
    /// instance, in the order the library reported: a slow handler delays
    /// later events, not the library's worker. Handlers must not dispose this
    /// instance or wait for a search on it (Dispose and Find throw
    /// InvalidOperationException there). An exception thrown by a handler is
    /// kept in CallbackErrors (the latest CallbackErrorLimit of them), and in
    /// the HandlerErrors of the result of the search during which it
    /// happened: the search's devices are returned all the same.
    /// </remarks>
    public sealed class DeviceFinder : IDisposable
    {
        /// <summary>The devices answer to this port; 10000 is their own.</summary>
        public const int DefaultPort = 10001;

        /// <summary>A search is complete when no report has arrived for this long...</summary>
        public static readonly TimeSpan DefaultQuiet = TimeSpan.FromSeconds(1);

        /// <summary>...or when it has lasted this long.</summary>
        public static readonly TimeSpan DefaultLimit = TimeSpan.FromSeconds(120);

        /// <summary>CallbackErrors keeps at most this many errors, the latest.</summary>
        public const int CallbackErrorLimit = ErrorLog.Limit;

        // The instance whose handler the current thread is running, if any.
        [ThreadStatic] static DeviceFinder inCallbackOf;

        readonly VarnholtHandle handle;
        readonly object sync = new object();
        // One search at a time; the others wait for their turn without a
        // thread, and leave the queue at their cancellation or at Dispose.
        readonly SemaphoreSlim searchTurn = new SemaphoreSlim(1, 1);
        readonly CancellationTokenSource disposing = new CancellationTokenSource();
        readonly object disposeLock = new object();
        readonly ErrorLog callbackErrors = new ErrorLog();
        readonly EventThread events = new EventThread("Varnholt events");
        Search search; // the running search's, under sync
        bool workerStopped;
        bool disposed;
        bool closed; // under disposeLock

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

        /// <summary>Every report, as it arrives, on the binding's event thread.</summary>
        public event EventHandler<DeviceFoundEventArgs> DeviceFound;

        /// <summary>A discovery request could not be sent; on the binding's event thread.</summary>
        public event EventHandler SendFailed;

        /// <summary>The local UDP port of the instance's sockets.</summary>
        public int Port { get; private set; }

        /// <summary>True once the worker has reported its orderly end (after Dispose, normally).</summary>
        public bool WorkerStopped
        {
            get { lock (sync) return workerStopped; }
        }

        /// <summary>The latest exceptions that handlers threw, oldest first, at most CallbackErrorLimit.</summary>
        public IList<Exception> CallbackErrors
        {
            get { return callbackErrors.ToList(); }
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

        /// <summary>
        /// Asks for discovery (of every device when mac is null), then waits
        /// until no report has arrived for the quiet period, or for at most
        /// the limit, of options (the defaults when null). The result holds
        /// one Device per device: the reports of one device (it answers each
        /// of the three copies of a request) folded by MAC address, or by
        /// address and name for a device without one, the latest kept, only
        /// those that came from this call on; ordered by IP address. It says
        /// whether the search was complete and what ended it; a Dispose from
        /// another thread ends it at once (FindEnd.Disposed). One search at a
        /// time runs per instance; a later one waits for its turn, holding no
        /// thread, and its time counts from its own request. Cancelled or
        /// disposed while it waits, it leaves the queue at once without
        /// sending its request.
        /// </summary>
        /// <remarks>
        /// Thrown at once: ArgumentException for a MAC text that NormalizeMac
        /// refuses, ArgumentOutOfRangeException for options out of range,
        /// ObjectDisposedException, and InvalidOperationException from a
        /// handler. The task fails with VarnholtException (ErrorSend) when a
        /// request could not be sent and no device answered, and is cancelled
        /// (OperationCanceledException) when cancellationToken is. Exceptions
        /// of DeviceFound handlers during the search are in the result's
        /// HandlerErrors.
        /// </remarks>
        public Task<FindResult> FindAsync(string mac = null, FindOptions options = null,
                                         CancellationToken cancellationToken = default(CancellationToken))
        {
            string digits = mac == null ? null : NormalizeMac(mac);
            options = options ?? new FindOptions();
            options.Validate();
            TimeSpan quiet = options.Quiet, limit = options.Limit;
            RefuseInCallback("Find");
            ThrowIfDisposed();
            return FindInTurn(digits, quiet, limit, cancellationToken);
        }

        async Task<FindResult> FindInTurn(string digits, TimeSpan quiet, TimeSpan limit, CancellationToken cancel)
        {
            using (var either = CancellationTokenSource.CreateLinkedTokenSource(cancel, disposing.Token)) {
                try {
                    await searchTurn.WaitAsync(either.Token).ConfigureAwait(false);
                } catch (OperationCanceledException) {
                    cancel.ThrowIfCancellationRequested();
                    return NothingAsked();
                }
            }
            try {
                return await Task.Factory.StartNew(() => RunUnlessReleased(digits, quiet, limit, cancel), cancel,
                                                   TaskCreationOptions.LongRunning, TaskScheduler.Default)
                    .ConfigureAwait(false);
            } finally {
                searchTurn.Release();
            }
        }

        /// <summary>Every device that answers, once the search is complete (quiet 1 s, at most 120 s).</summary>
        public FindResult Find()
        {
            return Find(null, null);
        }

        /// <summary>The one device with this MAC address, if it answers (an empty result if not).</summary>
        public FindResult Find(string mac)
        {
            return Find(mac, null);
        }

        /// <summary>Every device that answers, by this quiet period (zero: a fixed wait) and limit.</summary>
        public FindResult Find(TimeSpan quiet, TimeSpan limit)
        {
            return Find(null, quiet, limit);
        }

        /// <summary>As FindAsync with these options, waiting for its result.</summary>
        public FindResult Find(string mac, TimeSpan quiet, TimeSpan limit)
        {
            return Find(mac, new FindOptions { Quiet = quiet, Limit = limit });
        }

        /// <summary>
        /// FindAsync, waited for: the same result, and its exceptions as they
        /// are rather than inside an AggregateException of the task.
        /// </summary>
        public FindResult Find(string mac, FindOptions options)
        {
            string digits = mac == null ? null : NormalizeMac(mac);
            options = options ?? new FindOptions();
            options.Validate();
            RefuseInCallback("Find");
            ThrowIfDisposed();
            // The search runs on the caller's thread, which waits for it
            // anyway: a thread started for it could meet the runtime's
            // shutdown, which Mono ends with an abort of the whole process.
            try {
                searchTurn.Wait(disposing.Token);
            } catch (OperationCanceledException) {
                return NothingAsked();
            }
            try {
                return RunUnlessReleased(digits, options.Quiet, options.Limit, CancellationToken.None);
            } finally {
                searchTurn.Release();
            }
        }

        /// <summary>
        /// Stops the worker and closes the instance; it returns once the
        /// instance is closed and the handlers of the events before it have
        /// run, on whichever thread it is called and however often. A search
        /// under way ends with FindEnd.Disposed. Not from a handler
        /// (InvalidOperationException).
        /// </summary>
        public void Dispose()
        {
            RefuseInCallback("Dispose");
            lock (sync) {
                disposed = true;
                Monitor.PulseAll(sync);
            }
            try {
                disposing.Cancel(); // the searches waiting for their turn
            } catch (AggregateException) {
                // Only the binding's own continuations are registered.
            }
            // A second caller waits here for the first one's close.
            lock (disposeLock) {
                if (closed)
                    return;
                handle.Dispose();
                events.Close();
                closed = true;
            }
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

        // Run, where the process's exit may have released the instance
        // under it (the handles still open are closed then, while other
        // threads may still search): that search ends as Disposed, as one
        // that a Dispose ended, instead of throwing on a thread of the host's.
        FindResult RunUnlessReleased(string digits, TimeSpan quiet, TimeSpan limit, CancellationToken cancel)
        {
            if (handle.IsClosed)
                return NothingAsked();
            try {
                return Run(digits, quiet, limit, cancel);
            } catch (ObjectDisposedException) when (handle.IsClosed) {
                return NothingAsked();
            }
        }

        // The result of a search that a Dispose ended before it asked.
        static FindResult NothingAsked()
        {
            return new FindResult(new List<FoundDevice>(), FindEnd.Disposed, false, TimeSpan.Zero, 0,
                                  new List<Exception>());
        }

        // In its turn: on a thread of its own (FindAsync), or on the caller's (Find).
        FindResult Run(string digits, TimeSpan quiet, TimeSpan limit, CancellationToken cancel)
        {
            var current = new Search();
            lock (sync)
                search = current;
            FindEnd end;
            try {
                Discover(digits);
                using (cancel.Register(WakeSearch))
                    end = Wait(current, quiet, limit, cancel);
            } finally {
                lock (sync)
                    search = null;
            }
            cancel.ThrowIfCancellationRequested();
            lock (sync) {
                TimeSpan elapsed = current.Clock.Elapsed;
                bool complete = end == FindEnd.Quiet ||
                                (end == FindEnd.TimedOut && quiet == TimeSpan.Zero &&
                                 elapsed - current.LastReport >= DefaultQuiet);
                List<FoundDevice> found = current.Sorted();
                if (current.SendFailures > 0 && found.Count == 0)
                    throw new VarnholtException("Varnholt_Discovery", ResultCode.ErrorSend,
                                                "the discovery request could not be sent, and no device answered");
                return new FindResult(found, end, complete, elapsed, current.SendFailures,
                                      new List<Exception>(current.Errors));
            }
        }

        void WakeSearch()
        {
            lock (sync)
                Monitor.PulseAll(sync);
        }

        // Quiet is counted from the request, then from each report; zero is
        // no quiet rule. Bounded by limit: every pass either times out or was
        // woken by a report, the worker's end, Dispose or the cancellation.
        FindEnd Wait(Search current, TimeSpan quiet, TimeSpan limit, CancellationToken cancel)
        {
            lock (sync) {
                while (true) {
                    if (cancel.IsCancellationRequested || disposed)
                        return FindEnd.Disposed; // a cancellation throws instead
                    if (workerStopped)
                        return FindEnd.Stopped;
                    TimeSpan now = current.Clock.Elapsed;
                    TimeSpan end = limit;
                    if (quiet > TimeSpan.Zero) {
                        if (now - current.LastReport >= quiet)
                            return FindEnd.Quiet;
                        if (current.LastReport + quiet < end)
                            end = current.LastReport + quiet;
                    }
                    if (now >= limit)
                        return FindEnd.TimedOut;
                    Monitor.Wait(sync, end - now);
                }
            }
        }

        // The library's callback, on its worker thread: the report is copied
        // and counted for the search before it returns, and the handlers run
        // later on the event thread. Nothing is thrown back into the library.
        void OnEvent(UIntPtr userValue, int eventCode, IntPtr eventData)
        {
            try {
                switch ((EventCode)eventCode) {
                case EventCode.DeviceFound:
                    if (eventData != IntPtr.Zero)
                        Found(Device.FromReport(eventData));
                    break;
                case EventCode.SendFailed:
                    Search during;
                    lock (sync) {
                        during = search;
                        if (search != null)
                            search.SendFailures++;
                    }
                    Deliver(during, () => Raise(during, SendFailed, handler => handler(this, EventArgs.Empty)));
                    break;
                case EventCode.WorkerStopped:
                    lock (sync) {
                        workerStopped = true;
                        Monitor.PulseAll(sync);
                    }
                    break;
                }
            } catch (Exception error) {
                Keep(null, error);
            }
        }

        void Found(Device device)
        {
            Search during;
            lock (sync) {
                during = search;
                if (search != null) {
                    search.Add(device);
                    Monitor.PulseAll(sync);
                }
            }
            var args = new DeviceFoundEventArgs(device);
            Deliver(during, () => Raise(during, DeviceFound, handler => handler(this, args)));
        }

        void Deliver(Search during, Action raise)
        {
            events.Post(() => {
                DeviceFinder outer = inCallbackOf;
                inCallbackOf = this;
                try {
                    raise();
                } finally {
                    inCallbackOf = outer;
                }
            });
        }

        // Each handler on its own, so that one that throws does not keep the
        // others from the event. The handlers are those subscribed when the
        // event is delivered.
        void Raise<THandler>(Search during, THandler handlers, Action<THandler> call) where THandler : class
        {
            var all = handlers as Delegate;
            if (all == null)
                return;
            foreach (Delegate one in all.GetInvocationList()) {
                try {
                    call((THandler)(object)one);
                } catch (Exception error) {
                    Keep(during, error);
                }
            }
        }

        void Keep(Search during, Exception error)
        {
            try {
                callbackErrors.Add(error);
                lock (sync) {
                    if (during != null && search == during)
                        during.Errors.Add(error);
                }
            } catch {
                // Nothing may leave the callback, not even a failure to keep.
            }
        }

        void RefuseInCallback(string what)
        {
            if (inCallbackOf == this)
                throw new InvalidOperationException(what + " must not be called from a DeviceFinder event handler: " +
                                                    "it waits for the event thread, on which the handler runs");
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

    }
}
