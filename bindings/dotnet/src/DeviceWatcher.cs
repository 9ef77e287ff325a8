using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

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

    /// <summary>
    /// Searches again and again, one search every Interval counted from the
    /// start of the one before (at once when a search took longer), and
    /// tells what changed after each: Appeared for a device that answered and
    /// was not known (after the first search, every device that answered),
    /// Changed for one whose name, address, a value or a text differs from
    /// what it said before, and Left for one that has not answered two
    /// searches in a row. A search cut short by its limit, or one whose
    /// request could not be sent, counts as no miss. After a request that
    /// could not be sent, or when the instance cannot be created (the port
    /// taken, no adapter), the watcher creates its instance again for the
    /// next search, so that adapters added meanwhile are searched too.
    /// </summary>
    /// <remarks>
    /// The events are raised on the watcher's own thread, one search's events
    /// together after that search. A handler that throws is kept in
    /// CallbackErrors (the latest DeviceFinder.CallbackErrorLimit); handlers
    /// must not dispose the watcher (InvalidOperationException).
    /// </remarks>
    public sealed class DeviceWatcher : IDisposable
    {
        /// <summary>A device that has not answered this many searches in a row has left.</summary>
        public const int MissesToLeave = 2;

        readonly int port;
        readonly FindOptions options;
        readonly object sync = new object();
        readonly ErrorLog callbackErrors = new ErrorLog();
        readonly Dictionary<string, Watched> known = new Dictionary<string, Watched>();
        readonly CancellationTokenSource stop = new CancellationTokenSource();
        Thread thread;
        int searches;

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

        /// <summary>From the start of one search to the start of the next.</summary>
        public TimeSpan Interval { get; private set; }

        /// <summary>Searches made so far.</summary>
        public int Searches
        {
            get { lock (sync) return searches; }
        }

        /// <summary>The latest exceptions that handlers threw (and any failure of a search itself), oldest first.</summary>
        public IList<Exception> CallbackErrors
        {
            get { return callbackErrors.ToList(); }
        }

        /// <summary>Begins the watch on the watcher's thread; once only (InvalidOperationException).</summary>
        public void Start()
        {
            lock (sync) {
                if (stop.IsCancellationRequested)
                    throw new ObjectDisposedException("DeviceWatcher");
                if (thread != null)
                    throw new InvalidOperationException("the watch has begun already");
                thread = new Thread(Run) { IsBackground = true, Name = "Varnholt watch" };
                thread.Start();
            }
        }

        /// <summary>
        /// Ends the watch, dropping a search under way, and returns once its
        /// instance is closed, from any thread and however often; not from a
        /// handler (InvalidOperationException).
        /// </summary>
        public void Dispose()
        {
            Thread running;
            lock (sync) {
                running = thread;
                if (running == Thread.CurrentThread)
                    throw new InvalidOperationException("Dispose must not be called from a DeviceWatcher event handler");
                if (!stop.IsCancellationRequested)
                    stop.Cancel();
            }
            if (running != null)
                running.Join();
        }

        void Run()
        {
            DeviceFinder finder = null;
            try {
                while (!stop.IsCancellationRequested) {
                    var clock = Stopwatch.StartNew();
                    try {
                        if (finder == null)
                            finder = Open();
                        if (finder != null && !SearchOnce(ref finder))
                            break;
                    } catch (Exception error) {
                        // Kept for the host; the next search opens the network again.
                        callbackErrors.Add(error);
                        if (finder != null)
                            finder.Dispose();
                        finder = null;
                    }
                    TimeSpan rest = Interval - clock.Elapsed;
                    if (rest > TimeSpan.Zero)
                        stop.Token.WaitHandle.WaitOne(rest);
                }
            } finally {
                if (finder != null)
                    finder.Dispose();
            }
        }

        DeviceFinder Open()
        {
            try {
                return new DeviceFinder(port);
            } catch (VarnholtException) {
                return null; // tried again at the next search
            }
        }

        // False when the watch was ended meanwhile.
        bool SearchOnce(ref DeviceFinder finder)
        {
            FindResult result = null;
            bool sendFailed = false;
            try {
                result = finder.FindAsync(null, options, stop.Token).GetAwaiter().GetResult();
            } catch (OperationCanceledException) {
                return false;
            } catch (VarnholtException) {
                // No request went out (ErrorSend) or none could be queued.
                sendFailed = true;
            } catch (AggregateException error) {
                foreach (Exception inner in error.InnerExceptions)
                    callbackErrors.Add(inner);
                return true;
            }
            if (stop.IsCancellationRequested)
                return false;
            sendFailed |= result != null && result.SendFailures > 0;
            if (sendFailed) {
                // The sockets are fixed when the instance is made: open the
                // network again for the next search.
                finder.Dispose();
                finder = null;
            }
            bool countMisses = !sendFailed && result.Complete;
            Update(result == null ? new List<Device>() : new List<Device>(result), countMisses);
            lock (sync)
                searches++;
            if (result != null)
                Raise(Searched, new SearchedEventArgs(result));
            return true;
        }

        void Update(List<Device> found, bool countMisses)
        {
            var seen = new HashSet<string>();
            var events = new List<Action>();
            foreach (Device device in found) {
                string key = Search.DeviceKey(device);
                seen.Add(key);
                Watched before;
                if (!known.TryGetValue(key, out before)) {
                    known[key] = new Watched { Device = device };
                    var appeared = new DeviceEventArgs(device);
                    events.Add(() => Raise(Appeared, appeared));
                    continue;
                }
                before.Misses = 0;
                IList<FieldChange> changes = Compare(before.Device, device);
                if (changes.Count > 0) {
                    var changed = new DeviceChangedEventArgs(device, before.Device, changes);
                    events.Add(() => Raise(Changed, changed));
                }
                before.Device = device;
            }
            foreach (string key in new List<string>(known.Keys)) {
                Watched entry = known[key];
                if (seen.Contains(key) || !countMisses || ++entry.Misses < MissesToLeave)
                    continue;
                known.Remove(key);
                var left = new DeviceEventArgs(entry.Device);
                events.Add(() => Raise(Left, left));
            }
            foreach (Action raise in events)
                raise();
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
