"""Lab tests of the varnholt package: discovery over real sockets against
the simulated devices of lab.conf, inside the lab's namespaces, and
python -m varnholt against varnholt-discover ($VARNHOLT_DISCOVER).

lab_test.sh builds the lab and runs these tests in it (as
root), from the virtual environment that the package was installed into;
anywhere else they are skipped, since they send broadcasts.
"""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import varnholt


def inside_the_lab():
    """Whether this process runs in the host namespace of the lab that
    $VARNHOLT_LAB_DIR describes: the tests broadcast, which they may do
    there and nowhere else."""
    lab_dir = os.environ.get("VARNHOLT_LAB_DIR")
    if not lab_dir or not hasattr(os, "geteuid") or os.geteuid() != 0:
        return False
    try:
        with open(os.path.join(lab_dir, "lab.json")) as f:
            host_ns = json.load(f)["host_ns"]
        here = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True,
                              text=True, timeout=10).stdout.split()
    except (OSError, ValueError, KeyError, subprocess.SubprocessError):
        return False
    return bool(host_ns) and here == [host_ns]


IN_LAB = inside_the_lab()
WHY_SKIPPED = ("not inside the network lab: run bindings/python/tests/lab_test.sh as root "
               "(it builds the lab's namespaces and runs these tests there)")

# The devices of lab.conf as the module must report them.
EXPECTED = [
    dict(name="Pump 1", mac="02:56:48:00:3C:01", ip_text="198.18.60.11", group_text9="Hall A",
         group_value6=1, group_value7=2, group_text8="PV-1", group_value16=305419896),
    dict(name="Pumpe S\u00fcd", mac="02:56:48:00:3C:02", ip_text="198.18.60.12",
         group_text9="0123456789" * 4, group_value6=65535, group_value7=65535, group_text8="abcde",
         group_value16=4294967295),
    dict(name="Echo", mac="02:56:48:00:3C:03", ip_text="198.18.60.13", group_text9="",
         group_value6=3, group_value7=0, group_text8="", group_value16=0),
    dict(name="Gauge", mac="02:56:48:00:3D:01", ip_text="198.18.99.1", group_text9="",
         group_value6=21, group_value7=0, group_text8="", group_value16=0),
    dict(name="Anonymous", mac="00:00:00:00:00:00", ip_text="198.18.61.12", group_text9="",
         group_value6=5, group_value7=0, group_text8="", group_value16=0),
]
FIELDS = ("name", "mac", "ip_text", "group_text9", "group_value6", "group_value7", "group_text8",
          "group_value16")
# Replies are taken one per socket about every 120 ms: the 9 replies on
# link a take about 1.1 s. These leave room on a busy machine.
TIMEOUT = 2.5
LIMIT = 5.0
SETTLE = 0.5


def summary(device):
    return {field: getattr(device, field) for field in FIELDS}


def collect(instance, reports):
    """The events until the given number of reports arrived and SETTLE
    seconds more (for any report too many), or until LIMIT."""
    events = []
    found = 0
    deadline = time.monotonic() + LIMIT
    while True:
        event = instance.next_event(max(deadline - time.monotonic(), 0))
        if event is None:
            return events
        events.append(event)
        if event.code == varnholt.EVENT_DEVICE_FOUND:
            found += 1
            if found == reports:
                deadline = min(deadline, time.monotonic() + SETTLE)


class LabTest(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("VARNHOLT_LAB_REQUIRED"), "the lab is not required")
    def test_the_lab_is_there_when_required(self):
        # lab_test.sh requires it, so that these tests never pass unrun.
        self.assertTrue(IN_LAB, "not in the host namespace of the lab in $VARNHOLT_LAB_DIR")


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class InstalledLibraryTest(unittest.TestCase):
    WHERE = os.environ.get("VARNHOLT_EXPECT_INSTALLED")

    @unittest.skipUnless(WHERE in ("prefix", "package"), "not run from an environment of the package")
    def test_the_library_comes_from_where_the_environment_installed_it(self):
        # prefix: `cmake --install --prefix` into the environment; package:
        # the platform wheel, which carries it inside the package.
        self.assertNotIn("VARNHOLT_LIBRARY", os.environ)
        path = varnholt.default_library().path
        folder = (os.path.join(sys.prefix, "lib") if self.WHERE == "prefix"
                  else os.path.dirname(os.path.abspath(varnholt.__file__)))
        self.assertTrue(path.startswith(folder + os.sep), path)


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class SearchTest(unittest.TestCase):
    def test_every_device_with_its_fields_and_the_search_complete(self):
        result = varnholt.search(port=10130)
        self.assertEqual((result.complete, result.end, result.send_failures), (True, varnholt.QUIET, 0))
        self.assertEqual([summary(e.device) for e in result.found], [EXPECTED[i] for i in (0, 1, 2, 4, 3)])
        self.assertEqual([e.replies for e in result.found], [3] * len(EXPECTED))
        # The last report, then a quiet period; the first reports well before.
        self.assertGreaterEqual(result.elapsed_ms,
                                max(e.first_report_ms for e in result.found) + varnholt.DEFAULT_QUIET * 1000)
        self.assertLess(result.elapsed_ms, 30000)

    def test_one_device_by_mac_address(self):
        # The Echo device answers this request too; only the named device is
        # reported, with the copies of its reply.
        result = varnholt.search(quiet=0.5, mac="02:56:48:00:3c:02", port=10131)
        self.assertTrue(result.complete)
        self.assertEqual([(summary(e.device), e.replies) for e in result.found], [(EXPECTED[1], 3)])


def lab_link(index):
    with open(os.path.join(os.environ["VARNHOLT_LAB_DIR"], "lab.json")) as f:
        return json.load(f)["links"][index]


def trickle(link, port, rate, seconds):
    """Junk at `rate` a second to the host's address on the link and port,
    from the link's device namespace, for `seconds` at most."""
    host = link["addresses"][0].split("/")[0]
    code = ("import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind((%r, 10052))\n"
            "print('ready', flush=True)\nstart = time.monotonic()\nfor k in range(%d):\n"
            "    time.sleep(max(0, start + k / %r - time.monotonic()))\n    s.sendto(b'junk', (%r, %d))\n"
            % (link["device_addresses"][0], int(rate * seconds), float(rate), host, port))
    sender = subprocess.Popen(["ip", "netns", "exec", link["device_ns"], sys.executable, "-c", code],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    sender.stdout.readline()  # bound, and sending from now on
    return sender


# Another process's socket on 127.0.0.1 and the port, with datagrams that
# it never reads; it ends when its standard input closes, or after a minute.
HOLDER = """
import select, socket, sys
port = int(sys.argv[1])
held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
held.bind(("127.0.0.1", port))
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
    for _ in range(3):
        out.sendto(b"junk", ("127.0.0.1", port))
print("ready", flush=True)
select.select([sys.stdin], [], [], 60)
"""


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class EndRuleTest(unittest.TestCase):
    """The end of a search with datagrams that are not replies, as
    varnholt-discover's (tests/e2e/lab, lab_check.py end)."""

    def test_other_datagrams_to_the_port_do_not_hold_the_search_open(self):
        # what, port, after the quiet period
        cases = [("a trickle of junk above the worker's pace", 10143, True),
                 ("another process's socket bound to 127.0.0.1 and the port, never read", 10144, False)]
        for what, port, after_quiet in cases:
            with self.subTest(what):
                foreign = sender = None
                if after_quiet:
                    sender = trickle(lab_link(0), port, 20, 15)
                else:
                    foreign = subprocess.Popen([sys.executable, "-c", HOLDER, str(port)], stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE)
                    foreign.stdout.readline()
                try:
                    result = varnholt.search(port=port, timeout=10)
                finally:
                    if sender is not None:
                        sender.kill()
                        sender.wait()
                    if foreign is not None:
                        foreign.stdin.close()
                        foreign.wait(10)
                self.assertEqual((result.complete, result.end), (True, varnholt.QUIET))
                self.assertLess(result.elapsed_ms, 5000)
                self.assertEqual([e.replies for e in result.found], [3] * len(EXPECTED))
                self.assertEqual(result.queued_after_quiet, after_quiet)
                self.assertEqual(result.queued_datagrams > 0, after_quiet)


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class DiscoverTest(unittest.TestCase):
    def test_every_device_once_with_its_fields(self):
        devices = varnholt.discover(timeout=TIMEOUT)
        # Ordered by IP address: 198.18.60.x, 198.18.61.12, 198.18.99.1.
        self.assertEqual([summary(d) for d in devices],
                         [EXPECTED[i] for i in (0, 1, 2, 4, 3)])
        pump = devices[0]
        self.assertEqual(pump.mac_digits, "025648003C01")
        self.assertEqual(len(pump.report), 128)

    def test_one_device_by_mac_address(self):
        # The Echo device answers this request too; only the named device is
        # reported. The text is accepted in lower case and with dashes.
        devices = varnholt.discover(timeout=TIMEOUT, mac="02-56-48-00-3d-01", port=10123)
        self.assertEqual([summary(d) for d in devices], [EXPECTED[3]])


# A program that starts an instance, searches, forks, and lets the child
# use its copy and then exit as programs do (the exit's hooks run), while
# the parent waits for the child, bounded, and searches again.
FORK_PROGRAM = r"""
import os, sys, time
import varnholt
instance = varnholt.Instance(port=int(sys.argv[1]))
instance.start()
before = len(instance.search(quiet=0.5, timeout=10).found)
child = os.fork()
if child == 0:
    try:
        result = instance.search(quiet=0.5, timeout=3)
        print("child: %d devices, complete %s" % (len(result.found), result.complete), flush=True)
    except varnholt.InheritedError as error:
        print("child: refused: %s" % error, flush=True)
    sys.exit(0)
deadline = time.monotonic() + 20
while os.waitpid(child, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(child, 9)
        os.waitpid(child, 0)
        print("parent: the child did not exit", flush=True)
        break
    time.sleep(0.05)
after = len(instance.search(quiet=0.5, timeout=10).found)
print("parent: %d devices before the fork, %d after" % (before, after), flush=True)
instance.close()
"""


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class ForkTest(unittest.TestCase):
    def test_the_child_is_refused_its_inherited_instance_and_exits(self):
        run = subprocess.run([sys.executable, "-c", FORK_PROGRAM, "10129"], capture_output=True,
                             text=True, timeout=90)
        lines = run.stdout.splitlines()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(len(lines), 2, run.stdout + run.stderr)
        self.assertRegex(lines[0], r"^child: refused: search: this instance was made in process \d+ "
                                   r"and inherited through os\.fork\(\)")
        self.assertEqual(lines[1], "parent: %d devices before the fork, %d after"
                         % (len(EXPECTED), len(EXPECTED)))


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class InstanceTest(unittest.TestCase):
    def test_the_stream_carries_each_reply_and_ends_with_the_stop(self):
        with varnholt.Instance(port=10124) as instance:
            instance.start()
            instance.discover()
            reports = {}
            for event in collect(instance, 3 * len(EXPECTED)):
                self.assertEqual(event.code, varnholt.EVENT_DEVICE_FOUND)
                reports.setdefault(event.device.mac, []).append(event.device)
            self.assertTrue(instance.stop(wait=True))
            last = instance.next_event(timeout=1.0)
            self.assertEqual(last, varnholt.Event(varnholt.EVENT_WORKER_STOPPED, None))
        self.assertTrue(instance.closed)
        self.assertEqual(sorted(reports), sorted(e["mac"] for e in EXPECTED))
        for mac, devices in reports.items():
            with self.subTest(mac=mac):
                # Each device answers each of the three copies of the request;
                # every report is a copy of its own, and they agree.
                self.assertEqual(len(devices), 3)
                self.assertEqual(len({summary(d)["name"] for d in devices}), 1)

    def test_discovery_of_all_after_one_by_mac(self):
        with varnholt.Instance(port=10125) as instance:
            instance.start()
            instance.discover(mac="02:56:48:00:3C:02")
            first = [e.device.mac for e in collect(instance, 3)]
            instance.discover()
            second = [e.device.mac for e in collect(instance, 3 * len(EXPECTED))]
        self.assertEqual(first, ["02:56:48:00:3C:02"] * 3)
        self.assertEqual(sorted(set(second)), sorted(e["mac"] for e in EXPECTED))
        self.assertEqual(len(second), 3 * len(EXPECTED))

    def test_the_handler_runs_on_the_package_s_thread_and_may_not_stop_or_close(self):
        seen = {"threads": set(), "names": set(), "refused": [], "devices": 0}
        done = threading.Event()
        instance = None

        def on_event(event):
            seen["threads"].add(threading.get_ident())
            seen["names"].add(threading.current_thread().name)
            if event.code == varnholt.EVENT_DEVICE_FOUND:
                seen["devices"] += 1
                for call in (instance.stop, instance.close):
                    try:
                        call()
                    except varnholt.CallbackContextError as error:
                        seen["refused"].append(str(error))
                done.set()

        instance = varnholt.Instance(port=10126, on_event=on_event)
        try:
            instance.start()
            instance.discover()
            self.assertTrue(done.wait(LIMIT), "no device reported")
            self.assertTrue(instance.stop(wait=True))
        finally:
            instance.close()
        self.assertNotIn(threading.get_ident(), seen["threads"])
        self.assertEqual(len(seen["threads"]), 1)
        self.assertEqual(seen["names"], {"varnholt-handlers"})
        self.assertGreaterEqual(len(seen["refused"]), 2)
        self.assertIn("stop() must not be called from the callback", seen["refused"][0])
        self.assertIn("close() must not be called from the callback", seen["refused"][1])

    def test_lifecycle_errors_are_exceptions(self):
        instance = varnholt.Instance(port=10127)
        try:
            instance.start()
            with self.assertRaises(varnholt.ArgumentError) as caught:
                instance.start()
            self.assertIn("Varnholt_Start failed (-1)", str(caught.exception))
            self.assertTrue(instance.stop(wait=True))
            # A worker that stopped by itself is not started again.
            with self.assertRaises(varnholt.ArgumentError):
                instance.start()
        finally:
            instance.close()
        instance.close()
        with self.assertRaises(varnholt.ClosedError):
            instance.discover()
        with self.assertRaises(varnholt.ClosedError):
            instance.start()

    def test_close_stops_a_running_worker_without_the_forced_end(self):
        instance = varnholt.Instance(port=10128)
        instance.start()
        began = time.monotonic()
        instance.close()
        # A stop, then Close: well under the 5 s that Close would wait for a
        # worker that was never asked to stop.
        self.assertLess(time.monotonic() - began, 4.0)
        self.assertTrue(instance.stopped)


LAB_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lab.sh")


def lab_device(*args):
    """lab.sh device ARGS... on this lab (the runner's $VARNHOLT_LAB_* and
    $VARNHOLT_DEVSIM name it)."""
    done = subprocess.run(["bash", LAB_SH, "device"] + list(args), capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("lab.sh device %s: %s" % (" ".join(args), done.stderr.decode(errors="replace")))


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class ThreadsTest(unittest.TestCase):
    def test_close_while_four_threads_ask_does_not_crash(self):
        # In a process of its own: a close that frees the instance under a
        # call ends it with a signal rather than a failure.
        program = """
import threading, time, varnholt
for round_ in range(6):
    instance = varnholt.Instance(port=10140)
    instance.start()
    def ask():
        for _ in range(5000):
            try:
                instance.discover()
            except varnholt.QueueFullError:
                time.sleep(0.001)
            except varnholt.ClosedError:
                return
    threads = [threading.Thread(target=ask) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    instance.close()
    for t in threads:
        t.join(30)
        assert not t.is_alive()
print("six rounds")
"""
        done = run([sys.executable, "-c", program], limit=120)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, b"six rounds"), done.stderr)


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class SharedInstanceTest(unittest.TestCase):
    def test_searches_at_once_on_one_instance_each_see_every_device(self):
        import asyncio
        results = []
        with varnholt.Instance(port=10143) as instance:
            # Never started: the first search starts it.
            def search():
                results.append(instance.search(quiet=1.0, timeout=30))

            threads = [threading.Thread(target=search, daemon=True) for _ in range(3)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)

        async def gathered():
            async with varnholt.AsyncInstance(port=10144) as shared:
                return await asyncio.gather(*(shared.search(quiet=1.0, timeout=30) for _ in range(3)))

        results += asyncio.run(asyncio.wait_for(gathered(), 120))
        self.assertEqual([(len(r.found), r.complete) for r in results], [(len(EXPECTED), True)] * 6)


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class AsyncTest(unittest.TestCase):
    def test_search_events_and_cancellation(self):
        import asyncio

        async def session():
            async with varnholt.AsyncInstance(port=10141) as instance:
                result = await instance.search(quiet=1.0, timeout=30)
                await instance.discover(mac="02:56:48:00:3C:01")
                macs = []
                async for event in instance.events(timeout=LIMIT):
                    macs.append(event.device.mac)
                    if len(macs) == 3:
                        break
                began = time.monotonic()
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(instance.search(quiet=0, timeout=60), 0.5)
                return result, macs, time.monotonic() - began

        result, macs, took = asyncio.run(asyncio.wait_for(session(), 90))
        self.assertTrue(result.complete)
        self.assertEqual([summary(d) for d in result.devices], [EXPECTED[i] for i in (0, 1, 2, 4, 3)])
        self.assertEqual(macs, ["02:56:48:00:3C:01"] * 3)
        self.assertLess(took, 10)


@unittest.skipUnless(IN_LAB, WHY_SKIPPED)
class BrowserTest(unittest.TestCase):
    def test_appeared_changed_and_left_as_devices_change(self):
        events, searches, timeline = [], [], []
        lock = threading.Condition()

        def note(kind):
            def record(device, *fields):
                with lock:
                    events.append((kind, device.name) + tuple(fields))
                    timeline.append((time.monotonic(), kind, device.name))
                    lock.notify_all()
            return record

        def on_search(result):
            with lock:
                searches.append(result)
                timeline.append((time.monotonic(), "searched", None))
                lock.notify_all()

        def wait_for(condition):
            with lock:
                self.assertTrue(lock.wait_for(condition, 60), (events, len(searches)))

        gauge_stopped = False
        try:
            with varnholt.Browser(interval=0.5, quiet=1.0, timeout=10, port=10142, on_search=on_search,
                                  on_appeared=note("+"), on_changed=note("~"), on_left=note("-")):
                wait_for(lambda: len(searches) >= 1)
                first = sorted(e[1] for e in events)
                lab_device("set", "Echo", "value6=9")
                lab_device("stop", "Gauge")
                gauge_stopped = True
                wait_for(lambda: ("-", "Gauge") in events)
                wait_for(lambda: any(e[0] == "~" for e in events))
                started_again = time.monotonic()
                lab_device("start", "Gauge")
                gauge_stopped = False
                # Until the end of the search after its appearance.
                wait_for(lambda: any(kind == "searched" and at > max(
                    [a for a, k, n in timeline if (k, n) == ("+", "Gauge") and a > started_again] or [1e18])
                    for at, kind, _ in timeline))
                with lock:
                    after = [t for t in timeline if t[0] > started_again]
        finally:
            if gauge_stopped:
                lab_device("start", "Gauge")
            lab_device("set", "Echo", "value6=3")
        self.assertEqual(first, sorted(e["name"] for e in EXPECTED))
        # Gauge, started again, is told at its first reply, within the pass
        # that heard it: that search ends a quiet second after the reply.
        appeared = [at for at, kind, name in after if (kind, name) == ("+", "Gauge")]
        self.assertEqual(len(appeared), 1, after)
        ended = [at for at, kind, _ in after if kind == "searched" and at > appeared[0]]
        self.assertTrue(ended, after)
        self.assertGreater(ended[0] - appeared[0], 0.5, after)
        changed = [e for e in events if e[0] == "~"]
        self.assertEqual(changed, [("~", "Echo", (varnholt.FieldChange("group_value6", 3, 9),))])
        self.assertEqual(len(events), len(EXPECTED) + 3)


TOOL = os.environ.get("VARNHOLT_DISCOVER", "")


def run(command, limit=60):
    return subprocess.run(command, capture_output=True, timeout=limit)


def python_m(*args):
    return run([sys.executable, "-m", "varnholt"] + list(args))


def untimed(json_text):
    """The JSON with the values of its times set to 0."""
    return re.sub(rb'("(?:elapsed_ms|first_report_ms)": )\d+', rb"\g<1>0", json_text)


def as_the_tool_says_it(stderr):
    return stderr.replace(b"Try 'python -m varnholt --help'.", b"Try 'varnholt-discover --help'.") \
                 .replace(b"varnholt: ", b"varnholt-discover: ")


TOOL_ONLY_OPTIONS = {"--watch", "--verbose", "--adapter", "--exclude", "--fleet", "--username", "--password-file",
                     "--cafile", "--cert", "--key"}


def untimed_csv(csv_text):
    """The CSV with its rows' first_report_ms, the last field, set to 0."""
    return re.sub(rb",\d+\r\n", b",0\r\n", csv_text)


def option_texts(help_text):
    """Each option of a help text with the lines that describe it, by name."""
    options, name = {}, None
    for line in help_text.splitlines():
        start = re.match(rb"  (?:-\w, )?(--[a-z-]+)", line)
        if start:
            name = start.group(1)
            options[name.decode()] = line
        elif name is not None and line.startswith(b" " * 20):
            options[name.decode()] += b"\n" + line
        else:
            name = None
    return options


@unittest.skipUnless(IN_LAB and TOOL, WHY_SKIPPED + ", with $VARNHOLT_DISCOVER")
class SameAsTheToolTest(unittest.TestCase):
    def assertSameOutput(self, args, transform=lambda out: out):
        ours, theirs = python_m(*args), run([TOOL] + args)
        self.assertEqual((ours.returncode, transform(ours.stdout)), (theirs.returncode, transform(theirs.stdout)))
        self.assertEqual(ours.returncode, 0, ours.stderr)
        return ours

    def test_the_table(self):
        ours = self.assertSameOutput([])
        self.assertEqual(len(ours.stdout.splitlines()), 1 + len(EXPECTED))
        self.assertIn("Pumpe S\u00fcd".encode("utf-8"), ours.stdout)

    def test_bad_arguments_and_a_port_in_use(self):
        cases = [["--port", "0"], ["--mac", "00:A0-B1:C2:D3:E4"], ["--timeout", "1e3"], ["--timeout"],
                 ["--json=yes"], ["--bogus"], ["devices"], ["--timeout", "-1"], ["--quiet", "x"],
                 ["--quiet", "86400.5"], ["--quiet"], ["--mac", "00:00:00:00:00:00"], ["--json", "--csv"]]
        for args in cases:
            with self.subTest(args=args):
                ours, theirs = python_m(*args), run([TOOL] + args)
                self.assertEqual((ours.returncode, ours.stdout), (2, b""))
                self.assertEqual((ours.returncode, as_the_tool_says_it(ours.stderr)),
                                 (theirs.returncode, theirs.stderr))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 10140))
            ours, theirs = python_m("--port", "10140"), run([TOOL, "--port", "10140"])
        self.assertEqual((ours.returncode, ours.stdout), (theirs.returncode, theirs.stdout))
        self.assertEqual(ours.returncode, 1)

    def test_nothing_but_loopback_up(self):
        # A namespace of its own inside the lab's, with only loopback: no
        # datagram can leave it.
        alone = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
        ours = run(alone + [sys.executable, "-m", "varnholt", "--json", "--quiet", "0.2"])
        theirs = run(alone + [TOOL, "--json", "--quiet", "0.2"])
        self.assertEqual((ours.returncode, ours.stdout), (1, b""))
        self.assertEqual((theirs.returncode, theirs.stdout), (1, b""))
        self.assertEqual(as_the_tool_says_it(ours.stderr), theirs.stderr)
        self.assertIn(b"no network adapter to search", theirs.stderr)

    def test_the_json_and_the_help(self):
        cases = [(["--json"], len(EXPECTED)), (["--json", "--mac", "02-56-48-00-3d-01", "--quiet", "0.5"], 1),
                 # No device has this address; the Echo device's answers are not reported.
                 (["--json", "--mac", "02:56:48:00:99:99", "--quiet", "0.5"], 0)]
        for args, count in cases:
            with self.subTest(args=args):
                ours = self.assertSameOutput(args, untimed)
                document = json.loads(ours.stdout)
                self.assertTrue(document["complete"])
                self.assertEqual([d["replies"] for d in document["devices"]], [3] * count)
        ours = self.assertSameOutput(["--csv"], untimed_csv)
        self.assertEqual(len(ours.stdout.split(b"\r\n")), 2 + len(EXPECTED))
        ours, theirs = python_m("--help"), run([TOOL, "--help"])
        ours_options, tool_options = option_texts(ours.stdout), option_texts(theirs.stdout)
        # The module searches once, with options of the tool's; it points
        # to the tool for the watch.
        self.assertEqual(set(tool_options) - set(ours_options), TOOL_ONLY_OPTIONS)
        self.assertLessEqual(set(ours_options), set(tool_options))
        self.assertIn(b"varnholt-discover", ours.stdout)
        self.assertIn(b"--watch", ours.stdout)


if __name__ == "__main__":
    unittest.main()
