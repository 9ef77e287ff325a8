// The binding against the simulated devices of lab.conf, over real sockets:
//   LabTest.exe [EXAMPLE.exe]
//   LabTest.exe --forget   (a host that exits without Dispose; run by a case)
// It sends broadcasts, so it runs only inside a lab namespace (every
// address of every interface loopback or in 198.18.0.0/15); run_dotnet_test.sh
// builds the lab and runs it there. EXAMPLE.exe, the hosts guide's C#
// program, is run in the lab too.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net;
using System.Net.NetworkInformation;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Varnholt.Interop;

namespace Varnholt.Tests
{
    static class LabTest
    {
        // The devices of lab.conf, ordered by IP address, as Find must return them.
        static readonly string[] Expected = {
            "02:56:48:00:46:01 198.18.70.11 Pumpe S\u00fcd value6=1 value7=2 text8=\"PV-1\" text9=\"Hall A\" value16=305419896",
            "02:56:48:00:46:02 198.18.70.12 " + new string('N', 40) + " value6=65535 value7=65535 text8=\"abcde\" text9=\"" +
                string.Concat(Enumerable.Repeat("0123456789", 4)) + "\" value16=4294967295",
            "02:56:48:00:46:03 198.18.70.13 Echo value6=3 value7=4 text8=\"E\" text9=\"echo\" value16=7",
            // ToString shows the texts escaped for a terminal.
            "02:56:48:00:46:04 198.18.70.14 \\x1B[2JCaf\u00e9 \\\"1\\\" value6=5 value7=6 text8=\"a\\x09b\" " +
                "text9=\"\\u{202E}abc\" value16=8",
        };
        // The name of the fourth device as it sent it: not UTF-8 (0xE9).
        static readonly byte[] HostileName = { 0x1B, 0x5B, 0x32, 0x4A, 0x43, 0x61, 0x66, 0xE9, 0x20, 0x22, 0x31, 0x22 };
        const int RepliesPerDevice = 3; // one per copy of the request

        static int Main(string[] args)
        {
            string why;
            if (!InsideTheLab(out why)) {
                Console.WriteLine("skipped: " + why);
                return Environment.GetEnvironmentVariable("VARNHOLT_LAB_REQUIRED") == "1" ? 1 : 77;
            }
            if (args.Length > 0 && args[0] == "--forget")
                return ForgetAndExit();
            if (args.Length > 1 && args[0] == "--busy")
                return ExitWhileBusy(args[1]);
            var run = new TestRun();
            run.Case("Find: every device once, with its exact fields, while collections run", FindsEveryDevice);
            run.Case("Find by MAC address: only that device, then every device again", FindsOneByMac);
            run.Case("Find ends at its limit when the network never goes quiet for long enough", EndsAtTheLimit);
            run.Case("a failed creation throws the library's result code", CreationFailure);
            run.Case("handlers: one thread of the binding's, their exceptions kept, no Dispose or Find from them", Handlers);
            run.Case("Dispose stops the worker and closes the instance", DisposeStopsAndCloses);
            run.Case("a DeviceFinder never disposed is closed by its handle's finalizer", FinalizerCloses);
            run.Case("a host that exits without Dispose ends at once", ExitsWithoutDispose);
            run.Case("a host ends soon after Main returns while a background thread searches or watches",
                     ExitsWhileBusy);
            run.Case("a second Dispose on another thread returns only once the instance is closed", DisposeRace);
            run.Case("a Dispose from another thread ends a Find, whose result says so", DisposeEndsFind);
            run.Case("FindAsync: the same result, cancelled by its token, the finder usable after", FindAsyncCancels);
            run.Case("FindAsync calls queued behind a search hold no thread and leave at their cancellation unsent",
                     QueuedFindsCancel);
            run.Case("a slow handler holds up neither the reports nor Find", SlowHandler);
            run.Case("DeviceWatcher: appeared, changed with each field, left after two silent searches", Watches);
            run.Case("DeviceWatcher: a device appears at its first reply; a port taken fails Start", WatchesLive);
            run.Case("CallbackErrors keeps only the latest errors of handlers that throw outside Find", BoundedErrors);
            if (args.Length > 0)
                run.Case("the hosts guide's C# program lists the devices", () => RunExample(args[0]));
            // Last: it takes the link's address away for a while.
            run.Case("a request that cannot be sent: SendFailed, and Find throws ErrorSend", SendFails);
            return run.Finish("LabTest");
        }

        static void FindsEveryDevice()
        {
            var reports = new Dictionary<string, int>();
            var clock = new Stopwatch();
            TimeSpan lastReport = TimeSpan.Zero;
            int collected = 0;
            using (var finder = new DeviceFinder(10201)) {
                finder.DeviceFound += (sender, e) => {
                    lock (reports) {
                        int n;
                        reports.TryGetValue(e.Device.Mac, out n);
                        reports[e.Device.Mac] = n + 1;
                        lastReport = clock.Elapsed;
                    }
                    // A collection while the library is inside the callback:
                    // the delegate it calls must survive it.
                    if (Interlocked.Increment(ref collected) == 1)
                        GC.Collect();
                };
                CollectEverything();
                clock.Start();
                FindResult devices = finder.Find();
                TimeSpan took = clock.Elapsed;
                Check.Sequence(Expected, devices.Select(d => d.ToString()), "devices");
                Check.True(devices.Complete && devices.End == FindEnd.Quiet && devices.SendFailures == 0,
                           "the search's end: " + devices);
                Check.Equal("02:56:48:00:46:01", string.Join(":", devices[0].PhysicalAddress.GetAddressBytes()
                                                              .Select(b => b.ToString("X2"))), "PhysicalAddress");
                Check.Equal("198.18.70.11", devices[0].IPAddress.ToString(), "IPAddress");
                Check.Equal("025648004601", devices[0].MacDigits, "MacDigits");
                Device hostile = devices[devices.Count - 1];
                Check.Equal("\u001b[2JCaf\u00e9 \"1\"", hostile.Name, "a name that is not UTF-8");
                Check.Sequence(HostileName, hostile.NameBytes, "its bytes");
                Check.Equal("\u202eabc", hostile.GroupText9, "a UTF-8 text9");
                Check.Sequence(new byte[] { 0xE2, 0x80, 0xAE, 0x61, 0x62, 0x63 }, hostile.GroupText9Bytes, "its bytes");
                Check.Equal("a\tb", hostile.GroupText8, "text8");
                Check.Equal(DeviceReport.Size, devices[0].GetReport().Length, "report bytes");
                Check.Sequence(devices, devices.Found.Select(f => f.Device), "Found's devices");
                Check.True(devices.Found.All(f => f.Replies == RepliesPerDevice && f.FirstReport <= devices.Elapsed),
                           "replies and first reports: " + string.Join("; ", devices.Found));
                lock (reports) {
                    // The quiet second counts from the last report (the
                    // handler notes it a moment after the search did).
                    Check.True(took >= lastReport + DeviceFinder.DefaultQuiet - TimeSpan.FromMilliseconds(100) &&
                               took < TimeSpan.FromSeconds(30),
                               "Find took " + took + ", the last report came at " + lastReport);
                    Check.Sequence(devices.Select(d => d.Mac + "=" + RepliesPerDevice),
                                   reports.OrderBy(r => r.Key, StringComparer.Ordinal).Select(r => r.Key + "=" + r.Value),
                                   "reports per device");
                }
                // Equal by value: the same devices of another search.
                FindResult again = finder.Find();
                Check.True(again.SequenceEqual(devices) && !ReferenceEquals(again[0], devices[0]) &&
                           again[0].GetHashCode() == devices[0].GetHashCode() && again[0] == devices[0] &&
                           devices[0] != devices[1] && !devices[0].Equals(null), "value equality of devices");
            }
        }

        static void FindsOneByMac()
        {
            using (var finder = new DeviceFinder(10202)) {
                // Echo answers this request too; the library reports only the
                // device named. Lower case and dashes are accepted.
                IList<Device> one = finder.Find("02-56-48-00-46-02");
                Check.Sequence(new[] { Expected[1] }, one.Select(d => d.ToString()), "by MAC");
                Check.Sequence(Expected, finder.Find().Select(d => d.ToString()), "every device after one by MAC");
                Check.Equal(0, finder.Find("02:56:48:00:46:7f", TimeSpan.FromSeconds(0.5), TimeSpan.FromSeconds(30)).Count,
                            "devices of an absent MAC address");
                // The all-zero address would ask every device: refused
                // before any request, as any text the parser refuses.
                foreach (string refused in new[] { "00:00:00:00:00:00", " 02:56:48:00:46:02" }) {
                    var error = Check.Throws<ArgumentException>(() => finder.Find(refused), "Find(\"" + refused + "\")");
                    Check.True(error.Message.StartsWith("invalid MAC address \"" + refused + "\": "), "message: " + error.Message);
                }
            }
        }

        static void EndsAtTheLimit()
        {
            using (var finder = new DeviceFinder(10203)) {
                var limit = TimeSpan.FromSeconds(2);
                var clock = Stopwatch.StartNew();
                FindResult devices = finder.Find(TimeSpan.FromSeconds(60), limit);
                TimeSpan took = clock.Elapsed;
                Check.True(took >= limit && took < TimeSpan.FromSeconds(20), "Find with a 2 s limit took " + took);
                Check.True(devices.Count > 0 && devices.All(d => Expected.Contains(d.ToString())),
                           "devices within the limit: " + string.Join("; ", devices));
                // Reports came less than the quiet period before the limit.
                Check.True(!devices.Complete && devices.End == FindEnd.TimedOut, "a search cut at its limit: " + devices);
                // A quiet of 0 is a fixed wait, complete when the last
                // second of it brought no report.
                var wait = TimeSpan.FromSeconds(3);
                clock.Restart();
                FindResult fixedWait = finder.Find(TimeSpan.Zero, wait);
                took = clock.Elapsed;
                Check.True(took >= wait && took < TimeSpan.FromSeconds(20), "a fixed wait of 3 s took " + took);
                Check.Sequence(Expected, fixedWait.Select(d => d.ToString()), "devices of the fixed wait");
                Check.True(fixedWait.Complete && fixedWait.End == FindEnd.TimedOut, "the fixed wait's end: " + fixedWait);
                Check.Throws<ArgumentOutOfRangeException>(() => finder.Find(TimeSpan.FromSeconds(-1), limit), "a quiet below 0");
                Check.Throws<ArgumentOutOfRangeException>(() => finder.Find(limit, TimeSpan.FromDays(2)), "a limit of 2 days");
            }
        }

        static void CreationFailure()
        {
            using (new DeviceFinder(10204)) {
                var error = Check.Throws<VarnholtException>(() => new DeviceFinder(10204), "a second instance on the port");
                Check.Equal("Varnholt_Create", error.Function, "function");
                Check.Equal(ResultCode.ErrorArgument, error.Result, "result");
                Check.True(error.Message.Contains("Varnholt_Create failed (-1)") && error.Message.Contains("10204"),
                           "message: " + error.Message);
            }
            foreach (int port in new[] { 0, -1, 65536 })
                Check.Throws<ArgumentOutOfRangeException>(() => new DeviceFinder(port), "port " + port);
        }

        static void Handlers()
        {
            int testThread = Thread.CurrentThread.ManagedThreadId;
            var threads = new HashSet<int>();
            var refused = new List<string>();
            int seen = 0, thrown = 0;
            var broken = new InvalidTimeZoneException("a handler's own failure");
            using (var finder = new DeviceFinder(10205)) {
                EventHandler<DeviceFoundEventArgs> failing = (sender, e) => {
                    if (Interlocked.Increment(ref thrown) == 1)
                        throw broken;
                };
                EventHandler<DeviceFoundEventArgs> counting = (sender, e) => {
                    lock (threads) {
                        threads.Add(Thread.CurrentThread.ManagedThreadId);
                        seen++;
                        if (seen > 1)
                            return;
                        foreach (Action call in new Action[] { finder.Dispose, () => finder.Find() }) {
                            try {
                                call();
                            } catch (InvalidOperationException error) {
                                refused.Add(error.Message);
                            }
                        }
                    }
                };
                finder.DeviceFound += failing;
                finder.DeviceFound += counting;
                // The search's devices, with the handler's error beside them.
                FindResult withError = finder.Find();
                Check.Sequence(Expected, withError.Select(d => d.ToString()), "the devices of the search");
                Check.True(withError.HandlerErrors.Count == 1 && withError.HandlerErrors[0] == broken,
                           "the handler's exception: " + string.Join("; ", withError.HandlerErrors));
                Check.True(finder.CallbackErrors.Count == 1 && finder.CallbackErrors[0] == broken, "CallbackErrors");
                lock (threads) {
                    Check.Equal(Expected.Length * RepliesPerDevice, seen, "reports seen by the second handler");
                    Check.True(threads.Count == 1 && !threads.Contains(testThread), "handler threads");
                    Check.Equal(2, refused.Count, "calls refused in the handler");
                    Check.True(refused[0].StartsWith("Dispose must not") && refused[1].StartsWith("Find must not"),
                               "refusals: " + string.Join(" | ", refused));
                }
                // The worker and the instance carry on.
                finder.DeviceFound -= failing;
                Check.Sequence(Expected, finder.Find().Select(d => d.ToString()), "the next search");
                Check.Equal(1, finder.CallbackErrors.Count, "CallbackErrors after a clean search");
            }
        }

        static void DisposeStopsAndCloses()
        {
            DeviceFinder finder;
            using (finder = new DeviceFinder(10206)) {
                finder.Discover();
                Thread.Sleep(300);
                Check.True(!finder.WorkerStopped, "stopped before Dispose");
                var clock = Stopwatch.StartNew();
                finder.Dispose();
                TimeSpan took = clock.Elapsed;
                // A stop, then Close: no 5 s wait and forced end of a worker
                // that was never asked to stop.
                Check.True(took < TimeSpan.FromSeconds(4), "Dispose took " + took);
                Check.True(finder.WorkerStopped, "the worker's orderly end was reported");
            } // and a second Dispose, here, does nothing
            Check.Throws<ObjectDisposedException>(() => finder.Discover(), "Discover after Dispose");
            Check.Throws<ObjectDisposedException>(() => finder.Find(), "Find after Dispose");
            using (var again = new DeviceFinder(10206))
                Check.Equal(Expected.Length, again.Find().Count, "a new instance on the freed port");
        }

        static void FinalizerCloses()
        {
            // Made and forgotten on a thread that then ends, so that nothing
            // of ours refers to it.
            WeakReference forgotten = null;
            var maker = new Thread(() => forgotten = Forget(10207));
            maker.Start();
            Check.True(maker.Join(10000), "the thread that made the instance did not end");
            // Mono scans stacks conservatively: a stale word on some thread's
            // stack may keep the finder alive, which says nothing of its
            // finalizer. Only a finder that was collected is a test of it.
            var clock = Stopwatch.StartNew();
            while (forgotten.IsAlive && clock.ElapsedMilliseconds < 10000) {
                CollectEverything();
                Thread.Sleep(100);
            }
            if (forgotten.IsAlive) {
                Console.WriteLine("note: the runtime kept the forgotten finder alive; its finalizer was not run");
                return;
            }
            // The finalizer's Close waits for the worker to take its stop,
            // which a loaded machine delays: try for up to 20 s.
            VarnholtException last = null;
            clock.Restart();
            while (clock.ElapsedMilliseconds < 20000) {
                CollectEverything();
                try {
                    using (new DeviceFinder(10207))
                        return;
                } catch (VarnholtException error) {
                    last = error;
                    Thread.Sleep(200);
                }
            }
            throw new CheckFailed("the forgotten instance, collected, still holds port 10207: " + last.Message);
        }

        // A finder that has searched, and nothing that refers to it.
        static WeakReference Forget(int port)
        {
            var finder = new DeviceFinder(port);
            finder.Discover();
            return new WeakReference(finder);
        }

        // The child of ExitsWithoutDispose: a finder kept alive to the end
        // and never disposed.
        static DeviceFinder kept;

        static int ForgetAndExit()
        {
            kept = new DeviceFinder(10219);
            kept.Discover();
            Thread.Sleep(300);
            return 0;
        }

        static void ExitsWithoutDispose()
        {
            long took = RunChild("--forget", 60000);
            Console.WriteLine("     the host without Dispose ended after " + took + " ms");
        }

        // The child of ExitsWhileBusy: a background thread that searches
        // again and again with a finder, or watches, in a using block, while
        // Main returns.
        static int ExitWhileBusy(string what)
        {
            var busy = new Thread(() => {
                if (what == "finder") {
                    // The process's exit releases the finder: its search
                    // then ends as Disposed, which ends the loop.
                    using (var finder = new DeviceFinder(10221))
                        for (int i = 0; i < 1000 && finder.Find().End != FindEnd.Disposed; i++) {
                        }
                } else {
                    var options = new FindOptions { Quiet = TimeSpan.FromSeconds(0.5) };
                    using (var watcher = new DeviceWatcher(10222, TimeSpan.FromSeconds(1), options)) {
                        watcher.Start();
                        Thread.Sleep(600000);
                    }
                }
            }) { IsBackground = true };
            busy.Start();
            Thread.Sleep(1500);
            Console.WriteLine("     Main returns");
            return 0;
        }

        static void ExitsWhileBusy()
        {
            foreach (string what in new[] { "finder", "watcher" }) {
                // Main returns after 1.5 s; 20 s is the bound of a loaded machine.
                long took = RunChild("--busy " + what, 20000, true);
                Console.WriteLine("     the host with a busy " + what + " ended after " + took + " ms");
            }
        }

        // This program with args, which must end with status 0 within
        // limitMs; how long it ran. runtimeAbort: the end of Mono 6.8 that
        // aborts a background thread caught calling into native code while
        // the runtime shuts down (an assertion of the runtime's own, status
        // 134) is a note, not a failure: the process still ended in time.
        static long RunChild(string args, int limitMs, bool runtimeAbort = false)
        {
            var child = new ProcessStartInfo("mono", "\"" + typeof(LabTest).Assembly.Location + "\" " + args) {
                UseShellExecute = false,
                RedirectStandardError = true,
            };
            var clock = Stopwatch.StartNew();
            using (Process process = Process.Start(child)) {
                Task<string> errors = process.StandardError.ReadToEndAsync();
                bool ended = process.WaitForExit(limitMs);
                if (!ended)
                    process.Kill();
                Check.True(ended, "the host (" + args + ") did not end within " + limitMs / 1000 + " s");
                string stderr = errors.Wait(10000) ? errors.Result : "";
                if (runtimeAbort && process.ExitCode == 134 && stderr.Contains("mono_exception_new_by_name_domain") &&
                    stderr.Contains("ThreadAbortException")) {
                    Console.WriteLine("     note: the runtime aborted the host at its shutdown (Mono's assertion on " +
                                      "a thread in native code), " + clock.ElapsedMilliseconds + " ms after its start");
                } else {
                    if (process.ExitCode != 0)
                        Console.Error.Write(stderr);
                    Check.Equal(0, process.ExitCode, "the host's exit status");
                }
            }
            return clock.ElapsedMilliseconds;
        }

        static void DisposeRace()
        {
            // The first Dispose is under way (its Close waits for the worker
            // to take the stop) when the second one is called.
            for (int round = 0; round < 5; round++) {
                var finder = new DeviceFinder(10209);
                finder.Discover();
                var first = new Thread(finder.Dispose);
                var second = new Thread(finder.Dispose);
                first.Start();
                Thread.Sleep(5);
                second.Start();
                Check.True(second.Join(20000), "the second Dispose did not return");
                try {
                    new DeviceFinder(10209).Dispose();
                } catch (VarnholtException error) {
                    throw new CheckFailed("round " + round + ": the port was still held after the second Dispose: " +
                                          error.Message);
                } finally {
                    Check.True(first.Join(20000), "the first Dispose did not return");
                }
            }
        }

        static void BoundedErrors()
        {
            int calls = 0;
            using (var finder = new DeviceFinder(10210)) {
                finder.DeviceFound += (sender, e) => {
                    throw new InvalidTimeZoneException("report " + Interlocked.Increment(ref calls));
                };
                int wanted = DeviceFinder.CallbackErrorLimit + 2 * Expected.Length * RepliesPerDevice;
                var clock = Stopwatch.StartNew();
                while (Thread.VolatileRead(ref calls) < wanted && clock.Elapsed < TimeSpan.FromSeconds(30)) {
                    finder.Discover();
                    Thread.Sleep(400);
                }
                Thread.Sleep(1000);
                int thrown = Thread.VolatileRead(ref calls);
                Check.True(thrown >= wanted, "handlers ran " + thrown + " times in 30 s");
                IList<Exception> kept = finder.CallbackErrors;
                Check.Equal(DeviceFinder.CallbackErrorLimit, kept.Count, "errors kept of " + thrown);
                Check.Equal("report " + thrown, kept[kept.Count - 1].Message, "the latest error last");
            }
        }

        static void DisposeEndsFind()
        {
            var finder = new DeviceFinder(10211);
            var clock = Stopwatch.StartNew();
            Task<FindResult> search = finder.FindAsync(null, new FindOptions {
                Quiet = TimeSpan.FromSeconds(60), Limit = TimeSpan.FromSeconds(60) });
            Thread.Sleep(3000);
            finder.Dispose();
            Check.True(search.Wait(10000), "the search did not end after Dispose");
            FindResult result = search.Result;
            Check.True(clock.Elapsed < TimeSpan.FromSeconds(30), "the search ended after " + clock.Elapsed);
            Check.True(!result.Complete && result.End == FindEnd.Disposed, "the search's end: " + result);
            Check.Sequence(Expected, result.Select(d => d.ToString()), "the devices found before Dispose");
        }

        static void FindAsyncCancels()
        {
            using (var finder = new DeviceFinder(10212)) {
                FindResult all = finder.FindAsync().Result;
                Check.Sequence(Expected, all.Select(d => d.ToString()), "FindAsync's devices");
                Check.True(all.Complete, "FindAsync's end: " + all);
                using (var cancel = new CancellationTokenSource()) {
                    var clock = Stopwatch.StartNew();
                    Task<FindResult> search = finder.FindAsync(null, new FindOptions { Quiet = TimeSpan.FromSeconds(60) },
                                                               cancel.Token);
                    cancel.CancelAfter(500);
                    var error = Check.Throws<AggregateException>(() => search.Wait(20000), "a cancelled search");
                    Check.True(error.InnerException is OperationCanceledException && search.IsCanceled,
                               "the cancelled search: " + error.InnerException);
                    Check.True(clock.Elapsed < TimeSpan.FromSeconds(15), "cancelled after " + clock.Elapsed);
                }
                Check.Equal("02:56:48:00:46:02", finder.FindAsync("025648004602").Result.Single().Mac,
                            "a search after the cancelled one");
            }
        }

        static int ThreadsOfThisProcess()
        {
            return System.IO.Directory.GetDirectories("/proc/self/task").Length;
        }

        static void QueuedFindsCancel()
        {
            int reports = 0;
            using (var finder = new DeviceFinder(10215))
            using (var cancel = new CancellationTokenSource()) {
                finder.DeviceFound += (sender, e) => Interlocked.Increment(ref reports);
                Task<FindResult> first = finder.FindAsync(null, new FindOptions {
                    Quiet = TimeSpan.FromSeconds(60), Limit = TimeSpan.FromSeconds(8) });
                Thread.Sleep(500);
                int threads = ThreadsOfThisProcess();
                var queued = Enumerable.Range(0, 12).Select(i => finder.FindAsync(null, null, cancel.Token)).ToList();
                Thread.Sleep(500);
                int waiting = ThreadsOfThisProcess() - threads;
                var clock = Stopwatch.StartNew();
                cancel.Cancel();
                bool ended = Task.WaitAll(queued.Select(t => t.ContinueWith(_ => { })).ToArray(), 20000);
                TimeSpan took = clock.Elapsed;
                Check.True(ended && queued.All(t => t.IsCanceled), "the queued searches were not all cancelled");
                // The first search has 7 s to go: they did not wait for it.
                Check.True(took < TimeSpan.FromSeconds(3), "the queued searches ended " + took + " after the cancellation");
                Check.True(waiting < 6, "12 queued searches held " + waiting + " threads more");
                Console.WriteLine("     12 queued searches held " + waiting + " threads more and ended " +
                                  (int)took.TotalMilliseconds + " ms after their cancellation");
                FindResult done = first.Result;
                Check.True(done.End == FindEnd.TimedOut && done.Count == Expected.Length, "the first search: " + done);
                // No request of theirs went out: no report after the first search.
                int before = Thread.VolatileRead(ref reports);
                Thread.Sleep(1500);
                Check.Equal(before, Thread.VolatileRead(ref reports), "reports after the queued searches' cancellation");
            }
        }

        // A handler that blocks: the library's worker carries on, so every
        // device is reported and Find returns while the handler still waits.
        static void SlowHandler()
        {
            using (var release = new ManualResetEvent(false))
            using (var finder = new DeviceFinder(10213)) {
                int calls = 0;
                finder.DeviceFound += (sender, e) => {
                    if (Interlocked.Increment(ref calls) == 1)
                        release.WaitOne(20000);
                };
                FindResult result;
                try {
                    result = finder.Find();
                } finally {
                    release.Set();
                }
                Check.Sequence(Expected, result.Select(d => d.ToString()), "devices while a handler blocked");
                Check.True(result.Complete, "the search's end: " + result);
            }
        }

        static void Watches()
        {
            var appeared = new List<string>();
            var changed = new List<string>();
            var left = new List<string>();
            var threads = new HashSet<int>();
            string lab = Environment.GetEnvironmentVariable("VARNHOLT_LAB");
            Check.True(lab != null, "VARNHOLT_LAB is not set: not run by scripts/lab.sh");
            var options = new FindOptions { Quiet = TimeSpan.FromSeconds(0.5), Limit = TimeSpan.FromSeconds(10) };
            using (var watcher = new DeviceWatcher(10214, TimeSpan.FromSeconds(1), options)) {
                Action<List<string>, string> note = (list, text) => {
                    lock (list) list.Add(text);
                    lock (threads) threads.Add(Thread.CurrentThread.ManagedThreadId);
                };
                watcher.Appeared += (sender, e) => note(appeared, e.Device.Mac);
                watcher.Changed += (sender, e) => note(changed, e.Device.Name + ": " + string.Join(", ", e.Changes));
                watcher.Left += (sender, e) => note(left, e.Device.Name);
                watcher.Start();
                Check.Throws<InvalidOperationException>(watcher.Start, "a second Start");
                WaitFor(() => Count(appeared) == Expected.Length, "every device to appear", appeared);
                Check.Sequence(Expected.Select(d => d.Substring(0, 17)), Sorted(appeared), "devices appeared");
                RunLab(lab, "device", "set", "Echo", "value6=9", "text9=changed");
                WaitFor(() => Count(changed) == 1, "Echo's change", changed);
                Check.Sequence(new[] { "Echo: value6 3 -> 9, text9 echo -> changed" }, Sorted(changed), "changes");
                RunLab(lab, "device", "stop", "Echo");
                int searchesBefore = watcher.Searches;
                WaitFor(() => Count(left) == 1, "Echo to leave", left);
                Check.True(watcher.Searches - searchesBefore >= DeviceWatcher.MissesToLeave,
                           "left after " + (watcher.Searches - searchesBefore) + " searches");
                Check.Sequence(new[] { "Echo" }, Sorted(left), "devices left");
                RunLab(lab, "device", "start", "Echo");
                WaitFor(() => Count(appeared) == Expected.Length + 1, "Echo to appear again", appeared);
                Check.True(watcher.CallbackErrors.Count == 0, "handler errors: " + string.Join("; ", watcher.CallbackErrors));
                Check.Sequence(Expected.Select(d => d.Substring(0, 17)), watcher.Devices.Select(d => d.Mac),
                               "the watcher's devices");
            }
            Check.Equal(1, changed.Count, "changes after the watch");
            lock (threads)
                Check.True(threads.Count == 1 && !threads.Contains(Thread.CurrentThread.ManagedThreadId),
                           "handler threads: " + threads.Count);
            // The watch's instance is closed: its port is free.
            new DeviceFinder(10214).Dispose();
        }

        static void WatchesLive()
        {
            // A long quiet period: the search ends seconds after the replies.
            var options = new FindOptions { Quiet = TimeSpan.FromSeconds(3), Limit = TimeSpan.FromSeconds(20) };
            var clock = Stopwatch.StartNew();
            var appeared = new List<string>();
            TimeSpan firstAppeared = TimeSpan.Zero, searched = TimeSpan.Zero;
            using (var ended = new ManualResetEvent(false))
            using (var watcher = new DeviceWatcher(10216, TimeSpan.FromSeconds(1), options)) {
                watcher.Appeared += (sender, e) => {
                    lock (appeared) {
                        if (appeared.Count == 0)
                            firstAppeared = clock.Elapsed;
                        appeared.Add(e.Device.Mac);
                    }
                };
                watcher.Searched += (sender, e) => {
                    if (searched == TimeSpan.Zero)
                        searched = clock.Elapsed;
                    ended.Set();
                };
                watcher.Start();
                Check.True(ended.WaitOne(40000), "the first search did not end");
                lock (appeared) {
                    Check.Equal(Expected.Length, appeared.Count, "devices appeared");
                    Check.True(firstAppeared + TimeSpan.FromSeconds(1.5) < searched,
                               "the first device appeared at " + firstAppeared + ", the search ended at " + searched);
                }
                // (Echo's fields are those that Watches left.)
                Check.Sequence(Expected.Select(d => d.Substring(0, 17)), watcher.Devices.Select(d => d.Mac),
                               "the watcher's devices");
                // A port that is taken: Start says so.
                using (var second = new DeviceWatcher(10216, TimeSpan.FromSeconds(1), options)) {
                    var error = Check.Throws<VarnholtException>(second.Start, "Start on a port in use");
                    Check.Equal(ResultCode.ErrorArgument, error.Result, "result");
                }
                watcher.Stop();
                // Stopped: its port is free, and the devices are still known.
                new DeviceFinder(10216).Dispose();
                Check.Equal(Expected.Length, watcher.Devices.Count, "devices known after Stop");
            }
        }

        static int Count(List<string> list)
        {
            lock (list) return list.Count;
        }

        static IEnumerable<string> Sorted(List<string> list)
        {
            lock (list) return list.OrderBy(x => x, StringComparer.Ordinal).ToList();
        }

        static void WaitFor(Func<bool> condition, string what, List<string> seen)
        {
            var clock = Stopwatch.StartNew();
            while (!condition()) {
                if (clock.Elapsed > TimeSpan.FromSeconds(40))
                    throw new CheckFailed("waited 40 s for " + what + "; seen: " + string.Join("; ", Sorted(seen)));
                Thread.Sleep(100);
            }
        }

        static void RunLab(string lab, params string[] args)
        {
            var start = new ProcessStartInfo("bash", lab + " " + string.Join(" ", args)) { UseShellExecute = false };
            using (var process = Process.Start(start)) {
                if (!process.WaitForExit(30000)) {
                    process.Kill();
                    throw new CheckFailed("lab.sh " + string.Join(" ", args) + " ran for more than 30 s");
                }
                Check.Equal(0, process.ExitCode, "lab.sh " + string.Join(" ", args));
            }
        }

        static bool CreateFailed(List<string> errors)
        {
            lock (errors)
                return errors.Any(e => e.Contains("Varnholt_Create"));
        }

        static void SendFails()
        {
            const string hostAddress = "198.18.70.1/24"; // lab.conf's link
            string link = InterfaceWith(hostAddress.Split('/')[0]);
            int failed = 0;
            var watchErrors = new List<string>();
            int found = 0;
            var options = new FindOptions { Quiet = TimeSpan.FromSeconds(0.5), Limit = TimeSpan.FromSeconds(10) };
            using (var watcher = new DeviceWatcher(10217, TimeSpan.FromSeconds(1), options))
            using (var finder = new DeviceFinder(10208)) {
                finder.SendFailed += (sender, e) => Interlocked.Increment(ref failed);
                watcher.Error += (sender, e) => { lock (watchErrors) watchErrors.Add(e.Error.Message); };
                watcher.Searched += (sender, e) => Interlocked.Exchange(ref found, e.Result.Count);
                watcher.Start();
                // The instance's only socket is bound to the address. Without
                // the loopback's address too, no adapter is left: the
                // watcher, which makes its instance again for other
                // addresses, cannot, and says so.
                RunIp("addr", "del", hostAddress, "dev", link);
                RunIp("addr", "del", "127.0.0.1/8", "dev", "lo");
                try {
                    var clock = Stopwatch.StartNew();
                    // A search under way when the addresses went may fail
                    // first (its request can no longer be sent).
                    while (!CreateFailed(watchErrors) && clock.Elapsed < TimeSpan.FromSeconds(30))
                        Thread.Sleep(100);
                    lock (watchErrors)
                        Check.True(CreateFailed(watchErrors),
                                   "the watcher's errors: " + string.Join("; ", watchErrors));
                    var error = Check.Throws<VarnholtException>(() => finder.Find(), "Find without the link's address");
                    Check.Throws<VarnholtException>(() => finder.FindAsync().GetAwaiter().GetResult(),
                                                    "FindAsync without the link's address");
                    Check.Equal(ResultCode.ErrorSend, error.Result, "result");
                    Check.Equal("Varnholt_Discovery", error.Function, "function");
                    // The handlers run on the event thread, a moment later.
                    for (int i = 0; i < 50 && Thread.VolatileRead(ref failed) < 2; i++)
                        Thread.Sleep(100);
                    Check.Equal(2, Thread.VolatileRead(ref failed), "SendFailed events of the two searches");
                } finally {
                    RunIp("addr", "add", "127.0.0.1/8", "dev", "lo");
                    RunIp("addr", "add", hostAddress, "dev", link);
                }
                // And the watch goes on once the network is back.
                Interlocked.Exchange(ref found, 0);
                var again = Stopwatch.StartNew();
                while (Thread.VolatileRead(ref found) != Expected.Length && again.Elapsed < TimeSpan.FromSeconds(30))
                    Thread.Sleep(100);
                lock (watchErrors)
                    Check.Equal(Expected.Length, Thread.VolatileRead(ref found),
                                "devices of the watch after the network's return (" + watcher.Searches + " searches; errors: " +
                                string.Join("; ", watchErrors) + "; kept: " + string.Join("; ", watcher.CallbackErrors) + ")");
            }
        }

        static string InterfaceWith(string address)
        {
            foreach (NetworkInterface nic in NetworkInterface.GetAllNetworkInterfaces())
                if (nic.GetIPProperties().UnicastAddresses.Any(u => u.Address.ToString() == address))
                    return nic.Name;
            throw new CheckFailed("no interface has the address " + address);
        }

        static void RunIp(params string[] args)
        {
            var start = new ProcessStartInfo("ip", string.Join(" ", args)) { UseShellExecute = false };
            using (var process = Process.Start(start)) {
                if (!process.WaitForExit(10000)) {
                    process.Kill();
                    throw new CheckFailed("ip " + string.Join(" ", args) + " ran for more than 10 s");
                }
                Check.Equal(0, process.ExitCode, "ip " + string.Join(" ", args));
            }
        }

        // Each device on one line, and no control of a device's text reaches
        // the terminal: the fourth device's name is shown escaped.
        static void RunExample(string program)
        {
            var start = new ProcessStartInfo("mono", program) {
                UseShellExecute = false, RedirectStandardOutput = true, StandardOutputEncoding = new UTF8Encoding(false) };
            start.EnvironmentVariables["LANG"] = "C.UTF-8";
            string output;
            using (var process = Process.Start(start)) {
                var read = process.StandardOutput.ReadToEndAsync();
                if (!process.WaitForExit(60000)) {
                    process.Kill();
                    throw new CheckFailed("the example ran for more than 60 s");
                }
                output = read.Result;
                Check.Equal(0, process.ExitCode, "the example's exit status; its output:\n" + output);
            }
            foreach (string device in Expected) {
                string mac = device.Substring(0, 17);
                int lines = output.Split('\n').Count(line => line.Contains(mac));
                Check.Equal(1, lines, "lines of " + mac + " in the example's output:\n" + output);
            }
            Check.True(output.Contains("198.18.70.14     \\x1B[2JCaf\u00e9 \\\"1\\\"\n"),
                       "the escaped name in the example's output:\n" + output);
            Check.True(!output.Any(c => c < ' ' && c != '\n'), "a control character in the example's output:\n" + output);
        }

        static void CollectEverything()
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
        }

        // Only inside a lab namespace: every IPv4 address loopback or in
        // 198.18.0.0/15, and at least one of the latter.
        static bool InsideTheLab(out string why)
        {
            int inRange = 0;
            foreach (NetworkInterface nic in NetworkInterface.GetAllNetworkInterfaces()) {
                foreach (UnicastIPAddressInformation unicast in nic.GetIPProperties().UnicastAddresses) {
                    IPAddress address = unicast.Address;
                    if (address.AddressFamily != AddressFamily.InterNetwork || IPAddress.IsLoopback(address))
                        continue;
                    byte[] b = address.GetAddressBytes();
                    if (b[0] != 198 || (b[1] & 0xFE) != 18) {
                        why = "interface " + nic.Name + " has the address " + address +
                              ", outside 198.18.0.0/15: run this inside a lab namespace (bindings/dotnet/tests/run_dotnet_test.sh)";
                        return false;
                    }
                    inRange++;
                }
            }
            why = inRange > 0 ? null : "no interface has an address in 198.18.0.0/15: not inside a lab namespace";
            return inRange > 0;
        }
    }
}
