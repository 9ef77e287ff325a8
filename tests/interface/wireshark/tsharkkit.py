"""What the dissector's tests share: a capture file writer, tshark with the
dissector run the supported way, and its JSON read back as the fields of
each packet.

tshark reads only a capture file here, never an interface. Called as root
it runs as the unprivileged user nobody (setpriv), on copies of the
capture and the script in a folder of its own; in every case its home is
that folder, so no personal plugin (an installed copy of the dissector)
and no personal preference is read.
"""
import json
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "wireshark", "varnholt.lua")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from labkit import ipv4_bytes  # noqa: E402
PROTO = "varnholt"
TSHARK_LIMIT = 120  # seconds for one tshark run


def tshark_missing():
    """Why tshark cannot run here, or None."""
    if shutil.which("tshark") is None:
        return "tshark is not installed (scripts/install-deps.sh installs it)"
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        return "running as root without setpriv to run tshark as an unprivileged user"
    return None


def write_pcap(path, datagrams):
    """datagrams: (source address, source port, destination address,
    destination port, payload[, bytes of the payload captured]) each, as
    Ethernet, IPv4 and UDP frames. The checksums are left 0 (none for
    UDP), which tshark accepts."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for number, datagram in enumerate(datagrams):
            src, sport, dst, dport, payload = datagram[:5]
            udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), number & 0xFFFF, 0, 64, 17, 0,
                             ipv4_bytes(src), ipv4_bytes(dst))
            frame = b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip + udp
            captured = len(frame) - len(payload) + (datagram[5] if len(datagram) > 5 else len(payload))
            f.write(struct.pack("<IIII", 1 + number // 1000000, number % 1000000, captured, len(frame)))
            f.write(frame[:captured])


class Obj(list):
    """A JSON object as its (key, value) pairs in order: tshark repeats a
    key for every occurrence of a field."""


def _pairs(node):
    """Every (key, value) below node, depth first, in document order."""
    if isinstance(node, Obj):
        for key, value in node:
            yield key, value
            yield from _pairs(value)
    elif isinstance(node, list):
        for value in node:
            yield from _pairs(value)


class Packet:
    def __init__(self, layers):
        self.layers = layers
        self.ours = [v for k, v in layers if k == PROTO]
        self.values = {}
        self.experts = []  # (abbreviation, message)
        for layer in self.ours:
            for key, value in _pairs(layer):
                if isinstance(value, str):
                    self.values.setdefault(key, []).append(value)
                if key == "_ws.expert" and isinstance(value, Obj):
                    abbr = [k for k, _ in value if k.startswith(PROTO + ".")]
                    message = [v for k, v in value if k == "_ws.expert.message"]
                    self.experts.append((abbr[0] if abbr else "", message[0] if message else ""))
        self.lua_errors = [k for k, _ in _pairs(layers) if k.lower().startswith("lua error")]
        udp = dict((k, v) for k, v in _pairs(layers) if k.startswith("udp.") and isinstance(v, str))
        ip = dict((k, v) for k, v in _pairs(layers) if k in ("ip.src", "ip.dst"))
        self.payload = bytes.fromhex(udp.get("udp.payload", "").replace(":", ""))
        self.source = "%s:%s" % (ip.get("ip.src"), udp.get("udp.srcport"))
        self.destination = "%s:%s" % (ip.get("ip.dst"), udp.get("udp.dstport"))

    def decoded(self):
        return bool(self.ours)

    def one(self, key):
        """The value of a field that occurs once, or None."""
        values = self.values.get(key, [])
        return values[0] if len(values) == 1 else None

    def malformed(self):
        return sorted(set(a[len(PROTO) + len(".malformed."):] for a, _ in self.experts
                          if a.startswith(PROTO + ".malformed.")))

    def describe(self):
        return "%s -> %s %s" % (self.source, self.destination, self.payload.hex())


class Tshark:
    """tshark with the dissector over capture files, in a temporary folder
    of its own (under the system's temporary folder, which every user can
    reach). Use it in a with statement: the folder goes at its end."""

    def __enter__(self):
        # As root, under /tmp: a private $TMPDIR may be closed to nobody.
        self.work = tempfile.mkdtemp(prefix="varnholt-tshark-", dir="/tmp" if os.geteuid() == 0 else None)
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)
        self.script = os.path.join(self.work, "varnholt.lua")
        shutil.copyfile(SCRIPT, self.script)
        self.prefix = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            os.chmod(self.work, 0o755)
            os.chmod(self.script, 0o644)
            os.chown(self.home, user.pw_uid, user.pw_gid)
            self.prefix = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                           "--clear-groups", "--"]
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def read(self, capture, prefs=()):
        """(packets, standard error) of tshark over capture, every UDP
        packet; prefs: "name:value" settings of the dissector."""
        copy = os.path.join(self.work, os.path.basename(capture) + ".read")
        shutil.copyfile(capture, copy)
        os.chmod(copy, 0o644)
        command = self.prefix + ["tshark", "-n", "-r", copy, "-X", "lua_script:" + self.script,
                                 "-Y", "udp and not icmp", "-T", "json"]
        for p in prefs:
            command += ["-o", "%s.%s" % (PROTO, p)]
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        run = subprocess.run(command, capture_output=True, timeout=TSHARK_LIMIT, env=env,
                             stdin=subprocess.DEVNULL, cwd=self.work)
        os.unlink(copy)
        stderr = run.stderr.decode("utf-8", "replace")
        if run.returncode != 0:
            raise RuntimeError("tshark ended with status %d: %s" % (run.returncode, stderr[-2000:]))
        text = run.stdout.decode("utf-8", "replace")
        doc = json.loads(text, object_pairs_hook=Obj) if text.strip() else []
        packets = []
        for entry in doc:
            source = dict(entry).get("_source")
            layers = dict(source).get("layers") if source is not None else None
            packets.append(Packet(layers if layers is not None else Obj()))
        return packets, stderr


def lua_trouble(packets, stderr):
    """Lua errors and warnings that tshark reported, as text lines."""
    lines = [l for l in stderr.splitlines() if "lua" in l.lower() or "error" in l.lower()]
    for p in packets:
        lines += ["%s: %s" % (p.describe(), e) for e in p.lua_errors]
    return lines
