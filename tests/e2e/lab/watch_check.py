"""The watch of varnholt-discover in the lab: lab_check.py watch --tool PROGRAM [--wine]

Runs in the lab of watch.conf and changes the lab under the watching tool:
  1. every device appears with its exact fields in the first search;
  2. link a's simulator starts again with one device changed and one gone:
     the change comes with each changed field's old and new value, and the
     device that is gone leaves after two searches without it, not one;
  3. the device comes back and appears again;
  4. the host namespace drops the requests (nftables), so that sends fail:
     the tool says so once, opens the network again, counts no misses, and
     says when the requests go out again;
  5. link b is removed: the tool names the adapter that went and opens the
     network again, and link b's device leaves;
  6. a link is added while another socket holds the tool's port on its
     address: the tool names the new adapter, says that it cannot open the
     network, keeps trying without exiting, and once the port is free the
     device behind the new link appears;
  7. SIGINT ends the tool with status 0.
Every line that the tool writes, on standard output and on standard error,
must be one of those expected, and nothing else may come.

Under Wine, with the table form: 1 and 2, the link added (without a
holder), 4, and link b removed last. Wine keeps listing an interface that
was removed, without an address, and the library binds a socket on the
wildcard address for it, which collides under Linux's rules with the
sockets on the other links: every creation after that fails, and the tool
says so and keeps trying.
"""
import calendar
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import lab_check
from labkit import lab_dir, load_lab, load_links, read_log

INTERVAL = 1.0
TOOL_ARGS = ["--watch", "1", "--quiet", "0.5", "--timeout", "10"]
PORT = 10001
FIELDS = ["name", "mac", "ip", "value6", "value7", "text8", "text9", "value16"]
NUMBERS = ("value6", "value7", "value16")
NEW_HOST = "198.18.42.1"
NEW_DEVICE = "name=Newcomer mac=02:56:48:00:2a:01 ip=198.18.42.11 value6=4 text8=N-1"
NFT_TABLE = "varnholt_watch"
PROGRAM = "varnholt-discover: "
SEND_FAILED = "a discovery request could not be sent (was an adapter removed?): opening the network again"
SENDS_AGAIN = "the discovery requests go out again"
RETRY = "; trying again every 1 s"
# How far a line's time may be from when the check read it, in seconds.
TIME_BOUND = 30


# --- the devices, as the tool is to show them -----------------------------

def shown(d):
    """A simulated device (its simulator's start record) as the tool shows it."""
    r = lab_check.expected_report(d)
    return {"name": lab_check.decoded(r["name"]), "mac": lab_check.mac_colons(r["mac"]), "ip": r["ip"],
            "value6": r["value6"], "value7": r["value7"], "text8": lab_check.decoded(r["text8"]),
            "text9": lab_check.decoded(r["text9"]), "value16": r["value16"]}


def changed_fields(before, now):
    return [f for f in FIELDS if f != "mac" and before[f] != now[f]]


def terminal(text):
    """A text as a terminal line shows it (docs/device-data.md)."""
    out = []
    for c in text:
        n = ord(c)
        if n < 0x20 or n == 0x7F or 0x80 <= n <= 0x9F:
            out.append("\\x%02X" % n)
        elif n in (0x061C, 0x200E, 0x200F) or 0x202A <= n <= 0x202E or 0x2066 <= n <= 0x2069:
            out.append("\\u{%04X}" % n)
        else:
            out.append("\\" + c if c in "\\\"" else c)
    return "".join(out)


def quoted(text):
    return '"' + terminal(text) + '"'


def table_value(field, value):
    if field in NUMBERS:
        return str(value)
    return value if field == "ip" else quoted(value)


def table_line(kind, now, before=None):
    """The line of the table form, built here as the help describes it."""
    head = "%s %s %s %s" % ({"appeared": "+", "changed": "~", "left": "-"}[kind], now["mac"], now["ip"],
                            quoted(now["name"]))
    if kind == "appeared":
        return head + "".join(" %s=%s" % (f, table_value(f, now[f])) for f in FIELDS[3:])
    if kind == "changed":
        return head + " " + ", ".join("%s %s -> %s" % (f, table_value(f, before[f]), table_value(f, now[f]))
                                      for f in changed_fields(before, now))
    return head + " no answer to 2 searches in a row"


def json_event(kind, now, before=None):
    """The JSON line's object as key-value pairs, so that the order counts."""
    pairs = [["event", kind]] + [[f, now[f]] for f in FIELDS]
    if kind == "changed":
        pairs.append(["changed", [[f, [["old", before[f]], ["new", now[f]]]] for f in changed_fields(before, now)]])
    return pairs


# --- the tool's output, read as it grows ----------------------------------

class Stream:
    """A file that the tool writes, read line by line as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = []  # (time first seen, text)

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        *complete, self.partial = (self.partial + data).split(b"\n")
        now = time.time()
        # A Windows program's text output ends its lines with CR LF.
        self.lines += [(now, c.decode("utf-8", "replace").rstrip("\r")) for c in complete]


def descendants(pid):
    """The processes below pid, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


class Watch:
    """The tool watching, with what it wrote so far and how much of that the
    checks have taken."""

    def __init__(self, args, checks):
        self.args = args
        self.checks = checks
        self.json = not args.wine
        self.process, out_path, err_path = lab_check.start_tool(
            args, TOOL_ARGS + (["--json"] if self.json else []), checks, "watch")
        self.out = Stream(out_path)
        self.err = Stream(err_path)
        self.events_taken = 0
        self.messages_taken = 0
        self.limit = 60.0 if args.wine else 15.0

    def poll(self):
        self.out.poll()
        self.err.poll()

    def running(self):
        return self.process.poll() is None

    def event_key(self, text, seen_at):
        """The line without its time, once the time is checked: the local
        time that begins a table line, the JSON's "time" in RFC 3339 UTC,
        each within the bound of when the line was read (the clock's
        seconds, generous for a busy machine)."""
        if not self.json:
            m = re.match(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)$", text)
            if not m:
                return "no time: " + text
            at = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
            self.checks.check(abs(seen_at - at) < TIME_BOUND, "line %r: its time is %.0f s from when it came"
                              % (text, seen_at - at))
            return m.group(2)
        try:
            pairs = json.loads(text, object_pairs_hook=lambda pairs: [list(p) for p in pairs])
        except ValueError:
            return "not JSON: " + text
        if not (pairs and pairs[0][0] == "time" and isinstance(pairs[0][1], str)
                and re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", pairs[0][1])):
            return "no RFC 3339 time first: " + text
        at = calendar.timegm(time.strptime(pairs[0][1][:19], "%Y-%m-%dT%H:%M:%S"))
        self.checks.check(abs(seen_at - at) < TIME_BOUND, "line %r: its time is %.0f s from when it came"
                          % (text, seen_at - at))
        return json.dumps(pairs[1:])

    def want(self, kind, now, before=None):
        return json.dumps(json_event(kind, now, before)) if self.json else table_line(kind, now, before)

    def _take(self, stream, taken, wanted, what, limit, optional=()):
        """Waits until every wanted line (keys, each matched once) is among the
        lines after `taken`, then checks that there are no others but
        optional ones; returns the number of lines taken and the time at
        which each wanted one came."""
        deadline = time.time() + (self.limit if limit is None else limit)
        while True:
            self.poll()
            new = [(t, self.event_key(x, t) if stream is self.out else x) for t, x in stream.lines[taken:]]
            times, rest = match(wanted, new)
            if None not in times or time.time() > deadline or not self.running():
                break
            time.sleep(0.1)
        rest = [(t, x) for t, x in rest if not any(re.match(o, x) for o in optional)]
        for w, t in zip(wanted, times):
            self.checks.check(t is not None, "%s: %s did not come" % (what, w))
        for t, x in rest:
            self.checks.check(False, "%s: unexpected line %s" % (what, x))
        return taken + len(new), times

    def events(self, wanted, what, limit=None):
        self.events_taken, times = self._take(self.out, self.events_taken, wanted, what, limit)
        return times

    def messages(self, patterns, what, limit=None, optional=()):
        """patterns: regular expressions that whole lines of standard error
        match; optional: lines that may come too."""
        self.messages_taken, times = self._take(self.err, self.messages_taken, patterns, what, limit, optional)
        return times

    def program_pid(self):
        if not self.args.wine:
            return self.process.pid
        for pid in descendants(self.process.pid):
            if "varnholt-discover.exe" in command_line(pid):
                return pid
        return None

    def interrupt(self):
        """SIGINT; the exit status, None when it had to be killed."""
        if not self.checks.check(self.running(), "the tool ended before SIGINT, with status %s"
                                 % self.process.returncode):
            return self.process.returncode
        pid = self.program_pid()
        if not self.checks.check(pid is not None, "the Windows program's process was not found"):
            return None  # the caller kills what it started
        os.kill(pid, signal.SIGINT)
        try:
            return self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.checks.check(False, "the tool did not end within 20 s of SIGINT")
            self.process.kill()
            self.process.wait()
            return None


def match(wanted, new):
    """Pairs each wanted line (a text, or for messages a pattern) with one
    new line: (the time of each, None when missing; the new lines left)."""
    rest = list(new)
    times = []
    for w in wanted:
        i = next((k for k, (_, x) in enumerate(rest) if x == w or (w.startswith("^") and re.match(w, x))), None)
        times.append(None if i is None else rest.pop(i)[0])
    return times, rest


def message(text):
    return "^" + re.escape(PROGRAM + text) + "$"


# --- changes of the lab ---------------------------------------------------

def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_ready(path, what, checks, limit=10.0):
    deadline = time.time() + limit
    while time.time() < deadline and not os.path.exists(path):
        time.sleep(0.05)
    return checks.check(os.path.exists(path), "%s did not start" % what)


class Simulators:
    """The simulators that the check starts, each stopped by its process id."""

    def __init__(self, checks):
        self.checks = checks
        self.started = []
        self.runs = 0

    def start(self, namespace, descriptions, what):
        """A simulator in namespace for the given device descriptions; the
        devices of its start record, by name."""
        self.runs += 1
        base = os.path.join(lab_dir(), "watch-sim-%d" % self.runs)
        with open(base + ".devices", "w") as f:
            f.write("\n".join(descriptions) + "\n")
        command = ["ip", "netns", "exec", namespace, load_lab()["devsim"], "--file", base + ".devices",
                   "--log", base + ".jsonl", "--ready-file", base + ".ready", "--duration", "600",
                   "--answer", "first"]
        with open(base + ".out", "wb") as out:
            self.started.append(subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                                 stdin=subprocess.DEVNULL))
        if not wait_ready(base + ".ready", what, self.checks):
            return {}
        starts = [e for e in read_log(base + ".jsonl", strict=False) if e["event"] == "start"]
        return {d["name"]: shown(d) for d in (starts[0]["devices"] if starts else [])}

    def stop(self, pid):
        """Ends one simulator (the lab's, or one of ours) and waits for it."""
        for p in self.started:
            if p.pid == pid:
                p.terminate()
                p.wait(5)
                return
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 5
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        self.checks.check(not alive(pid), "simulator %d did not stop" % pid)

    def stop_all(self):
        for p in self.started:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def run(*command):
    subprocess.run(list(command), check=True, timeout=30)


def drop_requests(on):
    """Drops the discovery requests in this namespace's output, so that
    every send fails (with EPERM), or ends that."""
    if on:
        run("nft", "add", "table", "ip", NFT_TABLE)
        run("nft", "add", "chain", "ip", NFT_TABLE, "out", "{ type filter hook output priority 0; }")
        run("nft", "add", "rule", "ip", NFT_TABLE, "out", "udp", "dport", "10000", "drop")
    else:
        subprocess.run(["nft", "delete", "table", "ip", NFT_TABLE], timeout=30, stderr=subprocess.DEVNULL)


def add_link(lab, number):
    """A link from this (the host) namespace to a new namespace of devices,
    named as the lab names its own links, so that its teardown removes it."""
    host_if = "%sh%d" % (lab["name"], number)
    ns = "%sd%d" % (lab["name"], number)
    run("ip", "netns", "add", ns)
    run("ip", "netns", "exec", ns, "sh", "-c",
        "for f in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 >$f; done")
    run("ip", "link", "add", host_if, "type", "veth", "peer", "name", ns, "netns", ns)
    run("ip", "addr", "add", NEW_HOST + "/24", "dev", host_if)
    run("ip", "-n", ns, "addr", "add", "198.18.42.11/32", "dev", ns)
    run("ip", "-n", ns, "link", "set", "lo", "up")
    run("ip", "-n", ns, "link", "set", ns, "up")
    run("ip", "link", "set", host_if, "up")
    run("ip", "-n", ns, "route", "add", "default", "dev", ns)
    return host_if, ns


def in_lab_namespace(lab):
    out = subprocess.run(["ip", "netns", "identify"], capture_output=True, text=True, timeout=10).stdout.split()
    return out == [lab["host_ns"]]


# --- the scenario ---------------------------------------------------------

def scenario(args, checks):
    """Returns 77 when it cannot run here, else None."""
    lab = load_lab()
    if shutil.which("nft") is None:
        print("skipped: nft (nftables) is not installed; scripts/install-deps.sh installs it", flush=True)
        return 77
    if not in_lab_namespace(lab):
        checks.check(False, "not inside the lab's host namespace %s: no rule or link is changed" % lab["host_ns"])
        return None
    links = load_links()
    start = {d["name"]: shown(d) for link in links for d in link.devices}
    sims = Simulators(checks)
    watch = Watch(args, checks)
    try:
        watched(args, checks, lab, links, start, sims, watch)
    finally:
        if watch.running():
            watch.process.kill()
            watch.process.wait()
        sims.stop_all()
        drop_requests(False)
    return None


def watched(args, checks, lab, links, start, sims, watch):
    a_ns = lab["links"][0]["device_ns"]
    b_if = lab["links"][1]["host_iface"]
    pump, valve, gate = start["Pump"], start["Valve"], start["Gate"]

    watch.events([watch.want("appeared", d) for d in (pump, valve, gate)], "the first search")

    # Link a again: Pump with another stated address, value and text, and
    # no Valve.
    changed_pump = 'name=Pump mac=02:56:48:00:28:01 ip=198.18.40.11 stated-ip=198.18.40.99 value6=5 value7=2 ' \
                   'text8=P-1 text9="Hall B" value16=100'
    valve_line = "name=Valve mac=02:56:48:00:28:02 ip=198.18.40.12 value6=2"
    stopped_at = time.time()
    sims.stop(links[0].simulator_pid())
    now = sims.start(a_ns, [changed_pump], "link a's simulator")
    pump2 = now.get("Pump", pump)
    checks.check(changed_fields(pump, pump2) == ["ip", "value6", "text9"], "Pump did not change as planned")
    _, left_at = watch.events([watch.want("changed", pump2, pump), watch.want("left", valve)],
                              "a device changed, another one stopped")
    # Two missed searches start at least one interval apart, both after the
    # stop (a search while the simulator was down may be the first).
    if left_at is not None:
        checks.check(left_at - stopped_at >= 0.9 * INTERVAL, "Valve left %.2f s after it stopped: before its "
                     "second missed search" % (left_at - stopped_at))

    if not args.wine:
        sims.stop(sims.started[-1].pid)
        now = sims.start(a_ns, [changed_pump, valve_line], "link a's simulator")
        watch.events([watch.want("appeared", now.get("Valve", valve))], "a device came back")
    else:
        newcomer = link_added(args, checks, lab, sims, watch)

    # Every send fails for a while: the watch goes on without counting misses.
    drop_requests(True)
    watch.messages([message(SEND_FAILED)], "requests dropped")
    time.sleep(2.5 * INTERVAL)  # searches that would make every device leave if they counted
    drop_requests(False)
    watch.messages([message(SENDS_AGAIN)], "requests sent again")
    watch.events([], "while requests failed", limit=0)

    # A search may send just after the link went and before the tool saw the
    # list change: that send fails.
    raced = [message(SEND_FAILED), message(SENDS_AGAIN)]
    run("ip", "link", "del", b_if)
    if not args.wine:
        watch.messages([message("the network adapters changed (removed %s 198.18.41.1): opening the network "
                                "again" % b_if)], "link b removed", optional=raced)
        watch.events([watch.want("left", gate)], "link b removed")
        link_added(args, checks, lab, sims, watch)
    else:
        watch.messages([r"^" + re.escape(PROGRAM + "the network adapters changed (") + r".*removed " +
                        re.escape(b_if + " 198.18.41.1") + r"\b.*\): opening the network again$",
                        r"^" + re.escape(PROGRAM + "cannot open the network on local UDP port %d: " % PORT) +
                        r".*" + re.escape(RETRY) + "$"], "link b removed", optional=raced)
        time.sleep(2.5 * INTERVAL)
        checks.check(watch.running(), "the tool ended while it could not open the network")
        watch.events([], "while the network could not be opened", limit=0)
        checks.note("found after the link was added: %s" % newcomer.get("name"))

    status = watch.interrupt()
    checks.check(status == 0, "exit status %s after SIGINT, expected 0" % status)
    watch.events([], "at the end", limit=0)
    watch.messages([], "at the end", limit=0)
    checks.note("%d lines of output, %d of standard error" % (len(watch.out.lines), len(watch.err.lines)))
    # The lines themselves, for the docs' examples.
    for _, line in watch.out.lines[:6]:
        checks.note("output: " + line)


def link_added(args, checks, lab, sims, watch):
    """A third link with a device. Natively another socket holds the tool's
    port on the new address first (bound before the address exists), so the
    new instance cannot be made until it lets go."""
    holder = None
    if not args.wine:
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_FREEBIND", 15), 1)
        holder.bind((NEW_HOST, PORT))
    try:
        host_if, ns = add_link(lab, len(lab["links"]))
        newcomer = sims.start(ns, [NEW_DEVICE], "the new link's simulator").get("Newcomer", {})
        added = message("the network adapters changed (added %s %s): opening the network again" % (host_if, NEW_HOST))
        if holder is None:
            watch.messages([added], "a link added")
        else:
            with open("/proc/self/comm") as comm:
                name = comm.read().strip()
            watch.messages([added, message("cannot open the network on local UDP port %d: the port is taken by "
                                           "process %d (%s) (choose another with --port)%s"
                                           % (PORT, os.getpid(), name, RETRY))],
                           "a link added, its port held")
            time.sleep(2.5 * INTERVAL)  # tries that fail, said once
            checks.check(watch.running(), "the tool ended while it could not open the network")
            holder.close()
            holder = None
            watch.messages([message("the network is open again")], "the port let go")
    finally:
        if holder is not None:
            holder.close()
    if newcomer:
        watch.events([watch.want("appeared", newcomer)], "the new link's device")
    return newcomer
