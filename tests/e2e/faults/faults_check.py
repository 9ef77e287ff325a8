#!/usr/bin/env python3
"""Fault runs of the library in the lab.

Runs inside the lab's host namespace (scripts/lab.sh run ... -- faults_check.py),
drives varnholt-fault-host through its command lines, changes the network
under it and checks what the host saw and what the simulated devices logged.

  faults_check.py links --host PROGRAM
      links that lose their address or go down during discovery
  faults_check.py namespace --host PROGRAM
      a device namespace deleted while discovery runs
  faults_check.py stall --host PROGRAM [--seconds S]
      a link whose transmission stalls, so that sends would block
  faults_check.py flood --host PROGRAM --flooder PROGRAM [--seconds S]
      a responder floods the host with valid and malformed replies
  faults_check.py slow-callback --host PROGRAM
      callbacks that outlive the waits of a forced stop and of Close, one
      that acknowledges on a send that would block, two threads setting
      the callback at once
  faults_check.py unload --host UNLOAD-HOST --library LIBRARY
      the library unloaded right after Close (varnholt-unload-host)
  faults_check.py lifecycle --host PROGRAM [--cycles N] [--lanes L]
      create/start/discover/stop/close cycles (with --wrap, under a
      memory checker)

--wrap "valgrind ..." runs the host program under another program; the
check then also fails when that program reports an error (its exit status).
Exit status 0 when every check passed, 1 otherwise.
"""
import argparse
import json
import os
import queue
import shlex
import signal
import subprocess
import sys
import threading
import time

VALGRIND_STATUS = 99
SKIPPED = 77  # CTest reports the test as skipped


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from labkit import Checks, address_of, broadcast_of, lab_dir, load_links  # noqa: E402


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, timeout=20)


def link_exists(iface):
    return subprocess.run(["ip", "link", "show", "dev", iface], capture_output=True, timeout=20).returncode == 0


def all_acks():
    counts = {}
    for link in load_links(strict=False):
        for mac, n in link.acks_by_mac().items():
            counts[mac] = counts.get(mac, 0) + n
    return counts


# --- the host program -----------------------------------------------------

class Host:
    """varnholt-fault-host as a child process: commands in, JSON lines out."""

    def __init__(self, argv, checks, name="host"):
        self.checks = checks
        self.name = name
        self.err_path = os.path.join(lab_dir(), name + ".stderr")
        self.err = open(self.err_path, "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.lines = queue.Queue()
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            try:
                item = json.loads(raw)
            except ValueError:
                print("  %s: %s" % (self.name, raw.decode("utf-8", "replace").rstrip()), flush=True)
                continue
            if "event" in item:
                with self.lock:
                    self.events.append(item)
            else:
                self.lines.put(item)
        self.lines.put(None)

    def command(self, line, timeout=30):
        op = line.split()[0]
        try:
            self.process.stdin.write((line + "\n").encode())
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            self.checks.check(False, "%s: the program is gone before '%s'" % (self.name, line))
            return {}
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.checks.check(False, "%s: no answer to '%s' within %d s" % (self.name, line, timeout))
                return {}
            try:
                item = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                self.checks.check(False, "%s: the program ended during '%s'" % (self.name, line))
                return {}
            if item.get("op") == op or (op == "soak" and item.get("op") == "soak"):
                return item
            if item.get("op") == "soak_progress":
                self.checks.note("%s: %d cycles, %s" % (self.name, item["cycles"], item["resources"]))

    def found(self, since=0.0):
        with self.lock:
            return [e for e in self.events if e["event"] == "found" and e["t"] >= since]

    def of(self, kind, since=0.0):
        with self.lock:
            return [e for e in self.events if e["event"] == kind and e["t"] >= since]

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        ok = predicate()
        self.checks.check(ok, "%s: %s within %.1f s" % (self.name, what, timeout))
        return ok

    def finish(self, timeout=60):
        """Quits the program; its exit status, or None when it had to be killed."""
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"quit\n")
                self.process.stdin.flush()
                self.process.stdin.close()
            except (BrokenPipeError, OSError):
                pass
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.checks.check(False, "%s: the program did not end within %d s of quit" % (self.name, timeout))
            self.process.kill()
            self.process.wait(timeout=10)
            status = None
        self.reader.join(5)
        self.err.close()
        with open(self.err_path, "rb") as f:
            err = f.read().decode("utf-8", "replace").strip()
        if err:
            self.checks.note("%s standard error (last part):\n%s" % (self.name, err[-4000:]))
        return status


def host_argv(args):
    wrap = shlex.split(args.wrap) if args.wrap else []
    return wrap + [args.host]


def check_status(checks, args, status):
    if args.wrap:
        checks.check(status == 0, "the host under '%s' ended with %s (%d means the checker found errors)"
                     % (args.wrap.split()[0], status, VALGRIND_STATUS))
    else:
        checks.check(status == 0, "the host ended with status %s" % status)


def names_of(found):
    return [bytes.fromhex(e["name"]).decode("latin-1") for e in found]


def count_by_name(found):
    counts = {}
    for name in names_of(found):
        counts[name] = counts.get(name, 0) + 1
    return counts


def check_sound(checks, host):
    bad = [e for e in host.found() if not e.get("sound")]
    checks.check(not bad, "%d reports broke their promises (texts, groupValue6, ipText): %s" % (len(bad), bad[:3]))


def simulated_devices():
    """MAC (12 digits) -> the device as the simulators describe it."""
    devices = {}
    for link in load_links(strict=False):
        for d in link.devices:
            devices[d["mac"]] = dict(d, link=link.name)
    return devices


def check_fields(checks, host, devices):
    """Every report is exactly one of the simulated devices."""
    for e in host.found():
        d = devices.get(e["mac"].upper())
        if not checks.check(d is not None, "a report of an unknown device: %s" % e):
            continue
        want = (d["name_hex"], d["stated_ip"], d["value6"], d["value7"], d["text8_hex"], d["text9_hex"], d["value16"])
        got = (e["name"], e["ip"], e["value6"], e["value7"], e["text8"], e["text9"], e["value16"])
        checks.check(want == got, "a report of %s differs from the device: %s, expected %s" % (d["name"], got, want))


def stop_and_close(checks, host, limit_ms=1000):
    stop = host.command("stop")
    checks.check(stop.get("result") == 0, "Varnholt_Stop returned %s" % stop.get("result"))
    close = host.command("close")
    checks.check(close.get("result") == 0, "Varnholt_Close returned %s" % close.get("result"))
    checks.check(close.get("ms", 1e9) < limit_ms, "Varnholt_Close took %s ms (limit %d)" % (close.get("ms"), limit_ms))
    checks.check(len(host.of("stopped")) == 1 and all(e["is_handle"] for e in host.of("stopped")),
                 "EventWorkerStopped: %s, expected once with the handle" % host.of("stopped"))
    checks.note("Varnholt_Stop %.1f ms, Varnholt_Close %.1f ms" % (stop.get("ms", -1), close.get("ms", -1)))
    return stop, close


def open_instance(checks, host, port, callback="callback record"):
    created = host.command("create %d" % port)
    if not checks.check(created.get("result") == 0, "Varnholt_Create on port %d returned %s" % (port, created)):
        return False
    checks.check(host.command(callback).get("result") == 0, "Varnholt_SetCallback failed")
    checks.check(host.command("start").get("result") == 0, "Varnholt_Start failed")
    return True


def discover(checks, host):
    """Asks for a discovery; returns the moment before the request, since
    on a loaded machine a report can arrive before the host's answer."""
    t = time.monotonic()
    r = host.command("discover")
    checks.check(r.get("result") == 0, "Varnholt_Discovery returned %s" % r.get("result"))
    return t


def reported_since(host, since, names):
    got = set(names_of(host.found(since)))
    return all(n in got for n in names)


def check_acks(checks, host, lost_after=None):
    """Each report was acknowledged once, and nothing else was: a device's
    acknowledgements equal its reports. lost_after maps a MAC to a moment
    after which its link could no longer carry an acknowledgement; reports
    after it may lack theirs."""
    acks = all_acks()
    reports = {}
    late = {}
    for e in host.found():
        mac = e["mac"].upper()
        reports[mac] = reports.get(mac, 0) + 1
        if lost_after and mac in lost_after and e["t"] >= lost_after[mac]:
            late[mac] = late.get(mac, 0) + 1
    for mac in sorted(set(reports) | set(acks)):
        n, a, spare = reports.get(mac, 0), acks.get(mac, 0), late.get(mac, 0)
        checks.check(n - spare <= a <= n, "device %s: %d reports (%d after its link failed), %d acknowledgements"
                     % (mac, n, spare, a))


# --- scenarios ------------------------------------------------------------

def finish_and_check_reports(checks, args, host, lost_after):
    """Ends the host, then checks its events and every report's fields
    against the simulated devices, and each report's acknowledgement."""
    check_status(checks, args, host.finish())
    check_sound(checks, host)
    check_fields(checks, host, simulated_devices())
    time.sleep(0.3)
    check_acks(checks, host, lost_after)
    checks.note("reports: %s; EventSendFailed: %d" % (count_by_name(host.found()), len(host.of("send_failed"))))


def scenario_links(args, checks):
    """Two links a (first slot) and b. Order of events:
    1. everything up: every device reported;
    2. b loses its address: the request on b fails (EventSendFailed), a is
       still asked, reported and acknowledged;
    3. b's address is back: every device again;
    4. a goes down: on Linux its sends still succeed (the datagrams die at
       the link), b is reported;
    5. a is up again and then loses its address while a slow reply of b is
       under way: the request fails at a, which ends that discovery, and the
       reply that arrives on b afterwards is still reported and acknowledged."""
    la, lb = load_links(strict=False)
    a_names, b_names = ["A-1", "A-2"], ["B-1", "B-slow"]
    everyone = a_names + b_names
    host = Host(host_argv(args), checks)
    lost_after = {}
    macs = {d["name"]: mac for mac, d in simulated_devices().items()}
    if open_instance(checks, host, args.port):
        # 1.
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, everyone), 6, "every device reported with all links up")

        # 2.
        ip("addr", "del", lb.configured[0], "dev", lb.host_iface)
        checks.note("link b lost its address %s" % lb.configured[0])
        t = discover(checks, host)
        host.wait_for(lambda: host.of("send_failed", t), 3, "EventSendFailed after link b lost its address")
        failures = host.of("send_failed", t)
        failed_at = failures[0]["t"] if failures else t
        host.wait_for(lambda: reported_since(host, failed_at, a_names), 4,
                      "the devices of link a reported after the failure on link b")
        time.sleep(0.3)
        checks.check(len(host.of("send_failed", t)) == 1 and all(e["null_data"] for e in host.of("send_failed", t)),
                     "one EventSendFailed with null data for the failed discovery: %s" % host.of("send_failed", t))

        # 3.
        ip("addr", "add", lb.configured[0], "dev", lb.host_iface)
        checks.note("link b has its address again")
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, everyone), 6, "every device reported with b's address back")
        checks.check(not host.of("send_failed", t), "EventSendFailed with every address back")

        # 4.
        ip("link", "set", la.host_iface, "down")
        checks.note("link a is down")
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, b_names), 6, "the devices of link b reported with a down")
        checks.note("EventSendFailed with link a down: %d (Linux accepts sends on a link that is down)"
                    % len(host.of("send_failed", t)))
        ip("link", "set", la.host_iface, "up")
        checks.note("link a is up again")
        time.sleep(0.3)
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, everyone), 6, "every device reported with a up again")

        # 5.
        t = discover(checks, host)
        time.sleep(0.4)
        ip("addr", "del", la.configured[0], "dev", la.host_iface)
        lost = time.monotonic()
        for name in a_names:
            lost_after[macs[name]] = lost
        checks.note("link a lost its address %s" % la.configured[0])
        b_requests = len([e for e in lb.load(strict=False) if e["event"] == "request"])
        t2 = discover(checks, host)
        host.wait_for(lambda: host.of("send_failed", t2), 3, "EventSendFailed after link a lost its address")
        failures = host.of("send_failed", t2)
        failed_at = failures[0]["t"] if failures else t2
        host.wait_for(lambda: reported_since(host, failed_at, ["B-slow"]), 4,
                      "the slow reply on link b reported after the failure on link a")
        # A failed send ends the discovery: the request that failed at a
        # was the last of it, and b was not asked.
        checks.check(len([e for e in lb.load(strict=False) if e["event"] == "request"]) == b_requests,
                     "link b was asked in the discovery that failed at link a")
        # The worker still polls and still sends on b.
        ip("addr", "add", la.configured[0], "dev", la.host_iface)
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, everyone), 6, "every device reported at the end")
        time.sleep(0.2)
        stop_and_close(checks, host)
    finish_and_check_reports(checks, args, host, lost_after)


def scenario_namespace(args, checks):
    """The namespace of link b's devices is deleted while discovery runs:
    its simulator is ended, the namespace deleted, and with it the veth pair,
    so the host loses link b and its address."""
    la, lb = load_links(strict=False)
    a_names, b_names = ["A-1", "A-2"], ["B-1", "B-2"]
    macs = {d["name"]: mac for mac, d in simulated_devices().items()}
    host = Host(host_argv(args), checks)
    lost_after = {}
    if open_instance(checks, host, args.port):
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, a_names + b_names), 6, "every device reported")

        # Discovery keeps running while the namespace goes away.
        t_first = discover(checks, host)
        pid = lb.simulator_pid()
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.05)
        ip("netns", "del", lb.device_ns)
        gone_at = time.monotonic()
        for name in b_names:
            lost_after[macs[name]] = t_first
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and link_exists(lb.host_iface):
            time.sleep(0.05)
        checks.check(not link_exists(lb.host_iface), "the host side of link b is still there")
        checks.note("namespace %s deleted; %s gone after %.2f s"
                    % (lb.device_ns, lb.host_iface, time.monotonic() - gone_at))

        rounds = 3
        for k in range(rounds):
            t = discover(checks, host)
            host.wait_for(lambda: host.of("send_failed", t), 3, "EventSendFailed in discovery %d after the deletion"
                          % (k + 1))
            host.wait_for(lambda: reported_since(host, t, a_names), 4,
                          "the devices of link a reported in discovery %d after the deletion" % (k + 1))
            time.sleep(0.2)
        after = host.of("send_failed", gone_at)
        checks.check(len(after) >= rounds, "EventSendFailed %d times for %d discoveries" % (len(after), rounds))
        late_b = [e for e in host.found(gone_at + 0.5) if bytes.fromhex(e["name"]).decode() in b_names]
        checks.check(not late_b, "reports of link b's devices after its namespace was gone: %s" % late_b)
        stop_and_close(checks, host)
    finish_and_check_reports(checks, args, host, lost_after)


def stall_link(checks, host, link):
    """Makes the host's side of the link stall: a token bucket of 8 bits a
    second holds every datagram, so that sockets' send buffers fill and a
    send there would block. Skips the test where that cannot be done."""
    try:
        subprocess.run(["tc", "qdisc", "replace", "dev", link.host_iface, "root", "tbf", "rate", "8bit", "burst",
                        "1600", "limit", "100000000"], check=True, timeout=20)
    except (OSError, subprocess.CalledProcessError) as e:
        # No tc, or a kernel without the token bucket: the stall cannot be
        # made here.
        host.finish(timeout=20)
        print("skipped: the link cannot be made to stall (tc qdisc tbf: %s)" % e, flush=True)
        raise SystemExit(SKIPPED)
    checks.note("link %s stalls: tbf of 8 bit/s on %s" % (link.name, link.host_iface))


def scenario_stall(args, checks):
    """A link whose transmission stalls: a token bucket of 8 bits a second
    on the host's side holds every datagram, so the sockets' send buffers
    fill up after some hundred sends. The worker must go on taking commands
    (a send that would block counts as sent), and Stop and Close must return
    at once; a worker stuck in a send could not be ended at all."""
    if args.seconds is None:
        args.seconds = 12.0
    (la,) = load_links(strict=False)
    host = Host(host_argv(args), checks)
    if open_instance(checks, host, args.port):
        t = discover(checks, host)
        host.wait_for(lambda: host.found(t), 6, "a device reported before the stall")
        stall_link(checks, host, la)
        accepted = 0
        marks = []
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            accepted += host.command("fill").get("accepted", 0)
            marks.append((time.monotonic() - started, accepted))
            time.sleep(0.1)
        # Taken at about one a pass (120 ms); the last ones are given time.
        time.sleep(1.6)
        # A worker that takes one a pass takes about 8 a second; the send
        # buffers are full long before the last third.
        last_third = [a for (when, a) in marks if when >= args.seconds * 2 / 3]
        taken_late = last_third[-1] - last_third[0] if len(last_third) >= 2 else 0
        checks.note("discoveries taken: %d in %.0f s, %d of them in the last third"
                    % (accepted, args.seconds, taken_late))
        checks.check(accepted >= 3 * args.seconds, "the worker took only %d discoveries in %.0f s"
                     % (accepted, args.seconds))
        checks.check(taken_late >= 4 * args.seconds / 3, "the worker stopped taking commands once the link "
                     "stalled: %d taken in the last third" % taken_late)
        checks.check(not host.of("send_failed"), "EventSendFailed on a stalled link: a send that would block "
                     "counts as sent")
        stop = host.command("stop", timeout=20)
        checks.check(stop.get("result") == 0 and stop.get("ms", 1e9) < 1000, "Varnholt_Stop on a stalled link: %s"
                     % stop)
        close = host.command("close", timeout=20)
        checks.check(close.get("result") == 0 and close.get("ms", 1e9) < 1000,
                     "Varnholt_Close on a stalled link: %s" % close)
        checks.note("Varnholt_Stop %s ms, Varnholt_Close %s ms" % (stop.get("ms"), close.get("ms")))
    check_status(checks, args, host.finish(timeout=20))


def flood_report(k):
    """The report of the flooder's well-formed device k."""
    return {"name": ("Flood-%d" % k).encode().hex(), "mac": "02464c00000%d" % k, "ip": "198.18.200.%d" % (10 + k),
            "value6": 100 + k, "value7": 200 + k, "text8": ("F%d" % k).encode().hex(),
            "text9": ("flood device %d" % k).encode().hex(), "value16": 3000000000 + k}


def scenario_flood(args, checks):
    """A responder floods the host with valid and malformed replies at the
    highest rate one socket gives. While it floods, the worker must use
    little CPU, Varnholt_Stop and Varnholt_Close must return within about a
    second, and only the well-formed replies may be reported, each exactly
    as sent and each acknowledged once."""
    if args.seconds is None:
        args.seconds = 6.0
    (la,) = load_links(strict=False)
    steady = simulated_devices()
    host = Host(host_argv(args), checks)
    flood = None
    if open_instance(checks, host, args.port):
        t = discover(checks, host)
        host.wait_for(lambda: reported_since(host, t, ["Steady"]), 6, "the steady device reported before the flood")
        device_ip = next(iter(steady.values()))["ip"]
        target = "%s:%d" % (address_of(la.configured[0]), args.port)
        argv = ["ip", "netns", "exec", la.device_ns, args.flooder, "--from", "%s:10500" % device_ip,
                "--to", target, "--seconds", str(args.seconds), "--linger", "3"]
        checks.note("flooding %s for %.0f s from %s:10500" % (target, args.seconds, device_ip))
        flood_started = time.monotonic()
        flood = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.0)
        c0 = host.command("cpu")
        discover(checks, host)  # a request sent in the middle of the flood
        time.sleep(max(1.0, args.seconds - 3.0))
        c1 = host.command("cpu")
        if c0.get("worker", -1) >= 0 and c1.get("worker", -1) >= 0:
            span = c1["t"] - c0["t"]
            worker_share = (c1["worker"] - c0["worker"]) / span
            process_share = (c1["process"] - c0["process"]) / span
            checks.note("during the flood: worker thread %.3f%% of one core, whole host process %.3f%%"
                        % (100 * worker_share, 100 * process_share))
            checks.check(worker_share < 0.25, "the worker used %.0f%% of a core during the flood"
                         % (100 * worker_share))
        else:
            checks.check(False, "no CPU reading of the worker thread: %s %s" % (c0, c1))
        checks.check(flood.poll() is None, "the flood ended before Stop and Close were issued")
        stop, close = stop_and_close(checks, host)
        checks.check(stop.get("ms", 1e9) < 1000, "Varnholt_Stop took %s ms during the flood" % stop.get("ms"))
    status = host.finish()
    check_status(checks, args, status)
    summary = {}
    if flood is not None:
        try:
            out, err = flood.communicate(timeout=args.seconds + 30)
        except subprocess.TimeoutExpired:
            flood.kill()
            out, err = flood.communicate(timeout=10)
            checks.check(False, "the flooder did not end")
        checks.check(flood.returncode == 0, "the flooder ended with %s: %s" % (flood.returncode, err.decode()[-500:]))
        try:
            summary = json.loads(out.decode().strip().splitlines()[-1])
        except (ValueError, IndexError):
            checks.check(False, "no summary from the flooder: %r" % out[-300:])
        if summary:
            checks.note("flooder: %d datagrams in %.1f s (%d a second), %d well-formed, %d malformed; "
                        "%d acknowledgements back" % (summary["sent"], summary["seconds"], summary["per_second"],
                                                      summary["valid"], summary["malformed"], summary["acks"]))
            checks.check(summary["sent"] > 50000, "the flood was too thin to prove anything: %d datagrams"
                         % summary["sent"])
    check_sound(checks, host)
    during = host.found(flood_started) if flood is not None else []
    flood_reports = [e for e in during if bytes.fromhex(e["name"]).startswith(b"Flood-")]
    checks.note("reports during the flood: %d (%s)" % (len(during), count_by_name(during)))
    checks.check(len(flood_reports) >= 3, "only %d flood replies reported: the worker stopped receiving"
                 % len(flood_reports))
    wanted = [flood_report(k) for k in range(4)]
    for e in during:
        got = {k: e[k] for k in ("name", "mac", "ip", "value6", "value7", "text8", "text9", "value16")}
        got["mac"] = got["mac"].lower()
        ok = got in wanted or bytes.fromhex(e["name"]) == b"Steady"
        checks.check(ok, "a report that no well-formed reply of the flood carried: %s" % e)
    if summary:
        checks.check(summary["acks"] == len(flood_reports), "%d flood replies reported, %d acknowledgements reached "
                     "the flooder" % (len(flood_reports), summary["acks"]))


def check_after_close(checks, host, label, returned, wait_ms):
    """After a Close whose callback had slept past the waits: memory churned
    since is intact, the callback had come back (the returned-th to do so)
    and its worker thread has ended, and the churned memory is still
    intact."""
    checks.check(host.command("churn").get("intact"), "%s: memory churned after Close was overwritten" % label)
    back = host.command("wait-callback %d" % wait_ms, timeout=60)
    checks.check(back.get("returned") == returned, "%s: the sleeping callback did not return: %s" % (label, back))
    checks.check(back.get("threads") == back.get("threads_before_start"),
                 "%s: the worker thread did not end after its callback returned: %s" % (label, back))
    checks.check(host.command("churn").get("intact"), "%s: memory churned after the callback returned was "
                 "overwritten" % label)


def check_closed_after_callbacks(checks, close, label):
    """Close returned 0 with no callback of the instance running (the host
    then freed the callback's state), and never more than one at a time."""
    checks.check(close.get("result") == 0, "%s: Varnholt_Close returned %s" % (label, close.get("result")))
    checks.check(close.get("inside") == 0, "%s: Varnholt_Close returned while %s callbacks still ran"
                 % (label, close.get("inside")))
    checks.check(close.get("most_at_once") == 1, "%s: %s callbacks ran at once" % (label, close.get("most_at_once")))


def wait_for_sleeper(checks, host, since, label):
    return host.wait_for(lambda: [e for e in host.found(since) if e["sleep_ms"] > 0], 6,
                         "%s: the callback began its sleep" % label)


def scenario_slow_callback(args, checks):
    """Callbacks that outlive the waits of a forced stop (3000 ms) or of
    Close (5000 ms, then 3000 ms). The callback is noexcept and its state is
    freed as soon as Close returns (the sanitizer builds catch any later
    touch). Link b stalls, so that a send there would block.
    A: the queue is filled while the callback sleeps, and Stop forces the
       stop. After the forced stop's wait the callback acknowledges a device
       on a socket of its own whose send would block, so the library pauses
       1 ms inside the callback: the thread must not end there, and the rest
       of the callback runs. Stop returns -2 only after the callback returned;
       a new Start at once gets a new worker, and no two callbacks ever run
       at the same time.
    B: Stop is queued and Close called while the callback sleeps past Close's
       waits: Close returns 0 only once the callback has returned.
    C: two host threads set the callback at the same time, in rounds, while
       the worker carries out discoveries; then one callback again, a report,
       and Stop and Close return at once.
    The worker raises nothing and acknowledges nothing after a callback that
    outlived the waits; every other report is acknowledged once."""
    la, lb = load_links(strict=False)
    host = Host(host_argv(args), checks)
    stall_link(checks, host, lb)
    stalled = broadcast_of(lb.configured[0])
    base = host.command("resources").get("resources", {})
    slow = args.slow_scale

    # A.
    if open_instance(checks, host, args.port, "callback ack-blocked %d %s" % (int(4500 * slow), stalled)):
        t = time.monotonic()  # before: the report may come before the answer
        discover(checks, host)
        wait_for_sleeper(checks, host, t, "A")
        fill = host.command("fill")
        checks.check(fill.get("accepted") == 10 and fill.get("result") == -2,
                     "A: the queue took %s commands, then %s (expected 10, then -2)"
                     % (fill.get("accepted"), fill.get("result")))
        stop = host.command("stop", timeout=60)
        checks.check(stop.get("result") == -2, "A: Varnholt_Stop with a full queue returned %s, expected -2"
                     % stop.get("result"))
        checks.check(stop.get("ms", 0) >= 2500, "A: the forced stop took %s ms, less than its wait" % stop.get("ms"))
        acks = host.of("ack_in_callback")
        checks.check(len(acks) == 1 and acks[0]["blocked"] and acks[0]["result"] == 0,
                     "A: the acknowledgement inside the callback, on a send that would block: %s" % acks)
        returns = host.of("callback_returns")
        checks.check(len(returns) == 1 and returns[0]["t"] <= stop.get("t", 0),
                     "A: Varnholt_Stop returned before the callback did: %s, stop %s" % (returns, stop))
        running = host.command("callbacks")
        checks.check(running.get("inside") == 0, "A: callbacks running after the forced stop: %s" % running)
        restarted_at = time.monotonic()
        restarted = host.command("start")
        checks.check(restarted.get("result") == 0, "A: Varnholt_Start after the forced stop returned %s"
                     % restarted.get("result"))
        # The new worker carries out the queued discoveries itself.
        host.wait_for(lambda: host.found(restarted_at), 6, "A: the new worker reported a device")
        time.sleep(1.5)  # a command a pass: room for the stop
        stop2 = host.command("stop")
        checks.check(stop2.get("result") == 0, "A: Varnholt_Stop of the new worker returned %s" % stop2.get("result"))
        close = host.command("close", timeout=30)
        check_closed_after_callbacks(checks, close, "A")
        checks.check(close.get("ms", 1e9) < 1000, "A: Varnholt_Close of the stopped worker took %s ms" % close.get("ms"))
        checks.check(len(host.of("stopped", restarted_at)) == 1, "A: the new worker's EventWorkerStopped: %s"
                     % host.of("stopped"))
        check_after_close(checks, host, "A", 1, 5000)
        checks.note("A: Stop %.0f ms (forced, -2), the acknowledgement inside the callback %.1f ms, Close %.0f ms"
                    % (stop.get("ms", -1), acks[0]["ms"] if acks else -1, close.get("ms", -1)))

    # B.
    if open_instance(checks, host, args.port + 1, "callback sleep %d" % int(9500 * slow)):
        t = time.monotonic()  # before: the report may come before the answer
        discover(checks, host)
        wait_for_sleeper(checks, host, t, "B")
        stop = host.command("stop")
        checks.check(stop.get("result") == 0 and stop.get("ms", 1e9) < 1000, "B: Varnholt_Stop: %s" % stop)
        close = host.command("close", timeout=60)
        check_closed_after_callbacks(checks, close, "B")
        checks.check(close.get("ms", 0) >= 7500, "B: Varnholt_Close took %s ms, less than its waits" % close.get("ms"))
        returns = host.of("callback_returns", t)
        checks.check(len(returns) == 1 and returns[0]["t"] <= close.get("t", 0),
                     "B: Varnholt_Close returned before the callback did: %s, close %s" % (returns, close))
        checks.check(not host.of("stopped", t), "B: a forced worker raised EventWorkerStopped")
        check_after_close(checks, host, "B", 2, 5000)
        checks.note("B: Stop %.0f ms, Close %.0f ms" % (stop.get("ms", -1), close.get("ms", -1)))

    # C.
    if open_instance(checks, host, args.port + 2):
        for _ in range(4):
            discover(checks, host)
        race = host.command("race-callback 40 20000", timeout=120)
        checks.check(race.get("result") == 0, "C: the callback race did not run: %s" % race)
        checks.check(host.command("callback record").get("result") == 0, "C: Varnholt_SetCallback failed")
        t = time.monotonic()  # before: the report may come before the answer
        discover(checks, host)
        host.wait_for(lambda: host.found(t), 6, "C: a report after the race (the worker still delivers)")
        stop = host.command("stop", timeout=30)
        checks.check(stop.get("result") == 0, "C: Varnholt_Stop returned %s" % stop.get("result"))
        close = host.command("close", timeout=30)
        check_closed_after_callbacks(checks, close, "C")
        checks.check(close.get("ms", 1e9) < 1000, "C: Varnholt_Close after the race took %s ms" % close.get("ms"))
        checks.note("C: 40 rounds of two threads setting the callback in %.0f ms; Close %.0f ms"
                    % (race.get("ms", -1), close.get("ms", -1)))

    end = host.command("resources").get("resources", {})
    checks.check(end.get("descriptors") == base.get("descriptors"),
                 "descriptors: %s at the start, %s at the end" % (base.get("descriptors"), end.get("descriptors")))
    checks.check(end.get("threads") == base.get("threads"),
                 "threads: %s at the start, %s at the end" % (base.get("threads"), end.get("threads")))
    check_status(checks, args, host.finish())
    returns = host.of("callback_returns")
    checks.check(len(returns) == 2 and all(e["report_intact"] for e in returns),
                 "the reports were not intact when the sleeping callbacks returned: %s" % returns)
    check_sound(checks, host)
    time.sleep(0.5)
    acks = sum(all_acks().values())
    found = len(host.found())
    checks.check(acks == found - 2, "%d reports, %d acknowledgements at the devices (expected all but the 2 whose "
                 "callback outlived the waits)" % (found, acks))


def scenario_unload(args, checks):
    """The library loaded at run time (varnholt-unload-host) and unloaded at
    once after Close, in two rounds: a forced stop while the callback sleeps
    past its wait, and a Close while the callback sleeps past Close's waits.
    Stop and Close return only after the callback has returned, so the
    unload crashes nothing, and the library leaves the address space."""
    sleep_ms = int(4500 * args.slow_scale)
    argv = host_argv(args) + [args.library, str(args.port), str(sleep_ms)]
    err_path = os.path.join(lab_dir(), "unload.stderr")
    with open(err_path, "wb") as err:
        try:
            run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=err, timeout=90)
            out, status = run.stdout, run.returncode
        except subprocess.TimeoutExpired as e:
            out, status = e.stdout or b"", None
            checks.check(False, "the unload host did not end within 90 s")
    with open(err_path, "rb") as f:
        err_text = f.read().decode("utf-8", "replace").strip()
    if err_text:
        checks.note("unload host standard error (last part):\n%s" % err_text[-4000:])
    checks.check(status == 0, "the unload host ended with %s (negative: killed by that signal)" % status)
    rounds = {}
    for line in out.decode("utf-8", "replace").splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        rounds[item.get("mode")] = item
    for mode in ("stop", "close"):
        r = rounds.get(mode)
        if not checks.check(r is not None and r.get("create") == 0, "%s round: no result: %s" % (mode, r)):
            continue
        checks.check(r["reported"], "%s round: no report reached the callback" % mode)
        checks.check(r["close"] == 0 and r["returned_at_close"] == 1,
                     "%s round: Varnholt_Close returned %d with %d sleeping callbacks returned"
                     % (mode, r["close"], r["returned_at_close"]))
        checks.check(r["dlclose"] == 0 and r["unmapped"], "%s round: the library was not unloaded: %s" % (mode, r))
        checks.note("%s round: Stop %.0f ms (%d), Close %.0f ms, unloaded %s"
                    % (mode, r["stop_ms"], r["stop"], r["close_ms"], r["unmapped"]))
    if "stop" in rounds and rounds["stop"].get("create") == 0:
        r = rounds["stop"]
        checks.check(r["stop"] == -2 and r["stop_ms"] >= 2500, "stop round: the forced stop: %s" % r)
    if "close" in rounds and rounds["close"].get("create") == 0:
        r = rounds["close"]
        checks.check(r["close_ms"] >= 7500, "close round: Varnholt_Close took %.0f ms, less than its waits"
                     % r["close_ms"])


def scenario_lifecycle(args, checks):
    """Cycles of create, start, discover (until a report), stop and close;
    the host measures descriptors, threads and memory around them."""
    host = Host(host_argv(args), checks)
    limit = int(args.report_limit_ms)
    seconds = int(args.seconds) if args.seconds else 0
    budget = seconds + 300 if seconds else args.cycles * 20 + 120
    result = host.command("soak %d %d %d %d %d" % (args.cycles, args.lanes, args.port, limit, seconds), timeout=budget)
    status = host.finish()
    check_status(checks, args, status)
    if not checks.check(bool(result), "no result from the soak"):
        return
    checks.note("%d cycles over %d lanes in %.1f s, %d reports, slowest Close %.1f ms"
                % (result["cycles"], result["lanes"], result["seconds"], result["reports"], result["slowest_close_ms"]))
    checks.note("resources after the warm-up: %s; at the end: %s" % (result["start"], result["end"]))
    checks.check(result["failures"] == 0, "%d failed calls or events; the first: %s"
                 % (result["failures"], result["first_failure"]))
    checks.check(result["cycles_without_report"] == 0, "%d cycles without a report" % result["cycles_without_report"])
    checks.check(result["descriptors_back"], "open descriptors did not return to their level")
    checks.check(result["threads_back"], "threads did not return to their level")
    checks.note("resources after the second slice: %s" % result["early"])
    if not args.wrap:
        # Under a memory checker the allocator is the checker's own.
        checks.check(result["heap_back"], "heap in use did not return to its level")
        checks.check(result["rss_back"], "resident memory did not return to its level")
    time.sleep(0.5)
    acks = sum(all_acks().values())
    checks.check(acks == result["reports"], "%d reports, %d acknowledgements at the devices" % (result["reports"], acks))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=["links", "namespace", "stall", "flood", "slow-callback", "unload",
                                             "lifecycle"])
    parser.add_argument("--host", required=True, help="varnholt-fault-host (unload: varnholt-unload-host)")
    parser.add_argument("--library", help="unload: the shared library that the unload host loads")
    parser.add_argument("--flooder", help="varnholt-flooder (flood)")
    parser.add_argument("--wrap", help="run the host under this command line (e.g. valgrind and its options)")
    parser.add_argument("--port", type=int, default=10131, help="the instance's local port")
    parser.add_argument("--seconds", type=float, help="flood: how long the flood lasts (default 6); stall: how "
                        "long discoveries are asked for on the stalled link (default 12); lifecycle: as many cycles "
                        "as fit in this time, at most --cycles")
    parser.add_argument("--cycles", type=int, default=20, help="lifecycle: cycles")
    parser.add_argument("--lanes", type=int, default=2, help="lifecycle: instances at the same time")
    parser.add_argument("--report-limit-ms", type=int, default=3000, help="lifecycle: wait for a report")
    parser.add_argument("--slow-scale", type=float, default=1.0,
                        help="slow-callback, unload: stretch the callbacks' sleeps")
    args = parser.parse_args()
    checks = Checks()
    started = time.monotonic()
    {"links": scenario_links, "namespace": scenario_namespace, "stall": scenario_stall, "flood": scenario_flood,
     "slow-callback": scenario_slow_callback, "unload": scenario_unload,
     "lifecycle": scenario_lifecycle}[args.scenario](args, checks)
    print("%s: %d checks passed, %d failed, %.1f s" % (args.scenario, checks.passed, checks.failed,
                                                       time.monotonic() - started), flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
