#!/usr/bin/env python3
"""End-to-end checks of discovery in the lab.

Runs inside the lab's host namespace (scripts/lab.sh run ... -- lab_check.py),
reads the lab's description and the simulators' JSON-lines logs from
$VARNHOLT_LAB_DIR, and watches the loopback interface while the program
under test runs.

  lab_check.py selftest
      a scripted sender of its own (no library): the simulators answer, log
      and refuse as configured
  lab_check.py discover --tool PROGRAM [--wine] [--port N] [--timeout S]
      varnholt-discover finds every well-formed device once, with its exact
      fields, and acknowledges each reply as the protocol says
  lab_check.py bymac --tool PROGRAM --mac MAC [--wine] [--port N] [--timeout S]
      discovery of one MAC address: 13-byte requests, only that device
      reported and acknowledged
  lab_check.py scale --tool PROGRAM [--wine]
      many devices, each answering every copy, and the tool with its
      defaults: every device with its three replies, every reply
      acknowledged, no datagram dropped at a full receive queue, and the
      search ending by itself within the pacing's bound
  lab_check.py silent --tool PROGRAM [--wine]
      devices that never answer: the search ends one quiet period after the
      request
  lab_check.py limit --tool PROGRAM [--wine]
      more adapters than an instance serves: exit status 1 and a message
      that names their number and the limit
  lab_check.py causes --tool PROGRAM [--python-library LIBRARY]
      a creation that fails names its cause: with 19 adapters, a limit of 12
      open files; a port that another process holds; then one adapter with
      53 addresses, whose entries take the room of a 21st adapter; the same
      messages from python -m varnholt over LIBRARY
  lab_check.py adapters --tool PROGRAM [--wine]
      --exclude of one link's adapter leaves out the devices that state an
      address on its subnet (a device on no adapter's subnet stays), and
      --adapter of the other keeps only those on its subnets; an unknown
      adapter name is exit status 2 with a message
  lab_check.py watch --tool PROGRAM [--wine]
      the tool's --watch while devices change, stop and start and links go
      and come (watch_check.py)
  lab_check.py flood --tool PROGRAM [--count N] [--timeout S]
      a burst of junk datagrams from another port fills the receive queue
      of the tool's socket on the first link: the queue holds between one
      whole search of 300 devices per link (900 replies) and what its worker
      drains within the tool's longest default search (995 at one per
      pass), and a search cut by --timeout while it drains says so, with
      "complete": false; without --timeout the search waits for the queue
      to drain and ends complete (a measurement of the drain time)
  lab_check.py end --tool PROGRAM
      the end of a search with datagrams that are not replies in view, a
      table of cases: a trickle of junk faster than the worker takes it
      (the search still ends quiet well before --timeout, complete, and
      names the datagrams that came after its quiet period), a burst (cut
      by --timeout, not complete) and another process's socket on loopback
      bound to the tool's port, never read (not the tool's: complete); then
      a watch in a trickle, whose device stops: it is reported gone
  lab_check.py flood-watch --tool PROGRAM [--count N]
      the same burst during --watch 1 --timeout 2: the searches cut short
      while the queue drains count no miss, so the device found before the
      burst is never reported as gone
  lab_check.py queue [--count N]
      a measurement, not a test: how many waiting datagrams of a reply's
      size one socket holds with the default receive queue, with 212992
      bytes asked for (what Linux grants the library's request under its
      default net.core.rmem_max) and with the library's 400000 bytes; the
      sender runs in the first link's device namespace

Without --timeout the tool runs with its own defaults, and its search must
end by itself (quiet, "complete": true) within --within seconds.

Exit status 0 when every check passed, 1 otherwise.
"""
import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

DEVICE_PORT = 10000
LIMIT = 150  # the largest datagram a receiver takes whole
PASS = 0.120  # the worker takes one datagram per socket about this often
QUIET = 1.0  # the tool's default quiet period where it cannot see the queues (Windows, Wine)
MAX_ADAPTERS = 20
QUEUE_ASKED = 400000   # the library's receive buffer request on Linux
FULL_SEARCH = 900      # replies of 300 devices on one link, answering every copy
DRAINED_IN_120S = 995  # datagrams the worker takes in 120 s, one per 120.5 ms pass


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from labkit import TRICKLE, Checks, address_of, ipv4_text, lab_dir, load_lab, load_links, read_log  # noqa: E402


def mac_key(text):
    return text.replace(":", "").replace("-", "").upper()


def mac_colons(key):
    return ":".join(key[i:i + 2] for i in range(0, 12, 2))


def endpoint(d):
    return "%s:%d" % (d["ip"], d["port"])


# --- what a device states -------------------------------------------------

def expected_report(d):
    """The report a receiver makes of a well-formed reply of device d."""
    fields = d["fields"]
    name = bytes.fromhex(d["name_hex"]) if "name" in fields else b""
    r = {
        "name": name[:40].split(b"\0")[0],
        "mac": d["mac"] if "mac" in fields else "000000000000",
        "ip": d["stated_ip"] if "ip" in fields else "0.0.0.0",
        "value6": 0, "value7": 0, "text8": b"", "text9": b"", "value16": 0,
    }
    if "group" in fields:
        for sub in d["group"]:
            if sub == 6:
                r["value6"] = d["value6"]
            elif sub == 7:
                r["value7"] = d["value7"]
            elif sub == 16:
                r["value16"] = d["value16"]
            elif sub in (8, 9):
                text = bytes.fromhex(d["text%d_hex" % sub])
                if len(text) > (5 if sub == 8 else 40):
                    break  # a text over its limit ends the group
                r["text%d" % sub] = text.split(b"\0")[0]
    return r


def decode_reply(data):
    """A receiver's reading of a datagram: the fields, or None when refused."""
    if len(data) < 5 or len(data) > LIMIT:
        return None
    r = {"type": data[0], "transaction": struct.unpack_from("<I", data, 1)[0], "name": b"",
         "mac": "000000000000", "ip": "0.0.0.0", "value5": 0, "value6": 0, "value7": 0,
         "text8": b"", "text9": b"", "value16": 0}
    pos, left = 5, len(data) - 5
    while left >= 3:
        tag, length = data[pos], data[pos + 1]
        pos, left = pos + 2, left - 2
        value = data[pos:pos + length]
        if tag == 1:
            if length == 0 or length > left:
                return None
            r["name"] = value[:40].split(b"\0")[0]
        elif tag == 2:
            if length != 6 or left < 6:
                return None
            r["mac"] = value.hex().upper()
        elif tag == 3:
            if length != 4 or left < 4:
                return None
            r["ip"] = ipv4_text(value)
        elif tag == 4:
            if length == 0 or length > left:
                return None
            g = 0
            while length - g >= 2:
                sub, sl = value[g], value[g + 1]
                rule = {6: sl == 2, 7: sl == 2, 16: sl == 4, 8: sl <= 5, 9: sl <= 40}.get(sub)
                if not rule or 2 + sl > length - g:
                    break
                v = value[g + 2:g + 2 + sl]
                if sub in (6, 7):
                    r["value%d" % sub] = struct.unpack("<H", v)[0]
                elif sub == 16:
                    r["value16"] = struct.unpack("<I", v)[0]
                else:
                    r["text%d" % sub] = v.split(b"\0")[0]
                g += 2 + sl
        elif tag == 5:
            if length != 4 or left < 4:
                return None
            r["value5"] = struct.unpack("<I", value)[0]
        else:
            return None
        pos, left = pos + length, left - length
    if left != 0 or r["value6"] == 0:
        return None
    return r


# --- transaction numbers --------------------------------------------------

def wrap_later(a, b):
    """a comes after b in the 32-bit sequence of transaction numbers."""
    return 0 < ((a - b) & 0xffffffff) < 0x80000000


def discovery_rounds(requests):
    """Requests grouped into discoveries: the sends of one discovery leave
    back to back, and discoveries are at least one worker pass apart."""
    rounds = []
    for e in sorted(requests, key=lambda e: e["t"]):
        if rounds and e["t"] - rounds[-1][-1]["t"] < 0.05:
            rounds[-1].append(e)
        else:
            rounds.append([e])
    return rounds


def last_socket_transaction(round_):
    """The number the last socket used: every socket reads the clock after
    the one before it and adds its own larger slot index, so it is the
    latest number of the discovery."""
    best = round_[0]["transaction"]
    for e in round_:
        if wrap_later(e["transaction"], best):
            best = e["transaction"]
    return best


# --- loopback -------------------------------------------------------------

class LoopbackWatch(threading.Thread):
    """Every UDP datagram seen on the host namespace's loopback interface."""

    def __init__(self):
        super().__init__(daemon=True)
        self.datagrams = []
        self.error = None
        self.stopping = threading.Event()
        self.ready = threading.Event()

    def run(self):
        try:
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            s.bind(("lo", 0))
            s.settimeout(0.1)
        except OSError as e:
            self.error = str(e)
            self.ready.set()
            return
        self.ready.set()
        deadline = time.time() + 600
        while not self.stopping.is_set() and time.time() < deadline:
            try:
                frame = s.recv(65535)
            except socket.timeout:
                continue
            if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            ihl = (ip[0] & 15) * 4
            if ip[9] != 17 or len(ip) < ihl + 8:
                continue
            sport, dport = struct.unpack_from("!HH", ip, ihl)
            self.datagrams.append((ipv4_text(ip[12:16]), sport, ipv4_text(ip[16:20]), dport))
        s.close()

    def finish(self):
        self.stopping.set()
        self.join(2)


# --- the program under test -----------------------------------------------

def udp_counter(name):
    """A UDP counter of this namespace (/proc/net/snmp)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index(name)])


def default_quiet(args):
    """The tool's default quiet period, as its --help states it."""
    import re
    p = subprocess.run(tool_command(args, ["--help"]), capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    found = re.search(r"\(default ([0-9.]+)\); 0: no quiet rule", p.stdout.decode("utf-8", "replace"))
    return float(found.group(1)) if found else QUIET


def run_limit(args):
    if args.within is not None:
        return args.within
    return (args.timeout if args.timeout is not None else 120) + (120 if args.wine else 30)


def tool_command(args, extra):
    """The tool's command line, under Wine through the lab's prefix."""
    command = [args.tool] + extra
    if args.wine:
        command = [os.environ["VARNHOLT_LAB"], "wine", "--"] + command
    return command


def start_tool(args, extra, checks, name):
    """Starts the tool without waiting for it, its output in the lab's
    folder as NAME.out and NAME.err; (process, out_path, err_path)."""
    command = tool_command(args, extra)
    if args.wine:
        # The lab's prefix and Wine server first, so that what the lab
        # says about them does not mix with what the tool says.
        subprocess.run(command[:3] + ["cmd", "/c", "exit", "0"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    checks.note("running: " + " ".join(command))
    out_path = os.path.join(lab_dir(), name + ".out")
    err_path = os.path.join(lab_dir(), name + ".err")
    # Files rather than pipes: Wine's helpers may keep inherited handles.
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    return process, out_path, err_path


def run_tool(args, extra, checks, expect_status=0):
    """Runs the tool; (status, stdout, stderr, seconds), status None when
    it had to be killed."""
    command = tool_command(args, extra)
    limit = run_limit(args)
    checks.note("running: " + " ".join(command))
    started = time.time()
    # Files rather than pipes: a program's helpers (Wine's background
    # processes) may keep inherited handles open long after it ended.
    out_path = os.path.join(lab_dir(), "tool.out")
    err_path = os.path.join(lab_dir(), "tool.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        try:
            p = subprocess.run(command, stdout=out, stderr=err, timeout=limit, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            checks.check(False, "the program did not end within %d s" % limit)
            return None, b"", b"", time.time() - started
    took = time.time() - started
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    checks.note("it ended after %.1f s with status %d" % (took, p.returncode))
    if stderr.strip():
        checks.note("its standard error: " + stderr.decode("utf-8", "replace").strip()[-600:])
    checks.check(p.returncode == expect_status, "exit status %d, expected %d" % (p.returncode, expect_status))
    return p.returncode, stdout, stderr, took


SEARCH_KEYS = ["complete", "elapsed_ms", "devices"]
# A search that ended with datagrams still queued says how many.
QUEUED_KEYS = ["complete", "elapsed_ms", "queued_datagrams", "queued_after_quiet", "devices"]
DEVICE_KEYS = ["name", "mac", "ip", "value6", "value7", "text8", "text9", "value16", "replies", "first_report_ms"]


def parse_search(stdout, checks):
    """The tool's JSON: {"complete": bool, "elapsed_ms": int, "devices":
    [...]} with its keys, and each device's, in this order; None when it
    is not that."""
    text = stdout.decode("utf-8", "replace")
    try:
        doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        checks.check(False, "the JSON output does not parse (%s): %r" % (e, text[:400]))
        return None
    if not checks.check(isinstance(doc, list) and [k for k, _ in doc] in (SEARCH_KEYS, QUEUED_KEYS),
                        "the JSON output's keys are not %s: %r" % (SEARCH_KEYS, text[:400])):
        return None
    search = dict(doc)
    ok = checks.check(isinstance(search["complete"], bool) and isinstance(search["elapsed_ms"], int)
                      and search["elapsed_ms"] >= 0 and isinstance(search["devices"], list),
                      "complete, elapsed_ms or devices has the wrong type: %r" % text[:400])
    if not ok:
        return None
    devices = []
    for pairs in search["devices"]:
        keys = [k for k, _ in pairs]
        checks.check(keys == DEVICE_KEYS, "a device's keys are %s, expected %s" % (keys, DEVICE_KEYS))
        d = dict(pairs)
        checks.check(isinstance(d.get("first_report_ms"), int)
                     and 0 <= d["first_report_ms"] <= search["elapsed_ms"],
                     "device %s: first_report_ms %r is not within the search's %d ms"
                     % (d.get("name"), d.get("first_report_ms"), search["elapsed_ms"]))
        devices.append(d)
    search["devices"] = devices
    return search


def decoded(raw):
    """A device's bytes as the tool's JSON carries them: UTF-8 when they are
    valid UTF-8, else ISO 8859-1 (docs/device-data.md)."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def check_reported(checks, reported, wanted):
    """reported: the tool's devices; wanted: {mac: (device, replies)}."""
    keys = [mac_key(r.get("mac", "")) for r in reported]
    for k in set(keys):
        checks.check(keys.count(k) == 1, "device %s listed %d times" % (mac_colons(k), keys.count(k)))
    for k in sorted(set(keys) - set(wanted)):
        checks.check(False, "device %s reported, but it was not to be" % mac_colons(k))
    for k, (d, replies) in sorted(wanted.items()):
        entry = [r for r in reported if mac_key(r.get("mac", "")) == k]
        if not checks.check(entry, "device %s (%s) not reported" % (mac_colons(k), d["name"])):
            continue
        r = entry[0]
        want = dict(expected_report(d))
        for field in ("name", "text8", "text9"):
            want[field] = decoded(want[field])
        got = {
            "name": r.get("name", ""), "mac": mac_key(r.get("mac", "")), "ip": r.get("ip"),
            "value6": r.get("value6"), "value7": r.get("value7"), "text8": r.get("text8", ""),
            "text9": r.get("text9", ""), "value16": r.get("value16"),
        }
        for field in ("name", "mac", "ip", "value6", "value7", "text8", "text9", "value16"):
            checks.check(got[field] == want[field], "device %s: %s is %r, expected %r"
                         % (d["name"], field, got[field], want[field]))
        checks.check(r.get("replies") == replies, "device %s: %r replies counted, it sent %d well-formed ones"
                     % (d["name"], r.get("replies"), replies))


def check_requests(checks, links, port, mac, any_address):
    """Three copies per socket and discovery, from the link's last address
    (any of its addresses with any_address) and the program's port, of 5
    bytes or of 13 naming mac."""
    all_requests = []
    for link in links:
        requests = link.of("request")
        all_requests += requests
        checks.note("link %s (%s, %s): %d requests" % (link.name, link.host_iface, " ".join(link.addresses),
                                                      len(requests)))
        if not checks.check(requests, "no request arrived over link %s" % link.name):
            continue
        want_from = "%s:%d" % (link.addresses[-1], port)
        link_sources = ["%s:%d" % (a, port) for a in link.addresses]
        for e in requests:
            if any_address:
                checks.check(e["from"] in link_sources, "link %s: a request came from %s, not from one of %s"
                             % (link.name, e["from"], link_sources))
            else:
                checks.check(e["from"] == want_from, "link %s: a request came from %s, expected %s (its last "
                             "address)" % (link.name, e["from"], want_from))
            checks.check(e["to"] == "255.255.255.255", "link %s: a request went to %s, not to 255.255.255.255"
                         % (link.name, e["to"]))
            data = bytes.fromhex(e["hex"])
            if mac is None:
                checks.check(len(data) == 5 and data[0] == 1,
                             "link %s: request %s is not the 5-byte request" % (link.name, e["hex"]))
            else:
                want = b"\x01" + data[1:5] + b"\x02\x06" + bytes.fromhex(mac)
                checks.check(data == want, "link %s: request %s is not the 13-byte request for %s"
                             % (link.name, e["hex"], mac_colons(mac)))
        per_tx = {}
        for e in requests:
            per_tx[e["transaction"]] = per_tx.get(e["transaction"], 0) + 1
        for tx, n in per_tx.items():
            checks.check(n == 3, "link %s: %d copies of the request with transaction %d, expected 3"
                         % (link.name, n, tx))
    rounds = discovery_rounds(all_requests)
    for r in rounds:
        per_link = {}
        for e in r:
            per_link.setdefault(e["transaction"], set()).add(e["from"])
        for tx, sources in per_link.items():
            checks.check(len(sources) == 1, "transaction %d used by several sockets: %s" % (tx, sorted(sources)))
    return rounds


def check_acks(checks, links, rounds, want_acked):
    """Every well-formed reply that was to be reported is acknowledged once,
    at the address and port it came from, with the number of the latest
    discovery's last socket; nothing else is acknowledged."""
    for link in links:
        replies = link.of("reply")
        acks = link.of("ack")
        endpoints = {}
        for d in link.devices:
            endpoints.setdefault(endpoint(d), []).append(d)
        for ep, devices in sorted(endpoints.items()):
            sent = [e for e in replies if e["from"] == ep]
            expected = [e for e in sent if e["mac"] in want_acked]
            got = [e for e in acks if e["local"] == ep]
            names = ", ".join(d["name"] for d in devices)
            checks.check(len(got) == len(expected), "link %s, %s (%s): %d acknowledgements for %d replies to be "
                         "acknowledged (%d sent)" % (link.name, ep, names, len(got), len(expected), len(sent)))
            reply_targets = set(e["to"] for e in sent)
            for a in got:
                checks.check(a["len"] == 5 and a["hex"].startswith("03"),
                             "link %s, %s: acknowledgement %s is not 5 bytes of type 3" % (link.name, ep, a["hex"]))
                checks.check(a["from"] in reply_targets, "link %s, %s: acknowledgement from %s, the replies went "
                             "to %s" % (link.name, ep, a["from"], sorted(reply_targets)))
                before = [r for r in rounds if r[0]["t"] <= a["t"] + 0.01]
                if not checks.check(before, "link %s, %s: acknowledgement before any request" % (link.name, ep)):
                    continue
                want = last_socket_transaction(before[-1])
                checks.check(a["transaction"] == want, "link %s, %s: acknowledgement carries %d, expected %d (the "
                             "last socket's number of the latest discovery)" % (link.name, ep, a["transaction"], want))
        stray = [a for a in acks if a["local"] not in endpoints]
        checks.check(not stray, "link %s: acknowledgements at no device's address: %s" % (link.name, stray[:3]))


def check_loopback(checks, watch, port):
    if not checks.check(watch.error is None, "cannot watch the loopback interface: %s" % watch.error):
        return
    bad = [d for d in watch.datagrams if d[3] == DEVICE_PORT or d[1] == port]
    checks.check(not bad, "datagrams on loopback: %s" % bad[:5])


def valid_replies(link, mac):
    return len([e for e in link.of("reply") if e["mac"] == mac and e["kind"] == "valid"])


def scenario_discover(args, checks, mac=None):
    links = load_links()
    watch = LoopbackWatch()
    watch.start()
    watch.ready.wait(5)
    extra = ["--json"]
    if args.timeout is not None:
        extra += ["--timeout", str(args.timeout)]
    if args.port is not None:
        extra += ["--port", str(args.port)]
    if mac is not None:
        extra += ["--mac", args.mac]
    status, stdout, _, _ = run_tool(args, extra, checks)
    time.sleep(0.5)  # the last acknowledgements reach the logs
    watch.finish()
    for link in links:
        link.load()
    port = args.port if args.port is not None else 10001
    if status is None:
        return
    search = parse_search(stdout, checks)
    if search is None:
        return
    reported = search["devices"]
    if args.timeout is None:
        checks.check(search["complete"], "the search did not end quiet (complete is false) within the default "
                     "timeout")
    checks.note("reported: " + ", ".join("%s %s x%s" % (r.get("name"), r.get("mac"), r.get("replies"))
                                         for r in reported))

    wanted = {}
    for link in links:
        for d in link.devices:
            if d["kind"] != "valid" or (mac is not None and d["mac"] != mac):
                continue
            wanted[d["mac"]] = (d, valid_replies(link, d["mac"]))
    check_reported(checks, reported, wanted)
    rounds = check_requests(checks, links, port, mac, args.any_link_address)
    checks.check(len(rounds) >= 1, "no discovery seen")
    check_acks(checks, links, rounds, set(wanted))
    check_loopback(checks, watch, port)

    # The devices that answer whatever a request names did answer: the
    # program itself has kept them out.
    if mac is not None:
        for link in links:
            for d in link.devices:
                if d["match_any"]:
                    checks.check(valid_replies(link, d["mac"]) > 0,
                                 "device %s answering every request never replied" % d["name"])


def scenario_interrupt(args, checks):
    """Ctrl-C during a single search, once the devices have answered: the
    devices found so far as JSON with "complete": false, a note on
    standard error and exit status 130."""
    import watch_check  # noqa: E402 (beside this script)
    links = load_links()
    process, out_path, err_path = start_tool(args, ["--json", "--quiet", "30", "--timeout", "60"], checks, "tool")
    try:
        # Bounded: until a device has answered, at most 60 s.
        deadline = time.time() + 60
        answered = 0
        while time.time() < deadline and process.poll() is None and not answered:
            time.sleep(0.2)
            for link in links:
                link.load()
            answered = sum(valid_replies(link, d["mac"]) for link in links for d in link.devices
                           if d["kind"] == "valid")
        if not checks.check(answered > 0 and process.poll() is None,
                            "no device answered while the search ran (status %s)" % process.poll()):
            return
        time.sleep(1.0)
        pid = process.pid
        if args.wine:
            pids = [p for p in watch_check.descendants(process.pid)
                    if "varnholt-discover.exe" in watch_check.command_line(p)]
            if not checks.check(pids, "the Windows program's process was not found"):
                return
            pid = pids[0]
        os.kill(pid, signal.SIGINT)
        try:
            status = process.wait(30)
        except subprocess.TimeoutExpired:
            checks.check(False, "the tool did not end within 30 s of SIGINT")
            return
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    checks.note("status %s; standard error: %s" % (status, stderr.strip()[-300:]))
    checks.check(status == 130, "exit status %s after SIGINT, expected 130" % status)
    checks.check("varnholt-discover: interrupted: the search ended early, so the list may be incomplete"
                 in stderr, "standard error lacks the note of the interrupt: %r" % stderr)
    search = parse_search(stdout, checks)
    if search is None:
        return
    checks.check(search["complete"] is False, "an interrupted search says complete: %r" % search["complete"])
    macs = {d["mac"] for link in links for d in link.devices if d["kind"] == "valid"}
    reported = [mac_key(r.get("mac", "")) for r in search["devices"]]
    checks.note("reported %d of %d devices" % (len(reported), len(macs)))
    checks.check(reported and set(reported) <= macs, "the partial list %s is not some of the lab's devices %s"
                 % (reported, sorted(macs)))


def design_bound(devices, sockets):
    """The pacing's time for every reply of devices answering each of the
    three copies: one datagram per socket and pass."""
    return -(-3 * devices // sockets) * PASS


def check_search_time(checks, search, took, lowest, highest, wine):
    """The search's own duration (elapsed_ms) within [lowest, highest]
    seconds, and the program's, which adds its start and the instance's
    stop and close, at most a few seconds more (Wine starts slowly)."""
    elapsed = search["elapsed_ms"] / 1000.0
    checks.note("search %.2f s (bounds %.2f to %.2f s), program %.2f s" % (elapsed, lowest, highest, took))
    checks.check(lowest <= elapsed <= highest, "the search took %.2f s, expected %.2f to %.2f s"
                 % (elapsed, lowest, highest))
    extra = 60 if wine else 3
    checks.check(took <= highest + extra, "the program took %.2f s, more than %.2f s" % (took, highest + extra))


def json_search(args, checks, settle):
    """Runs the tool with --json, gives the last datagrams settle seconds to
    reach the simulators' logs and reads them: (links, search, program's
    seconds), or None when the tool failed or printed no search."""
    links = load_links()
    status, stdout, _, took = run_tool(args, ["--json"], checks)
    time.sleep(settle)
    for link in links:
        link.load()
    if status is None:
        return None
    search = parse_search(stdout, checks)
    return None if search is None else (links, search, took)


def scenario_scale(args, checks):
    drops_before = udp_counter("RcvbufErrors")
    ran = json_search(args, checks, 0.5)  # the last acknowledgements reach the logs
    drops = udp_counter("RcvbufErrors") - drops_before
    if ran is None:
        return
    links, search, took = ran
    wanted = {}
    for link in links:
        for d in link.devices:
            wanted[d["mac"]] = (d, valid_replies(link, d["mac"]))
    n = len(wanted)
    for mac, (d, replies) in sorted(wanted.items()):
        checks.check(replies == 3, "device %s sent %d replies, expected one to each of 3 copies" % (d["name"], replies))
    reported = search["devices"]
    checks.note("%d of %d devices, %d reports, %d dropped at a full receive queue"
                % (len(reported), n, sum(r.get("replies", 0) for r in reported), drops))
    check_reported(checks, reported, wanted)
    checks.check(sum(r.get("replies", 0) for r in reported) == 3 * n, "%d reports, expected %d"
                 % (sum(r.get("replies", 0) for r in reported), 3 * n))
    checks.check(drops == 0, "%d datagrams dropped at a full receive queue (RcvbufErrors)" % drops)
    checks.check(search["complete"], "the search ended at its timeout, not quiet")
    rounds = check_requests(checks, links, 10001, None, args.any_link_address)
    check_acks(checks, links, rounds, set(wanted))
    # Sockets: one per link, each on its last address (these links have one).
    bound = design_bound(n, len(links))
    check_search_time(checks, search, took, 0.8 * bound, 1.25 * bound + default_quiet(args) + 3, args.wine)


def scenario_silent(args, checks):
    ran = json_search(args, checks, 0.3)
    if ran is None:
        return
    links, search, took = ran
    checks.check(search["devices"] == [], "devices reported: %s" % search["devices"][:3])
    checks.check(search["complete"], "a search without replies did not end quiet")
    for link in links:
        checks.check(link.devices and not link.of("reply"), "link %s: its devices were to stay silent" % link.name)
    rounds = check_requests(checks, links, 10001, None, args.any_link_address)
    checks.check(len(rounds) == 1, "%d discoveries seen, expected 1" % len(rounds))
    quiet = default_quiet(args)
    check_search_time(checks, search, took, quiet, quiet + 1, args.wine)


def scenario_limit(args, checks):
    interfaces = json.loads(subprocess.run(["ip", "-j", "-4", "addr", "show", "up"], capture_output=True, text=True,
                                           check=True).stdout)
    up = [i["ifname"] for i in interfaces if any(a.get("family") == "inet" for a in i.get("addr_info", []))]
    looped = [i["ifname"] for i in interfaces if "LOOPBACK" in i.get("flags", [])]
    checks.note("%d interfaces up with IPv4 (%d loopback)" % (len(up), len(looped)))
    checks.check(len(up) - len(looped) > MAX_ADAPTERS, "the lab has only %d links" % (len(up) - len(looped)))
    status, _, stderr, _ = run_tool(args, ["--json"], checks, expect_status=1)
    if status is None:
        return
    text = stderr.decode("utf-8", "replace")
    # The library counts loopback as an adapter; IP Helper under Wine does
    # not list it.
    counts = [len(up) - len(looped)] if args.wine else [len(up)]
    said = ["this machine has %d network adapters" % c for c in counts]
    checks.check(any(x in text for x in said), "the message does not say %s: %r" % (" or ".join(said), text))
    checks.check("the library serves at most %d" % MAX_ADAPTERS in text,
                 "the message does not name the limit of %d: %r" % (MAX_ADAPTERS, text))


EXTRA_ADAPTERS = 18    # veth pairs added beside the lab's link: 19 adapters and loopback
MANY_ADDRESSES = 53    # on the first added adapter, for the adapter-list case


def add_adapters(checks):
    """The added veth pairs, one end of each with an address; False when
    they could not be made."""
    for k in range(EXTRA_ADAPTERS):
        steps = [["ip", "link", "add", "vca%d" % k, "type", "veth", "peer", "name", "vcb%d" % k],
                 ["ip", "addr", "add", "198.18.111.%d/32" % (k + 1), "dev", "vca%d" % k],
                 ["ip", "link", "set", "vca%d" % k, "up"], ["ip", "link", "set", "vcb%d" % k, "up"]]
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True, timeout=30)
            if done.returncode != 0:
                checks.check(False, "%s: %s" % (" ".join(step), done.stderr.strip()))
                return False
    return True


def cause_runs(args, command_args, prefix=()):
    """The tool's and the Python front end's (with --python-library)
    command lines for the same arguments, each behind prefix."""
    runs = [("varnholt-discover", list(prefix) + [args.tool] + command_args, None)]
    if args.python_library:
        env = dict(os.environ, VARNHOLT_LIBRARY=args.python_library,
                   PYTHONPATH=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                           "bindings", "python"))
        runs.append(("python -m varnholt", list(prefix) + [sys.executable, "-m", "varnholt"] + command_args, env))
    return runs


def check_cause(checks, args, what, command_args, pattern, prefix=()):
    import re
    for program, command, env in cause_runs(args, command_args, prefix):
        checks.note("%s: running %s" % (what, " ".join(command)))
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            checks.check(False, "%s: %s did not end within 60 s" % (what, program))
            continue
        err = done.stderr.strip()
        checks.note("%s said: %s" % (program, err))
        checks.check(done.returncode == 1, "%s: %s ended with %d, expected 1 (%r)" % (what, program, done.returncode, err))
        checks.check(re.search(pattern, err) is not None, "%s: %s said %r, expected %r" % (what, program, err, pattern))


def scenario_causes(args, checks):
    if not add_adapters(checks):
        return
    lead = ": cannot open the network on local UDP port %d: "
    # 19 sockets at once do not fit into 12 files, 3 of them standard streams.
    check_cause(checks, args, "ulimit -n 12", ["--port", "20001", "--timeout", "1"],
                lead % 20001 + r"out of file descriptors: a socket is needed on each of 19 adapters, and this "
                r"process has \d+ of the 12 files it may have open \(ulimit -n\)$",
                prefix=["bash", "-c", 'ulimit -n 12 && exec "$@"', "limited"])
    holder = subprocess.Popen([sys.executable, "-c", "import socket, sys, time\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.bind(('0.0.0.0', 20002))\nprint('bound', flush=True)\ntime.sleep(60)"],
                              stdout=subprocess.PIPE, text=True)
    try:
        checks.check(holder.stdout.readline().strip() == "bound", "the port's holder did not bind")
        check_cause(checks, args, "port taken", ["--port", "20002", "--timeout", "1"],
                    lead % 20002 + r"the port is taken by process %d \(python3\) \(choose another with --port\)$"
                    % holder.pid)
    finally:
        holder.kill()
        holder.wait(timeout=30)
    for k in range(1, MANY_ADDRESSES):
        subprocess.run(["ip", "addr", "add", "198.18.112.%d/32" % k, "dev", "vca0"], check=True, timeout=30)
    # loopback, the link, 18 added: 20 adapters and 1 + 1 + 17 + 53 addresses.
    check_cause(checks, args, "53 addresses on one adapter", ["--port", "20000", "--timeout", "1"],
                lead % 20000 + r"this machine has 20 network adapters whose 72 addresses take the room of 21 "
                r"in the adapter list; the library serves at most 20$")


def in_subnets(ip, configured):
    """Whether ip lies in one of the ADDRESS/PREFIX subnets given."""
    number = struct.unpack("!I", socket.inet_aton(ip))[0]
    for entry in configured:
        address, _, prefix = entry.partition(":")[0].partition("/")
        mask = (0xFFFFFFFF << (32 - int(prefix))) & 0xFFFFFFFF
        if number & mask == struct.unpack("!I", socket.inet_aton(address))[0] & mask:
            return True
    return False


def scenario_adapters(args, checks):
    links = load_links()
    a, b = links[0], links[1]
    base = ["--json", "--timeout", "20"]

    def found(extra):
        status, stdout, stderr, _ = run_tool(args, base + extra, checks)
        search = parse_search(stdout, checks) if status == 0 else None
        if search is None:
            return None, stderr
        return sorted((d["name"], d["ip"]) for d in map(dict, search["devices"])), stderr

    # The adapters' names as the tool gives them (under Wine, IP Helper's),
    # from the JSON of --verbose.
    status, stdout, _, _ = run_tool(args, base + ["--verbose"], checks)
    try:
        verbose = json.loads(stdout.decode("utf-8", "replace")) if status == 0 else None
    except ValueError:
        verbose = None
    if not checks.check(isinstance(verbose, dict) and "adapters" in verbose, "no JSON with the adapters: %r"
                        % stdout[:300]):
        return
    every = sorted((d["name"], d["ip"]) for d in verbose["devices"])
    names = {entry["address"]: entry["name"] for entry in verbose["adapters"]}
    name_a = names.get(address_of(a.configured[-1]))
    name_b = names.get(address_of(b.configured[-1]))
    if not checks.check(name_a and name_b, "the links' adapters are not among %s" % names):
        return
    on_b = [d for d in every if in_subnets(d[1], b.configured)]
    elsewhere = [d for d in every if not in_subnets(d[1], a.configured) and d not in on_b]
    checks.check(on_b and elsewhere and len(on_b) + len(elsewhere) < len(every),
                 "the lab wants devices on each link and one on no link's subnet: %s" % every)
    cases = [
        ("--exclude " + name_b, ["--exclude", name_b], [d for d in every if d not in on_b]),
        ("--adapter " + name_a, ["--adapter", name_a], [d for d in every if in_subnets(d[1], a.configured)]),
    ]
    for what, extra, wanted in cases:
        got, _ = found(extra)
        checks.check(got == wanted, "%s: devices %s, expected %s" % (what, got, wanted))
    status, _, stderr, _ = run_tool(args, ["--exclude", "no-such-adapter"], checks, expect_status=2)
    text = stderr.decode("utf-8", "replace")
    checks.check("unknown adapter 'no-such-adapter' for --exclude" in text,
                 "the unknown adapter's message: %r" % text)


def scenario_queue(args, checks):
    link = load_lab()["links"][0]
    host_ip = address_of(link["addresses"][0])
    device_ip = link["device_addresses"][0]
    sizes = [("the default queue", None), ("212992 bytes asked for", 212992),
             ("400000 bytes (the library)", QUEUE_ASKED)]
    receivers = []
    for k, (_, size) in enumerate(sizes):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if size:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
        s.bind((host_ip, 20001 + k))
        receivers.append(s)
    count = max(1, min(args.count, 50000))
    sender = ("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind((%r, 0))\n"
              "for port in range(20001, %d):\n    for k in range(%d):\n        s.sendto(bytes(%d), (%r, port))\n"
              % (device_ip, 20001 + len(sizes), count, 80, host_ip))
    subprocess.run(["ip", "netns", "exec", link["device_ns"], "python3", "-c", sender], check=True, timeout=120)
    time.sleep(0.5)
    held = []
    for (name, _), s in zip(sizes, receivers):
        s.setblocking(False)
        n = 0
        while n < count:
            try:
                s.recv(2048)
            except BlockingIOError:
                break
            n += 1
        held.append(n)
        checks.note("%-24s granted %8d bytes: holds %5d of %d waiting datagrams of 80 bytes"
                    % (name, s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), n, count))
        s.close()
    checks.check(held[2] >= held[1] >= held[0] > 0, "the larger queues hold fewer datagrams: %s" % held)


def queued_bytes(port):
    """The rx_queue of every IPv4 UDP socket of this namespace bound to port."""
    with open("/proc/net/udp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [int(r[4].split(":")[1], 16) for r in rows if len(r) > 4 and int(r[1].split(":")[1], 16) == port]


def scenario_flood(args, checks):
    link = load_lab()["links"][0]
    host_ip = address_of(link["addresses"][0])
    port = args.port or 10001
    count = max(1, min(args.count, 20000))
    extra = ["--json"] + (["--port", str(port)] if args.port else []) + \
        (["--timeout", "%g" % args.timeout] if args.timeout is not None else [])
    command = [args.tool] + extra
    checks.note("running: " + " ".join(command))
    out_path = os.path.join(lab_dir(), "tool.out")
    err_path = os.path.join(lab_dir(), "tool.err")
    drops_before = udp_counter("RcvbufErrors")
    burst_at = time.time()
    sender = burst_sender(link, host_ip, port, count)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        tool = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            checks.check(tool_sockets_bound(port, tool), "the tool's two sockets on port %d are not there" % port)
            burst_at = time.time()
            fire_burst(sender)
            drops = udp_counter("RcvbufErrors") - drops_before
            held = count - drops
            with open("/proc/sys/net/core/rmem_max") as f:
                rmem_max = int(f.read())
            checks.note("a burst of %d junk datagrams: %d dropped at the full queue, %d held (at most two taken "
                        "by the worker meanwhile); queued now %s bytes; net.core.rmem_max %d"
                        % (count, drops, held, queued_bytes(port), rmem_max))
            checks.check(drops > 0, "the burst of %d did not fill the queue" % count)
            checks.check(held <= DRAINED_IN_120S + 2,
                         "the queue held %d datagrams, more than the %d its worker drains in 120 s"
                         % (held, DRAINED_IN_120S))
            if rmem_max >= QUEUE_ASKED:
                checks.check(held >= FULL_SEARCH,
                             "the queue held %d datagrams, fewer than one search of 300 devices (%d)"
                             % (held, FULL_SEARCH))
            else:
                checks.note("net.core.rmem_max %d is below the library's request: the queue is smaller here"
                            % rmem_max)
            tool.wait(timeout=run_limit(args))
        except subprocess.TimeoutExpired:
            checks.check(False, "the program did not end within %d s" % run_limit(args))
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
    took = time.time() - burst_at
    with open(out_path, "rb") as f:
        search = parse_search(f.read(), checks)
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    checks.note("it ended %.1f s after the burst with status %s; its standard error: %s"
                % (took, tool.returncode, stderr.strip()[-600:]))
    if search is None:
        return
    found = [d["name"] for d in search["devices"]]
    if args.timeout is not None:
        checks.check(search["complete"] is False, "a search cut by --timeout in a burst said \"complete\": true")
        checks.check("receive queue" in stderr, "standard error does not name the queued datagrams: %r" % stderr)
    else:
        checks.check(search["complete"] is True, "a search that waited for the queue to drain is not complete")
        checks.check(found == ["Behind-1"], "the device behind the burst was not found: %s" % found)
        checks.note("drain: %d datagrams held, the search ended %.1f s after the burst (%.1f ms a datagram), "
                    "elapsed_ms %d" % (held, took, 1000.0 * took / max(held, 1), search["elapsed_ms"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"sent": count, "dropped": drops, "held": held, "rmem_max": rmem_max,
                       "ended_after_burst_s": took, "elapsed_ms": search["elapsed_ms"],
                       "complete": search["complete"], "found": found, "stderr": stderr.strip(),
                       "timeout": args.timeout}, f)


def interrupt_watch(tool, checks, limit):
    """Ends a watch with SIGINT, as Ctrl-C does, within limit seconds."""
    tool.send_signal(signal.SIGINT)
    try:
        tool.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        tool.kill()
        tool.wait()
        checks.check(False, "the watch did not end on an interrupt")


def tool_sockets_bound(port, tool, wanted=2, limit=10):
    deadline = time.time() + limit
    while len(queued_bytes(port)) < wanted and time.time() < deadline and tool.poll() is None:
        time.sleep(0.01)
    return len(queued_bytes(port)) >= wanted


# The end rule's cases: what else comes to the tool's port during a search,
# the tool's --timeout, and what the search must come to. A trickle of 20
# junk datagrams a second is well above the 8.3 a second that the worker
# takes from a socket; the burst stays queued far beyond the timeout.
END_CASES = [
    {"case": "a trickle of junk above the worker's pace", "junk": "trickle", "rate": 20, "timeout": 10,
     "complete": True, "after_quiet": True, "found": True},
    {"case": "a burst of junk that outlasts the timeout", "junk": "burst", "count": 500, "timeout": 4,
     "complete": False, "after_quiet": False, "found": False},
    {"case": "another process's socket bound to 127.0.0.1 and the port, never read", "junk": "foreign",
     "count": 3, "timeout": 10, "complete": True, "after_quiet": None, "found": True},
]


def trickle_sender(link, host_ip, port, rate, seconds):
    """Sends junk at `rate` a second for `seconds` from the link's device
    namespace."""
    sender = subprocess.Popen(["ip", "netns", "exec", link["device_ns"], "python3", "-c", TRICKLE,
                               link["device_addresses"][0], host_ip, str(port), str(rate), str(seconds)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    sender.stdout.readline()  # bound, and sending from now on
    return sender


def run_end_case(args, checks, c, link, host_ip, port):
    name = "end-" + c["junk"]
    foreign = trickle = burst = None
    if c["junk"] == "foreign":
        foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        foreign.bind(("127.0.0.1", port))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for _ in range(c["count"]):
                sender.sendto(b"junk", ("127.0.0.1", port))
    elif c["junk"] == "trickle":
        trickle = trickle_sender(link, host_ip, port, c["rate"], c["timeout"] + 5)
    else:
        burst = burst_sender(link, host_ip, port, c["count"])
    tool, out_path, err_path = start_tool(args, ["--json", "--timeout", "%g" % c["timeout"]], checks, name)
    try:
        if c["junk"] == "burst":
            checks.check(tool_sockets_bound(port, tool), "the tool's two sockets on port %d are not there" % port)
            fire_burst(burst)
        tool.wait(timeout=c["timeout"] + 30)
    except subprocess.TimeoutExpired:
        checks.check(False, "the program did not end within %d s" % (c["timeout"] + 30))
    finally:
        for process in (tool, trickle, burst):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        if foreign is not None:
            foreign.close()
    with open(out_path, "rb") as f:
        search = parse_search(f.read(), checks)
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    checks.note("status %s; its standard error: %s" % (tool.returncode, stderr.strip()[-400:]))
    if search is None:
        return
    checks.note("complete %s after %d ms, queued at its end: %s (after the quiet period: %s), found %s"
                % (search["complete"], search["elapsed_ms"], search.get("queued_datagrams"),
                   search.get("queued_after_quiet"), [(d["name"], d["replies"]) for d in search["devices"]]))
    checks.check(search["complete"] is c["complete"], "\"complete\": %s, expected %s"
                 % (search["complete"], c["complete"]))
    if c["complete"]:
        checks.check(search["elapsed_ms"] <= c["timeout"] * 1000 / 2, "the search took %d ms, not well within "
                     "--timeout %g" % (search["elapsed_ms"], c["timeout"]))
    if c["after_quiet"] is True:
        checks.check(search.get("queued_after_quiet") is True and search.get("queued_datagrams", 0) > 0,
                     "the JSON does not name the datagrams that came after the quiet period")
        checks.check("still waiting in the receive queues of port %d" % port in stderr,
                     "standard error does not name the datagrams still waiting: %r" % stderr)
    elif c["after_quiet"] is False:
        checks.check(search.get("queued_after_quiet") is False and search.get("queued_datagrams", 0) > 0,
                     "the JSON does not name the datagrams still queued at the timeout")
        checks.check("still waited in the receive queues" in stderr, "standard error does not name the "
                     "queued datagrams: %r" % stderr)
    else:
        checks.check("queued_datagrams" not in search, "datagrams of another socket were counted: %s"
                     % search.get("queued_datagrams"))
    if c["found"]:
        found = [(d["name"], d["replies"]) for d in search["devices"]]
        checks.check(found == [("Behind-1", 3)], "found %s, expected Behind-1 with its 3 replies" % found)


def check_watch_in_trickle(args, checks, link, host_ip, port):
    """A watch during a trickle: its searches end quiet and count misses, so
    the device whose simulator stops is reported gone."""
    out_path = os.path.join(lab_dir(), "end-watch.out")

    def events():
        with open(out_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    # 12 a second, above the worker's 8.3: the queue grows by about 4 a
    # second, and so does each search's wait for it.
    trickle = trickle_sender(link, host_ip, port, 12, 40)
    tool, out_path, err_path = start_tool(args, ["--watch", "1", "--timeout", "20", "--json"], checks, "end-watch")
    try:
        deadline = time.time() + 10
        while not events() and time.time() < deadline and tool.poll() is None:
            time.sleep(0.05)
        checks.check([e["event"] for e in events()] == ["appeared"], "the device did not appear: %s" % events())
        stopped_at = time.time()
        os.kill(load_links()[0].simulator_pid(), signal.SIGTERM)
        deadline = time.time() + 25
        while "left" not in [e["event"] for e in events()] and time.time() < deadline and tool.poll() is None:
            time.sleep(0.1)
        left_after = time.time() - stopped_at
    finally:
        interrupt_watch(tool, checks, 30)
        trickle.kill()
        trickle.wait()
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    checks.note("events %s; standard error: %s" % ([e["event"] for e in events()], stderr.strip()[-400:]))
    checks.check([e["event"] for e in events()] == ["appeared", "left"],
                 "the device that stopped during the trickle was not reported gone within 25 s: %s"
                 % [e["event"] for e in events()])
    checks.note("it was reported gone %.1f s after its simulator stopped" % left_after)


def scenario_end(args, checks):
    link = load_lab()["links"][0]
    host_ip = address_of(link["addresses"][0])
    for c in END_CASES:
        checks.note("case: " + c["case"])
        run_end_case(args, checks, c, link, host_ip, 10001)
    checks.note("case: a watch in a trickle, and the device stops")
    check_watch_in_trickle(args, checks, link, host_ip, 10001)


def burst_sender(link, host_ip, port, count):
    """A sender of `count` junk datagrams from the link's device namespace
    to host_ip:port, started and bound beforehand, so that the burst goes
    the moment fire_burst() asks for it: a Python's start can take longer
    than the tool's quiet period on a busy machine."""
    code = ("import socket, sys\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind((%r, 10050))\n"
            "print('ready', flush=True)\nsys.stdin.readline()\nfor k in range(%d):\n    s.sendto(b'junk!', (%r, %d))\n"
            % (link["device_addresses"][0], count, host_ip, port))
    sender = subprocess.Popen(["ip", "netns", "exec", link["device_ns"], "python3", "-c", code],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    sender.stdout.readline()
    return sender


def fire_burst(sender):
    sender.stdin.write(b"go\n")
    sender.stdin.close()
    try:
        sender.wait(timeout=60)
    except subprocess.TimeoutExpired:
        sender.kill()
        sender.wait()


def send_junk(link, host_ip, port, count):
    fire_burst(burst_sender(link, host_ip, port, count))


def scenario_flood_watch(args, checks):
    link = load_lab()["links"][0]
    host_ip = address_of(link["addresses"][0])
    command = [args.tool, "--watch", "1", "--timeout", "2", "--json"]
    checks.note("running: " + " ".join(command))
    out_path = os.path.join(lab_dir(), "watch.out")
    err_path = os.path.join(lab_dir(), "watch.err")

    def events():
        with open(out_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        tool = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            deadline = time.time() + 15
            while not events() and time.time() < deadline and tool.poll() is None:
                time.sleep(0.05)
            checks.check([e["event"] for e in events()] == ["appeared"], "the device did not appear before the "
                         "burst: %s" % events())
            send_junk(link, host_ip, 10001, max(1, min(args.count, 20000)))
            # Four searches or more while the queue drains (about 116 s).
            time.sleep(9)
        finally:
            interrupt_watch(tool, checks, 15)
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    checks.note("its standard error: " + stderr.strip()[-600:])
    left = [e for e in events() if e["event"] == "left"]
    checks.check(not left, "a device was reported gone during the burst: %s" % left)
    checks.check("receive queue" in stderr, "the watch did not say that its searches ended with datagrams queued")


# --- the simulators alone -------------------------------------------------

def exchange(source, requests, wait, ack_tx=None):
    """Sends requests (bytes) as broadcasts from source, collects what comes
    back for `wait` seconds, and acknowledges every datagram that decodes."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((source, 10001))
    for r in requests:
        s.sendto(r, ("255.255.255.255", DEVICE_PORT))
    got = []
    deadline = time.time() + wait
    while time.time() < deadline:
        s.settimeout(max(0.01, deadline - time.time()))
        try:
            data, peer = s.recvfrom(4096)
        except socket.timeout:
            break
        got.append((time.time(), data, peer))
        if ack_tx is not None and decode_reply(data) is not None:
            s.sendto(struct.pack("<BI", 3, ack_tx), peer)
    s.close()
    return got


def scenario_selftest(args, checks):
    links = load_links()
    base = 0x7ffffff0
    sent = {}
    for i, link in enumerate(links):
        tx = base + i * 16
        sent[link.name] = tx
        got = exchange(link.addresses[-1], [struct.pack("<BI", 1, tx)] * 3, 1.0, ack_tx=tx)
        link.got = got
    time.sleep(0.3)
    for link in links:
        link.load()
        tx = sent[link.name]
        requests = link.of("request")
        checks.check(len(requests) == 3, "link %s: the simulator logged %d requests, expected 3"
                     % (link.name, len(requests)))
        for e in requests:
            checks.check(e["from"] == "%s:10001" % link.addresses[-1] and e["transaction"] == tx
                         and e["to"] == "255.255.255.255" and e["iface"],
                         "link %s: request logged as %s" % (link.name, e))
        for d in link.devices:
            mine = [g for g in link.got if g[2] == (d["ip"], d["port"])
                    and (d["kind"] != "valid" or (decode_reply(g[1]) or {}).get("mac") == d["mac"])]
            logged = [e for e in link.of("reply") if e["mac"] == d["mac"]]
            copies = 3 if d["answer"] == "each" else 1
            checks.check(len(logged) == copies, "link %s, %s: %d replies logged, expected %d"
                         % (link.name, d["name"], len(logged), copies))
            for e in logged:
                checks.check(e["from"] == endpoint(d) and e["to"] == "%s:10001" % link.addresses[-1]
                             and e["transaction"] == tx, "link %s, %s: reply logged as %s" % (link.name, d["name"], e))
                data = bytes.fromhex(e["hex"])
                if d["kind"] != "short":
                    checks.check(data[1:5] == struct.pack("<I", tx), "link %s, %s: the reply does not echo the "
                                 "transaction number" % (link.name, d["name"]))
                decoded = decode_reply(data)
                if d["kind"] == "valid":
                    want = expected_report(d)
                    if checks.check(decoded is not None, "link %s, %s: its reply %s does not decode"
                                    % (link.name, d["name"], e["hex"])):
                        for k, v in want.items():
                            checks.check(decoded[k] == v, "link %s, %s: %s decodes to %r, expected %r"
                                         % (link.name, d["name"], k, decoded[k], v))
                        if d["pad"]:
                            checks.check(len(data) == d["pad"], "link %s, %s: %d bytes, expected %d"
                                         % (link.name, d["name"], len(data), d["pad"]))
                else:
                    checks.check(decoded is None, "link %s, %s: the %s reply %s decodes"
                                 % (link.name, d["name"], d["kind"], e["hex"]))
                    if d["kind"] == "oversize":
                        checks.check(len(data) > LIMIT and decode_reply(data[:LIMIT]) is not None,
                                     "link %s, %s: the oversize reply is not a good reply cut at %d"
                                     % (link.name, d["name"], LIMIT))
            if d["kind"] == "valid":
                checks.check(len(mine) == copies, "link %s, %s: %d replies arrived from %s, expected %d"
                             % (link.name, d["name"], len(mine), endpoint(d), copies))
            if d["delay"]:
                req_t = min(e["t"] for e in requests)
                for e in logged:
                    checks.check(e["t"] - req_t >= d["delay"] / 1000.0 * 0.9, "link %s, %s: replied after %.3f s, "
                                 "its delay is %d ms" % (link.name, d["name"], e["t"] - req_t, d["delay"]))
        acks = link.of("ack")
        for d in link.devices:
            n = len([a for a in acks if d["mac"] in a["devices"] and a["transaction"] == tx])
            shared = [x for x in link.devices if endpoint(x) == endpoint(d) and x["kind"] == "valid"]
            want_total = sum(3 if x["answer"] == "each" else 1 for x in shared)
            checks.check(n == want_total, "link %s, %s: %d acknowledgements logged at %s, expected %d"
                         % (link.name, d["name"], n, endpoint(d), want_total))

    # A request naming one MAC address: only that device, and those that
    # answer every request, reply.
    link = links[-1]
    target = [d for d in link.devices if d["kind"] == "valid"][0]
    before = len(link.of("reply"))
    tx = 0x01020304
    exchange(link.addresses[0], [struct.pack("<BI", 1, tx) + b"\x02\x06" + bytes.fromhex(target["mac"])], 0.6)
    time.sleep(0.3)
    link.load()
    answered = set(e["mac"] for e in link.of("reply")[before:])
    want = set([target["mac"]] + [d["mac"] for d in link.devices if d["match_any"]])
    checks.check(answered == want, "request for %s: answered by %s, expected %s" % (target["mac"], answered, want))
    named = [e for e in link.of("request") if e["transaction"] == tx]
    checks.check(len(named) == 1 and named[0]["mac"] == target["mac"] and named[0]["len"] == 13
                 and named[0]["from"].startswith(link.addresses[0] + ":"),
                 "the request for %s is logged as %s" % (target["mac"], named))

    check_lifetime(args, checks, links[0])


def check_lifetime(args, checks, link):
    """The simulator ends by itself at its duration and at SIGTERM."""
    devsim = load_lab()["devsim"]
    description = "name=Short mac=020000000099 ip=%s port=10101" % link.addresses[0]
    for how in ("duration", "SIGTERM"):
        log = os.path.join(lab_dir(), "lifetime-%s.jsonl" % how)
        command = [devsim, "--port", "10100", "--device", description, "--log", log,
                   "--duration", "0.5" if how == "duration" else "30"]
        started = time.time()
        p = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        if how == "SIGTERM":
            time.sleep(0.3)
            p.terminate()
        try:
            status = p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            status = None
        took = time.time() - started
        events = read_log(log)
        stop = [e for e in events if e["event"] == "stop"]
        checks.check(status == 0 and took < 3 and stop and stop[0]["reason"] == how,
                     "simulator stop by %s: status %s after %.1f s, log %s" % (how, status, took, events[-1:]))


def scenario_watch(args, checks):
    import watch_check  # noqa: E402 (beside this script)
    return watch_check.scenario(args, checks)


def scenarios():
    return {
        "selftest": scenario_selftest,
        "discover": scenario_discover,
        "bymac": lambda args, checks: scenario_discover(args, checks, mac=mac_key(args.mac)),
        "scale": scenario_scale,
        "silent": scenario_silent,
        "limit": scenario_limit,
        "causes": scenario_causes,
        "adapters": scenario_adapters,
        "queue": scenario_queue,
        "watch": scenario_watch,
        "interrupt": scenario_interrupt,
        "flood": scenario_flood,
        "flood-watch": scenario_flood_watch,
        "end": scenario_end,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scenario", choices=list(scenarios()))
    parser.add_argument("--count", type=int, default=12000, help="queue: datagrams sent to each socket")
    parser.add_argument("--tool", help="varnholt-discover (native, or the .exe with --wine)")
    parser.add_argument("--wine", action="store_true", help="run the tool under Wine in the lab")
    parser.add_argument("--port", type=int, help="--port for the tool (default: its own, 10001)")
    parser.add_argument("--timeout", type=float, help="--timeout for the tool (default: none, its own)")
    parser.add_argument("--within", type=float, help="seconds the program may run before it is killed")
    parser.add_argument("--python-library", help="causes: also run python -m varnholt over this library")
    parser.add_argument("--mac", help="bymac: the MAC address to ask for, as the tool takes it")
    parser.add_argument("--out", help="flood: write the measurement to this JSON file")
    parser.add_argument("--any-link-address", action="store_true",
                        help="accept requests from any address of their link, not only from its last one")
    args = parser.parse_args()
    checks = Checks()
    if args.scenario not in ("selftest", "queue") and not args.tool:
        parser.error("--tool is required")
    if args.scenario == "bymac" and not args.mac:
        parser.error("bymac needs --mac")
    # 77: the scenario could not run here (CTest's skip).
    if scenarios()[args.scenario](args, checks) == 77:
        return 77
    print("%d checks passed, %d failed" % (checks.passed, checks.failed), flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
