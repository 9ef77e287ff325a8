using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net.NetworkInformation;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;

namespace Varnholt
{
    /// <summary>A device that appeared or left a watch.</summary>
    public class DeviceEventArgs : EventArgs
    {
        internal DeviceEventArgs(Device device)
        {
            Device = device;
        }

        /// <summary>The device as it answered; for Left, as it was last seen.</summary>
        public Device Device { get; private set; }
    }

    /// <summary>One changed field of a device: its name and its old and new value.</summary>
    public sealed class FieldChange
    {
        internal FieldChange(string field, object oldValue, object newValue)
        {
            Field = field;
            OldValue = oldValue;
            NewValue = newValue;
        }

        /// <summary>"name", "ip", "value6", "value7", "text8", "text9" or "value16".</summary>
        public string Field { get; private set; }

        /// <summary>The value before: a string for texts and the address, a number (ushort or uint) for values.</summary>
        public object OldValue { get; private set; }

        /// <summary>The value now, of the same type as OldValue.</summary>
        public object NewValue { get; private set; }

        /// <summary>"field old -> new".</summary>
        public override string ToString()
        {
            return Field + " " + OldValue + " -> " + NewValue;
        }
    }

    /// <summary>A device that answered with fields other than before.</summary>
    public sealed class DeviceChangedEventArgs : DeviceEventArgs
    {
        internal DeviceChangedEventArgs(Device device, Device previous, IList<FieldChange> changes) : base(device)
        {
            Previous = previous;
            Changes = changes;
        }

        /// <summary>The device as it answered before.</summary>
        public Device Previous { get; private set; }

        /// <summary>Each changed field, in the order of the report's fields.</summary>
        public IList<FieldChange> Changes { get; private set; }
    }

    /// <summary>A failure of a watch: its instance could not be made, or a search failed.</summary>
    public sealed class WatchErrorEventArgs : EventArgs
    {
        internal WatchErrorEventArgs(Exception error)
        {
            Error = error;
        }

        /// <summary>What failed; a VarnholtException for the library's refusals.</summary>
        public Exception Error { get; private set; }
    }

    /// <summary>
    /// Searches again and again, one search every Interval counted from the
    /// start of the one before (at once when a search took longer), and
    /// tells what changes as the reports come: Appeared at the first reply
    /// of a device that was not known, Changed for one whose name, address,
    /// a value or a text differs from what it said before, and, at the end
    /// of a search, Left for one that has not answered two searches in a
    /// row. A search cut short by its limit, or one whose request could not
    /// be sent, counts as no miss. Devices is a snapshot of the devices
    /// known. Start() makes the instance on the port and throws
    /// VarnholtException when it cannot (the port taken, no adapter). After
    /// a request that could not be sent, and when the machine's IPv4
    /// addresses have changed, the watcher makes its instance again for the
    /// next search, so that adapters added meanwhile are searched too; a failure to make it, or of a search, is raised as Error and kept
    /// in CallbackErrors, and the watch goes on.
    /// </summary>
    /// <remarks>
    /// The events are raised on the watcher's own thread. A handler that
    /// throws is kept in CallbackErrors (the latest
    /// DeviceFinder.CallbackErrorLimit); handlers must not stop or dispose
    /// the watcher (InvalidOperationException).
    /// </remarks>
    public sealed class DeviceWatcher : IDisposable
    {
        /// <summary>A device that has not answered this many searches in a row has left.</summary>
        public const int MissesToLeave = 2;

        // How long Stop waits for the watch's thread: its search ends at the
        // stop, and its instance's close is bounded (the library's and the
        // event thread's).
        static readonly TimeSpan StopWait = TimeSpan.FromSeconds(30);

        readonly int port;
        readonly FindOptions options;
        readonly object sync = new object();
        readonly ErrorLog callbackErrors = new ErrorLog();
        readonly Dictionary<string, Watched> known = new Dictionary<string, Watched>(); // under sync
        readonly HashSet<string> answered = new HashSet<string>(); // the watch's thread's
        readonly BlockingCollection<Device> reports = new BlockingCollection<Device>();
        CancellationTokenSource stop;
        Thread thread;
        int searches;
        bool disposed;

        sealed class Watched
        {
            public Device Device;
            public int Misses;
        }

        /// <summary>
        /// A watcher on port, searching every interval (at least 1 s) by
        /// options (the defaults when null). Start() begins the watch.
        /// </summary>
        public DeviceWatcher(int port, TimeSpan interval, FindOptions options = null)
        {
            if (port < 1 || port > 65535)
                throw new ArgumentOutOfRangeException("port", port, "a UDP port is 1 to 65535");
            if (interval < TimeSpan.FromSeconds(1) || interval > TimeSpan.FromDays(1))
                throw new ArgumentOutOfRangeException("interval", interval, "1 s to a day");
            this.options = options ?? new FindOptions();
            this.options.Validate();
            this.port = port;
            Interval = interval;
        }

        /// <summary>A device answered that was not known.</summary>
        public event EventHandler<DeviceEventArgs> Appeared;

        /// <summary>A known device answered with other fields.</summary>
        public event EventHandler<DeviceChangedEventArgs> Changed;

        /// <summary>A known device has not answered MissesToLeave searches in a row.</summary>
        public event EventHandler<DeviceEventArgs> Left;

        /// <summary>Each search's result, after its events (for a host that shows progress).</summary>
        public event EventHandler<SearchedEventArgs> Searched;

        /// <summary>
        /// The instance could not be made again, or a search failed (its
        /// request could not be sent and no device answered, or it could not
        /// be queued); the watch goes on.
        /// </summary>
        public event EventHandler<WatchErrorEventArgs> Error;

        /// <summary>From the start of one search to the start of the next.</summary>
        public TimeSpan Interval { get; private set; }

        /// <summary>Searches made so far.</summary>
        public int Searches
        {
            get { lock (sync) return searches; }
        }

        /// <summary>The devices known now (appeared and not left), as each last answered, ordered by IP address.</summary>
        public IList<Device> Devices
        {
            get {
                var devices = new List<Device>();
                lock (sync)
                    foreach (Watched entry in known.Values)
                        devices.Add(entry.Device);
                return Search.InOrder(devices, device => device).AsReadOnly();
            }
        }

        /// <summary>The latest exceptions that handlers threw (and any failure of a search itself), oldest first.</summary>
        public IList<Exception> CallbackErrors
        {
            get { return callbackErrors.ToList(); }
        }

        /// <summary>
        /// Makes the instance on the port and begins the watch on the
        /// watcher's thread: VarnholtException when the instance cannot be
        /// made, InvalidOperationException while a watch runs. After Stop() it
        /// begins again, with the devices known kept.
        /// </summary>
        public void Start()
        {
            lock (sync) {
                if (disposed)
                    throw new ObjectDisposedException("DeviceWatcher");
                if (thread != null)
                    throw new InvalidOperationException("the watch has begun already");
                string addresses = Addresses();
                DeviceFinder finder = NewFinder();
                stop = new CancellationTokenSource();
                CancellationToken token = stop.Token;
                thread = new Thread(() => Run(finder, addresses, token)) { IsBackground = true, Name = "Varnholt watch" };
                thread.Start();
            }
        }

        /// <summary>
        /// Ends the watch, dropping a search under way, and returns once its
        /// instance is closed (or after 30 s at most), from any thread and
        /// however often; not from a handler (InvalidOperationException).
        /// </summary>
        public void Stop()
        {
            Thread running;
            lock (sync) {
                running = thread;
                if (running == null)
                    return;
                if (running == Thread.CurrentThread)
                    throw new InvalidOperationException("Stop and Dispose must not be called from a DeviceWatcher event handler");
                stop.Cancel();
            }
            // During the runtime's shutdown the thread may have been ended
            // without its return: no wait then.
            if (!Environment.HasShutdownStarted)
                running.Join(StopWait);
            lock (sync) {
                if (thread == running)
                    thread = null;
            }
        }

        /// <summary>Stop(), for good: Start() then throws ObjectDisposedException.</summary>
        public void Dispose()
        {
            Stop();
            lock (sync)
                disposed = true;
        }

        void Run(DeviceFinder finder, string openedWith, CancellationToken token)
        {
            try {
                while (!token.IsCancellationRequested) {
                    var clock = Stopwatch.StartNew();
                    try {
                        // The instance's sockets are those of the addresses
                        // when it was made: other addresses, another instance.
                        string addresses = Addresses();
                        if (finder != null && addresses != openedWith) {
                            finder.Dispose();
                            finder = null;
                        }
                        if (finder == null) {
                            finder = Open();
                            openedWith = addresses;
                        }
                        if (finder != null && !SearchOnce(ref finder, token))
                            break;
                    } catch (Exception error) {
                        // Kept for the host; the next search opens the network again.
                        Report(error);
                        if (finder != null)
                            finder.Dispose();
                        finder = null;
                    }
                    TimeSpan rest = Interval - clock.Elapsed;
                    if (rest > TimeSpan.Zero)
                        token.WaitHandle.WaitOne(rest);
                }
            } finally {
                if (finder != null)
                    finder.Dispose();
            }
        }

        // A finder on the port whose reports go to the watch as they come:
        // VarnholtException when its instance cannot be made.
        DeviceFinder NewFinder()
        {
            var finder = new DeviceFinder(port);
            finder.DeviceFound += (sender, e) => reports.Add(e.Device);
            return finder;
        }

        DeviceFinder Open()
        {
            try {
                return NewFinder();
            } catch (VarnholtException error) {
                Report(error);
                return null; // tried again at the next search
            }
        }

        // The machine's IPv4 addresses, in one text to compare; null when
        // the system does not say.
        static string Addresses()
        {
            try {
                var all = new List<string>();
                foreach (NetworkInterface nic in NetworkInterface.GetAllNetworkInterfaces())
                    foreach (UnicastIPAddressInformation unicast in nic.GetIPProperties().UnicastAddresses)
                        if (unicast.Address.AddressFamily == AddressFamily.InterNetwork)
                            all.Add(nic.Name + " " + unicast.Address);
                all.Sort(StringComparer.Ordinal);
                return string.Join(",", all);
            } catch (NetworkInformationException) {
                return null;
            }
        }

        void Report(Exception error)
        {
            callbackErrors.Add(error);
            Raise(Error, new WatchErrorEventArgs(error));
        }

        // False when the watch was ended meanwhile. The reports are told as
        // they come while the search runs, at most 100 ms after their handler.
        bool SearchOnce(ref DeviceFinder finder, CancellationToken token)
        {
            FindResult result = null;
            bool sendFailed = false;
            answered.Clear();
            Task<FindResult> search = finder.FindAsync(null, options, token);
            Device device;
            while (!search.IsCompleted)
                if (reports.TryTake(out device, 100))
                    Tell(device);
            try {
                result = search.GetAwaiter().GetResult();
            } catch (OperationCanceledException) {
                return false;
            } catch (VarnholtException error) {
                // No request went out (ErrorSend) or none could be queued.
                sendFailed = true;
                Report(error);
            }
            if (token.IsCancellationRequested)
                return false;
            while (reports.TryTake(out device))
                Tell(device);
            // Every device of the result is told, also one whose handler
            // call came after the search's end.
            if (result != null)
                foreach (Device found in result)
                    Tell(found);
            sendFailed |= result != null && result.SendFailures > 0;
            if (sendFailed) {
                // The sockets are fixed when the instance is made: open the
                // network again for the next search.
                finder.Dispose();
                finder = null;
            }
            CountMisses(!sendFailed && result.Complete);
            lock (sync)
                searches++;
            if (result != null)
                Raise(Searched, new SearchedEventArgs(result));
            return true;
        }

        // One report: Appeared for a device not known, Changed for one whose
        // fields differ from its previous report.
        void Tell(Device device)
        {
            string key = Search.DeviceKey(device);
            answered.Add(key);
            Watched before;
            IList<FieldChange> changes = null;
            Device previous = null;
            lock (sync) {
                if (known.TryGetValue(key, out before)) {
                    before.Misses = 0;
                    previous = before.Device;
                    changes = Compare(previous, device);
                    before.Device = device;
                } else {
                    known[key] = new Watched { Device = device };
                }
            }
            if (previous == null)
                Raise(Appeared, new DeviceEventArgs(device));
            else if (changes.Count > 0)
                Raise(Changed, new DeviceChangedEventArgs(device, previous, changes));
        }

        void CountMisses(bool countMisses)
        {
            var left = new List<Device>();
            lock (sync) {
                foreach (string key in new List<string>(known.Keys)) {
                    Watched entry = known[key];
                    if (answered.Contains(key) || !countMisses || ++entry.Misses < MissesToLeave)
                        continue;
                    known.Remove(key);
                    left.Add(entry.Device);
                }
            }
            foreach (Device device in left)
                Raise(Left, new DeviceEventArgs(device));
        }

        // The fields in the order of the report, as the tool names them.
        static IList<FieldChange> Compare(Device before, Device now)
        {
            var changes = new List<FieldChange>();
            Action<string, object, object> field = (name, a, b) => {
                if (!a.Equals(b))
                    changes.Add(new FieldChange(name, a, b));
            };
            field("name", before.Name, now.Name);
            field("ip", before.IPText, now.IPText);
            field("value6", before.GroupValue6, now.GroupValue6);
            field("value7", before.GroupValue7, now.GroupValue7);
            field("text8", before.GroupText8, now.GroupText8);
            field("text9", before.GroupText9, now.GroupText9);
            field("value16", before.GroupValue16, now.GroupValue16);
            return changes;
        }

        void Raise<TArgs>(EventHandler<TArgs> handlers, TArgs args) where TArgs : EventArgs
        {
            if (handlers == null)
                return;
            foreach (Delegate one in handlers.GetInvocationList()) {
                try {
                    ((EventHandler<TArgs>)one)(this, args);
                } catch (Exception error) {
                    callbackErrors.Add(error);
                }
            }
        }
    }

    /// <summary>The result of one of a watch's searches.</summary>
    public sealed class SearchedEventArgs : EventArgs
    {
        internal SearchedEventArgs(FindResult result)
        {
            Result = result;
        }

        /// <summary>The search's devices and how it ended.</summary>
        public FindResult Result { get; private set; }
    }
}
