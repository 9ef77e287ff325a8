"""What the lab's check scripts share: a tally of checks, the lab's
description and the simulators' JSON-lines logs in $VARNHOLT_LAB_DIR
(written by scripts/lab.sh), its links, and IPv4 addresses as text and as
the four bytes of the wire."""
import ipaddress
import json
import os
import subprocess
import sys


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, condition, message):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL: " + message, flush=True)
        return condition

    def note(self, message):
        print("  " + message, flush=True)


def lab_dir():
    d = os.environ.get("VARNHOLT_LAB_DIR")
    if not d:
        sys.exit("%s: run me through scripts/lab.sh (VARNHOLT_LAB_DIR is not set)"
                 % os.path.basename(sys.argv[0]))
    return d


def load_lab():
    with open(os.path.join(lab_dir(), "lab.json")) as f:
        return json.load(f)


def read_log(path, strict=True):
    """The events of a simulator's log, [] while it has none. A line that
    does not parse ends the run when strict; otherwise it is skipped (the
    last line of a simulator that was killed may be cut short)."""
    events = []
    if not os.path.exists(path):
        return events
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            try:
                events.append(json.loads(line))
            except ValueError as e:
                if strict:
                    raise SystemExit("%s:%d does not parse: %s" % (path, number, e))
    return events


# --- IPv4 addresses -------------------------------------------------------

def address_of(interface):
    """"198.18.40.1" of "198.18.40.1/24" (an address as the lab configures
    it); an address without a prefix stays as it is."""
    return str(ipaddress.ip_interface(interface).ip)


def broadcast_of(interface):
    """The directed broadcast address of ADDRESS/PREFIX's network."""
    return str(ipaddress.ip_interface(interface).network.broadcast_address)


def ipv4_bytes(text):
    """The four bytes of a dotted-decimal address, in network order."""
    return ipaddress.IPv4Address(text).packed


def ipv4_text(raw):
    """The dotted-decimal text of four bytes in network order."""
    return str(ipaddress.IPv4Address(bytes(raw)))


# --- junk ---------------------------------------------------------------

# A sender of junk for `python3 -c TRICKLE SOURCE TARGET PORT RATE SECONDS`:
# RATE datagrams a second for SECONDS from SOURCE to TARGET:PORT, on a fixed
# schedule so that a late send catches up; it prints "ready" once bound.
TRICKLE = """
import socket, sys, time
source, target, port, rate, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0))
print("ready", flush=True)
start = time.monotonic()
for k in range(int(rate * seconds)):
    time.sleep(max(0, start + k / rate - time.monotonic()))
    s.sendto(b"junk", (target, port))
"""


# --- the lab's links ------------------------------------------------------

def host_addresses(iface):
    """The IPv4 addresses of a host interface, in the kernel's order; none
    once the interface is gone (a test may delete a link)."""
    shown = subprocess.run(["ip", "-j", "-4", "addr", "show", "dev", iface],
                           capture_output=True, text=True, timeout=20)
    if shown.returncode != 0:
        return []
    result = []
    for link in json.loads(shown.stdout):
        for a in link.get("addr_info", []):
            if a.get("family") == "inet":
                result.append(a["local"])
    return result


class Link:
    """One link of the lab: the host's interface and its addresses, the
    devices' namespace, and its simulator's log (read by load)."""

    def __init__(self, desc):
        self.name = desc["name"]
        self.host_iface = desc["host_iface"]
        self.device_ns = desc["device_ns"]
        self.configured = desc["addresses"]  # ADDRESS/PREFIX, as configured
        self.addresses = host_addresses(self.host_iface)  # as the kernel lists them now
        self.log_path = desc["log"]
        self.ready_path = self.log_path[:-len(".jsonl")] + ".ready"
        self.events = []
        self.devices = []

    def load(self, strict=True):
        """Reads the simulator's log again: its events, and the devices its
        start event lists. Not strict for a simulator that a test killed,
        whose last line may be cut short."""
        self.events = read_log(self.log_path, strict)
        starts = [e for e in self.events if e["event"] == "start"]
        self.devices = starts[0]["devices"] if starts else []
        return self.events

    def of(self, kind):
        return [e for e in self.events if e["event"] == kind]

    def acks_by_mac(self):
        """How often each device was acknowledged, by MAC, in the events
        loaded last."""
        counts = {}
        for e in self.of("ack"):
            for mac in e.get("devices", []):
                counts[mac] = counts.get(mac, 0) + 1
        return counts

    def simulator_pid(self):
        with open(self.ready_path) as f:
            return int(f.read().split()[0])


def load_links(strict=True):
    """The lab's links, each with its simulator's log loaded."""
    links = [Link(d) for d in load_lab()["links"]]
    for link in links:
        link.load(strict)
    return links
