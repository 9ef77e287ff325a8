#!/usr/bin/env python3
"""The dissector over a capture taken in the lab.

Runs inside the lab's host namespace (scripts/lab.sh run ... --
lab_capture.py), with tests/e2e/lab/discovery.conf or another lab of
well-formed and malformed devices:

  lab_capture.py --tool PROGRAM [--timeout S] [--mac MAC --port N]

tcpdump records every UDP datagram in the host namespace while
varnholt-discover searches twice: for every device from its default port,
then for the device MAC (one whose replies come from another port than
10000) from port N. tshark with tools/wireshark/varnholt.lua then reads
the capture, once with its default preferences and once with the host's
reply port set to N, and every datagram the simulators logged (requests,
replies of every kind, acknowledgements) must be in the capture, shown
with the fields the simulator says it sent, a malformed one marked with
the fault of its kind.

Exit status 0 when every check passed, 1 otherwise.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from labkit import Checks, lab_dir, load_lab, read_log  # noqa: E402
import tsharkkit  # noqa: E402

DEVICE_PORT = 10000
DEFAULT_HOST_PORT = 10001
TOOL_GRACE = 30  # seconds a search may take beyond its --timeout

# The mark each malformed kind of the simulator must carry (docs/devsim.md).
# Two stray bytes after the last field, as in "empty-group", are too few
# for a field, whatever they say.
MARKS = {
    "truncated-field": "truncated",
    "unknown-tag": "tag",
    "no-value6": "value6",
    "value6-zero": "value6",
    "oversize": "oversize",
    "empty-name": "length",
    "trailing-bytes": "trailing",
    "bad-mac-length": "length",
    "bad-ip-length": "length",
    "empty-group": "trailing",
    "header-only": "value6",
    "short": "short",
}
# Kinds whose name field is missing or broken; the others carry it intact.
NO_NAME = ("empty-name", "header-only", "short")


class Capture:
    """tcpdump writing every UDP datagram of the namespace to a file. It
    writes to its standard output, which is opened here: after opening the
    interfaces it runs as an unprivileged user that may not create files
    in the lab's folder."""

    def __init__(self, path):
        self.path = path
        self.err_path = path + ".err"
        self.out = open(path, "wb")
        self.err = open(self.err_path, "wb")
        self.process = subprocess.Popen(["tcpdump", "-i", "any", "-n", "-U", "-w", "-", "udp"],
                                        stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)

    def wait_ready(self, limit=10.0):
        deadline = time.time() + limit
        while time.time() < deadline and self.process.poll() is None:
            with open(self.err_path, "rb") as f:
                if b"listening on" in f.read():
                    return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        self.err.close()
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace").strip()


def run_tool(checks, command):
    checks.note("running: " + " ".join(command))
    limit = float(command[command.index("--timeout") + 1]) + TOOL_GRACE
    try:
        p = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=limit)
    except subprocess.TimeoutExpired:
        checks.check(False, "%s did not end within %d s" % (command[0], limit))
        return
    checks.check(p.returncode == 0, "exit status %d, expected 0: %s"
                 % (p.returncode, p.stderr.decode("utf-8", "replace")[-400:]))


# --- what the simulators logged ---------------------------------------------

class Sent:
    """One datagram of a simulator's log, with the end points as the
    capture shows them."""

    def __init__(self, event, device=None):
        self.event = event
        self.kind = event["event"]
        self.payload = bytes.fromhex(event["hex"])
        self.device = device
        if self.kind == "request":
            self.source, self.destination = event["from"], "%s:%d" % (event["to"], DEVICE_PORT)
        elif self.kind == "ack":
            self.source, self.destination = event["from"], event["local"]
        else:
            self.source, self.destination = event["from"], event["to"]

    def key(self):
        return (self.source, self.destination, self.payload)

    def host_port(self):
        end = self.source if self.kind in ("request", "ack") else self.destination
        return int(end.rsplit(":", 1)[1])

    def describe(self):
        what = self.kind
        if self.device is not None:
            what += " of %s (%s)" % (self.device["name"], self.device["kind"])
        return "%s %s -> %s %s" % (what, self.source, self.destination, self.payload.hex())


def logged_datagrams():
    sent = []
    for link in load_lab()["links"]:
        events = read_log(link["log"])
        starts = [e for e in events if e["event"] == "start"]
        devices = dict((d["mac"], d) for d in starts[0]["devices"]) if starts else {}
        for e in events:
            if e["event"] in ("request", "ack"):
                sent.append(Sent(e))
            elif e["event"] == "reply":
                sent.append(Sent(e, devices.get(e["mac"])))
    return sent


# --- what the dissector must show -------------------------------------------

def text(hex_text):
    return bytes.fromhex(hex_text).decode("utf-8", "replace")


def colons(mac):
    return ":".join(mac[i:i + 2] for i in range(0, 12, 2)).lower()


def stated_fields(d):
    """The fields of a well-formed reply of device d, as tshark prints
    them: every field once, the group's in its order."""
    want = dict((k, []) for k in ("name", "mac", "mac_text", "ip", "value5", "value6", "value7", "text8",
                                  "text9", "value16"))
    fields = d["fields"]
    if "name" in fields:
        want["name"] = [text(d["name_hex"])]
    if "mac" in fields:
        want["mac"], want["mac_text"] = [colons(d["mac"])], [d["mac"]]
    if "ip" in fields:
        want["ip"] = [d["stated_ip"]]
    if "value5" in fields and d["value5"] is not None:
        want["value5"] = [str(d["value5"])]
    if "group" in fields:
        for sub in d["group"]:
            if sub in (8, 9):
                want["text%d" % sub] = [text(d["text%d_hex" % sub])]
            else:
                want["value%d" % sub] = [str(d["value%d" % sub])]
    return want


def check_common(checks, what, packet, sent, kind):
    checks.check(packet.one("varnholt.packet") == kind, "%s: shown as %r, expected %s"
                 % (what, packet.values.get("varnholt.packet"), kind))
    if len(sent.payload) >= 5:
        checks.check(packet.one("varnholt.type") == str(sent.payload[0]), "%s: type %r, expected %d"
                     % (what, packet.values.get("varnholt.type"), sent.payload[0]))
        checks.check(packet.one("varnholt.transaction") == str(sent.event["transaction"]),
                     "%s: transaction %r, logged %d" % (what, packet.values.get("varnholt.transaction"),
                                                        sent.event["transaction"]))


def check_request(checks, what, packet, sent):
    check_common(checks, what, packet, sent, "request")
    mac = sent.event["mac"]
    checks.check(len(sent.payload) == (13 if mac else 5), "%s: a request of %d bytes" % (what, len(sent.payload)))
    checks.check(packet.values.get("varnholt.mac_text", []) == ([mac] if mac else []),
                 "%s: MAC %r, the request named %r" % (what, packet.values.get("varnholt.mac_text"), mac))
    checks.check(not packet.malformed(), "%s: marked %s" % (what, packet.malformed()))


def check_ack(checks, what, packet, sent):
    check_common(checks, what, packet, sent, "acknowledgement")
    checks.check(len(sent.payload) == 5 and not packet.malformed(), "%s: %d bytes, marked %s"
                 % (what, len(sent.payload), packet.malformed()))


def check_reply(checks, what, packet, sent):
    d = sent.device
    if not checks.check(d is not None, "%s: from no device of the simulator's start" % what):
        return
    kind = d["kind"]
    check_common(checks, what, packet, sent, "unknown" if len(sent.payload) < 5 else "reply")
    want = stated_fields(d)
    if kind == "valid":
        checks.check(not packet.malformed(), "%s: marked %s %s" % (what, packet.malformed(), packet.experts))
        for key, values in want.items():
            got = packet.values.get("varnholt." + key, [])
            checks.check(got == values, "%s: %s shows %r, the device sent %r" % (what, key, got, values))
        return
    mark = MARKS.get(kind)
    if mark is None:
        checks.check(packet.malformed(), "%s: not marked malformed" % what)
    else:
        checks.check(packet.malformed() == [mark], "%s: marked %s, expected %s" % (what, packet.malformed(), mark))
    # What a malformed reply carries intact is shown as it was sent.
    for key in ("name", "mac_text", "ip"):
        got = packet.values.get("varnholt." + key, [])
        checks.check(not got or got == want[key], "%s: %s shows %r, the device sent %r" % (what, key, got, want[key]))
    if kind not in NO_NAME:
        checks.check(packet.values.get("varnholt.name", []) == want["name"], "%s: name %r, the device sent %r"
                     % (what, packet.values.get("varnholt.name"), want["name"]))


CHECKS = {"request": check_request, "ack": check_ack, "reply": check_reply}


def check_capture(checks, sent, default, moved, other_port):
    """default, moved: the packets that tshark showed without and with the
    reply port set to other_port."""
    def index(packets):
        by_key = {}
        for p in packets:
            by_key.setdefault((p.source, p.destination, p.payload), []).append(p)
        return by_key
    default_by, moved_by = index(default), index(moved)
    counts = {}
    for s in sent:
        counts.setdefault(s.key(), []).append(s)
    kinds = {}
    for key, copies in sorted(counts.items(), key=lambda kv: kv[1][0].event["t"]):
        s = copies[0]
        label = s.kind if s.device is None else "%s %s" % (s.kind, s.device["kind"])
        kinds[label] = kinds.get(label, 0) + len(copies)
        what = s.describe()
        captured = default_by.get(key, [])
        if not checks.check(len(captured) == len(copies), "%s: logged %d times, captured %d times"
                            % (what, len(copies), len(captured))):
            continue
        on_other_port = s.host_port() == other_port
        packets = moved_by.get(key, []) if on_other_port else captured
        if on_other_port and DEVICE_PORT not in (int(s.source.rsplit(":", 1)[1]),
                                                 int(s.destination.rsplit(":", 1)[1])):
            checks.check(not any(p.decoded() for p in captured), "%s: decoded before the reply port "
                         "preference named port %d" % (what, other_port))
        for p in packets:
            if checks.check(p.decoded(), "%s: not decoded" % what):
                CHECKS[s.kind](checks, what, p, s)
    checks.note("datagrams checked: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    for want in ["request", "ack", "reply valid"] + ["reply %s" % k for k in MARKS]:
        checks.check(want in kinds, "the lab sent no %s" % want)
    logged = set(counts)
    stray = [p.describe() for p in default if (p.source, p.destination, p.payload) not in logged]
    checks.check(not stray, "captured but logged by no simulator: %s" % stray[:5])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="varnholt-discover (native)")
    parser.add_argument("--timeout", type=float, default=3.0, help="--timeout of each search")
    parser.add_argument("--mac", default="02:56:48:00:14:01", help="the device of the second search")
    parser.add_argument("--port", type=int, default=10123, help="the host port of the second search")
    args = parser.parse_args()
    checks = Checks()
    capture_path = os.path.join(lab_dir(), "capture.pcap")

    capture = Capture(capture_path)
    try:
        if checks.check(capture.wait_ready(), "tcpdump did not start listening"):
            run_tool(checks, [args.tool, "--timeout", str(args.timeout)])
            run_tool(checks, [args.tool, "--timeout", str(args.timeout), "--mac", args.mac,
                              "--port", str(args.port)])
            time.sleep(0.5)  # the last acknowledgements reach the capture and the logs
    finally:
        tcpdump_said = capture.stop()
    checks.note("tcpdump: " + tcpdump_said.replace("\n", "; "))
    if checks.failed:
        print("%d checks passed, %d failed" % (checks.passed, checks.failed), flush=True)
        return 1

    with tsharkkit.Tshark() as tshark:
        default, default_err = tshark.read(capture_path)
        moved, moved_err = tshark.read(capture_path, ["reply_port:%d" % args.port])
    trouble = tsharkkit.lua_trouble(default, default_err) + tsharkkit.lua_trouble(moved, moved_err)
    checks.check(not trouble, "tshark reported Lua trouble: %s" % trouble[:10])
    checks.note("tshark read %d UDP datagrams" % len(default))

    sent = logged_datagrams()
    checks.check(any(s.host_port() == args.port for s in sent), "no datagram of the search from port %d "
                 "was logged" % args.port)
    check_capture(checks, sent, default, moved, args.port)
    print("%d checks passed, %d failed" % (checks.passed, checks.failed), flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
