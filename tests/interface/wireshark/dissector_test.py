#!/usr/bin/env python3
"""The dissector over crafted datagrams, without a network: a capture file
written here, read back by tshark with tools/wireshark/varnholt.lua.

  dissector_test.py [--seed N] [--random N]

1. A table of datagrams, each with what the dissector must show: the kind
   of packet, field values, and the malformed marks (exactly those).
2. The host's reply port as a preference: a reply to another port is
   decoded only once the preference names that port.
3. Fuzz-ish: random datagrams, random runs of fields, and every cut of a
   full reply. tshark must report no Lua error for any of them, and a
   reply must be marked malformed exactly when the lab's reference reader
   (tests/e2e/lab/lab_check.py) refuses it.

Exit status 0 when every check passed, 1 otherwise, 77 when tshark
cannot run here.
"""
import argparse
import os
import random
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from labkit import Checks  # noqa: E402
from lab_check import decode_reply  # noqa: E402
import tsharkkit  # noqa: E402

HOST = "198.18.0.1"
DEVICE = "198.18.0.20"


# --- building datagrams -----------------------------------------------------

def header(kind, tx):
    return struct.pack("<BI", kind, tx)


def field(tag, value):
    return bytes([tag, len(value)]) + value


def group(*subfields):
    return field(4, b"".join(subfields))


def u16(sub, v):
    return field(sub, struct.pack("<H", v))


def u32(sub, v):
    return field(sub, struct.pack("<I", v))


NAME = field(1, b"Pump 1")
MAC = field(2, bytes.fromhex("025648000A01"))
IP = field(3, bytes([198, 18, 10, 11]))
GROUP = group(u16(6, 1), u16(7, 2), field(8, b"PV-1"), field(9, b"Hall A"), u32(16, 305419896))
VALUE5 = u32(5, 7)
FULL = header(2, 77) + NAME + MAC + IP + GROUP + VALUE5
FULL_FIELDS = {"name": ["Pump 1"], "mac": ["02:56:48:00:0a:01"], "mac_text": ["025648000A01"],
               "ip": ["198.18.10.11"], "value6": ["1"], "value7": ["2"], "text8": ["PV-1"],
               "text9": ["Hall A"], "value16": ["305419896"], "value5": ["7"], "transaction": ["77"],
               "type": ["2"]}


def filler(total):
    """A group of `total` bytes that receivers skip (sub-tag 10)."""
    return field(4, bytes([10, total - 4]) + bytes(total - 4))


# Each case: description, payload, expected packet kind, malformed marks,
# field values (without the "varnholt." prefix), other experts that must
# be among those shown.
CASES = [
    ("request for every device", header(1, 4294967295), "request", [],
     {"type": ["1"], "transaction": ["4294967295"], "mac": []}, []),
    ("request naming a device", header(1, 1) + field(2, bytes.fromhex("001122334455")), "request", [],
     {"transaction": ["1"], "mac": ["00:11:22:33:44:55"], "mac_text": ["001122334455"], "tag": ["2"],
      "length": ["6"]}, []),
    ("acknowledgement", header(3, 305419896), "acknowledgement", [],
     {"type": ["3"], "transaction": ["305419896"]}, []),
    ("shortest reply", header(2, 9) + bytes([4, 4, 6, 2, 1, 0]), "reply", [],
     {"value6": ["1"], "name": [], "mac": []}, []),
    ("every field", FULL, "reply", [], FULL_FIELDS, []),
    ("fields and sub-fields in another order",
     header(2, 77) + VALUE5 + group(u32(16, 305419896), field(9, b"Hall A"), field(8, b"PV-1"), u16(7, 2),
                                    u16(6, 1)) + IP + MAC + NAME, "reply", [], FULL_FIELDS, []),
    ("any type byte is a reply's", header(200, 5) + GROUP, "reply", [], {"type": ["200"], "value6": ["1"]}, []),
    ("type 1 with a reply's fields", header(1, 5) + NAME + GROUP, "reply", [],
     {"name": ["Pump 1"], "value6": ["1"]}, ["type_ignored"]),
    ("name of 44 bytes, shown whole", header(2, 1) + field(1, b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh")
     + GROUP, "reply", [], {"name": ["ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh"]}, ["name_cut"]),
    ("unknown sub-tag ends the group, the next field is read",
     header(2, 1) + group(u16(6, 3), field(10, b"zz"), u16(7, 9)) + IP, "reply", [],
     {"value6": ["3"], "value7": [], "ip": ["198.18.10.11"]}, ["group_end"]),
    ("sub-field texts at their limits, and empty",
     header(2, 1) + group(u16(6, 1), field(8, b"abcde"), field(9, b"9" * 40)) + group(field(8, b""), field(9, b"")),
     "reply", [], {"text8": ["abcde", ""], "text9": ["9" * 40, ""]}, []),
    ("a text 8 of 6 bytes ends the group", header(2, 1) + group(u16(6, 1), field(8, b"abcdef"), u16(7, 4)),
     "reply", [], {"text8": [], "value7": []}, ["group_end"]),
    ("a text 9 of 41 bytes ends the group", header(2, 1) + group(u16(6, 1), field(9, b"x" * 41)), "reply", [],
     {"text9": []}, ["group_end"]),
    ("a sub-field past the group's end", header(2, 1) + group(u16(6, 1), bytes([7, 2, 1])) + NAME, "reply", [],
     {"value7": [], "name": ["Pump 1"]}, ["group_end"]),
    ("two groups", header(2, 1) + group(u16(6, 1), u16(7, 2)) + group(u16(6, 5)), "reply", [],
     {"value6": ["1", "5"], "value7": ["2"]}, []),
    ("150 bytes, padded", FULL + filler(150 - len(FULL)), "reply", [], {"name": ["Pump 1"]}, ["group_end"]),
] + [
    # Malformed: what receivers refuse.
    ("%d bytes" % n, header(2, 1)[:n], "unknown", ["short"], {}, []) for n in (1, 4)
] + [
    ("header alone", header(2, 1), "reply", ["value6"], {"transaction": ["1"]}, []),
    ("value 6 is zero", header(2, 1) + NAME + group(u16(6, 0)), "reply", ["value6"], {"value6": ["0"]}, []),
    ("no sub-field 6", header(2, 1) + NAME + group(u16(7, 3)), "reply", ["value6"], {"value7": ["3"]}, []),
    ("a later value 6 of zero", header(2, 1) + group(u16(6, 4)) + group(u16(6, 0)), "reply", ["value6"], {}, []),
    ("a value 6 past the group's end is not stored", header(2, 1) + group(bytes([6, 2, 1])), "reply",
     ["value6"], {"value6": []}, ["group_end"]),
    ("one byte after the last field", FULL + b"\x01", "reply", ["trailing"], {"name": ["Pump 1"]}, []),
    ("two bytes after the last field", FULL + b"\x05\x00", "reply", ["trailing"], {}, []),
    ("empty name", header(2, 1) + field(1, b"") + GROUP, "reply", ["length"], {"name": []}, []),
    ("name longer than the datagram", header(2, 1) + GROUP + bytes([1, 20]) + b"cut", "reply", ["truncated"],
     {"value6": ["1"]}, []),
    ("MAC field of 5 bytes", header(2, 1) + field(2, b"\x02VH\x00\x0a") + GROUP, "reply", ["length"],
     {"mac": []}, []),
    ("MAC field of 7 bytes", header(2, 1) + field(2, b"\x02VH\x00\x0a\x01\x02") + GROUP, "reply", ["length"],
     {"mac": []}, []),
    ("address field of 3 bytes", header(2, 1) + field(3, b"\xc6\x12\x0a") + GROUP, "reply", ["length"],
     {"ip": []}, []),
    ("value 5 of 3 bytes", header(2, 1) + field(5, b"\x01\x02\x03") + GROUP, "reply", ["length"],
     {"value5": []}, []),
    ("empty group after a good one", FULL + b"\x04\x00", "reply", ["trailing"], {}, []),
    ("empty group, then a field", header(2, 1) + GROUP + field(4, b"") + NAME, "reply", ["length"],
     {"name": ["Pump 1"]}, []),
    ("group longer than the datagram", header(2, 1) + bytes([4, 30, 6, 2, 1, 0]), "reply", ["truncated"], {}, []),
    ("172 bytes", FULL + filler(150 - len(FULL)) + filler(22), "reply", ["oversize"], {"name": ["Pump 1"]}, []),
] + [
    ("tag %d" % tag, header(2, 1) + GROUP + field(tag, b"\x00\x00") + NAME, "reply", ["tag"],
     {"name": ["Pump 1"]}, []) for tag in (0, 6, 9, 255)
]


def check_case(checks, packet, case):
    what, payload, kind, marks, fields, notes = case
    if not checks.check(packet.decoded(), "%s: not decoded (%s)" % (what, packet.describe())):
        return
    checks.check(packet.one("varnholt.packet") == kind, "%s: shown as %r, expected %s"
                 % (what, packet.values.get("varnholt.packet"), kind))
    checks.check(packet.malformed() == sorted(marks), "%s: malformed marks %s, expected %s (%s)"
                 % (what, packet.malformed(), sorted(marks), packet.experts))
    for key, want in fields.items():
        got = packet.values.get("varnholt." + key, [])
        checks.check(got == want, "%s: %s shows %r, expected %r" % (what, key, got, want))
    shown = [a for a, _ in packet.experts]
    for note in notes:
        checks.check("varnholt." + note in shown, "%s: no %s note among %s" % (what, note, shown))
    for abbr, message in packet.experts:
        checks.check(message.strip() != "", "%s: expert %s without a message" % (what, abbr))


# --- random datagrams -------------------------------------------------------

def random_field(rng):
    tag = rng.choice([1, 2, 3, 4, 5, 1, 4, 4, 0, 6, 9])
    if tag == 4:
        subs = b"".join(bytes([rng.choice([6, 7, 8, 9, 16, 10]), rng.choice([0, 1, 2, 4, 5, 6, 40, 41])])
                        + rng.randbytes(rng.randrange(0, 12)) for _ in range(rng.randrange(0, 5)))
        value = subs
    else:
        value = rng.randbytes(rng.choice([0, 3, 4, 5, 6, 7, rng.randrange(0, 60)]))
    length = len(value) if rng.random() < 0.85 else rng.randrange(0, 256)
    return bytes([tag, length]) + value


def random_datagrams(rng, count):
    out = []
    for _ in range(count):
        if rng.random() < 0.5:
            out.append(rng.randbytes(rng.randrange(0, 200)))
        else:
            body = b"".join(random_field(rng) for _ in range(rng.randrange(0, 6)))
            tail = rng.randbytes(rng.choice([0, 0, 0, 1, 2]))
            out.append(header(rng.choice([1, 2, 3, 2, 0, 255]), rng.getrandbits(32)) + body + tail)
    # Every cut of a full reply, and the full reply with each byte changed.
    out += [FULL[:n] for n in range(len(FULL))]
    for i in range(len(FULL)):
        changed = bytearray(FULL)
        changed[i] = rng.choice([0, 1, 2, 3, 4, 5, 6, 255, changed[i] ^ 0x80])
        out.append(bytes(changed))
    return out


def check_fuzz(checks, packets, payloads):
    refused_but_clean = []
    taken_but_marked = []
    for packet, payload in zip(packets, payloads):
        if not payload:
            continue  # UDP hands an empty payload to no dissector
        if not checks.check(packet.decoded(), "random datagram %s: not decoded" % payload.hex()):
            continue
        kind = packet.one("varnholt.packet")
        checks.check(kind in ("request", "reply", "acknowledgement", "unknown"),
                     "random datagram %s: shown as %r" % (payload.hex(), kind))
        if kind != "reply":
            continue
        taken = decode_reply(payload) is not None
        if taken and packet.malformed():
            taken_but_marked.append((payload.hex(), packet.malformed()))
        if not taken and not packet.malformed():
            refused_but_clean.append(payload.hex())
    checks.check(not taken_but_marked, "replies a receiver takes, marked malformed: %s" % taken_but_marked[:5])
    checks.check(not refused_but_clean, "replies a receiver refuses, not marked: %s" % refused_but_clean[:5])


def check_cuts(checks, packets):
    """A reply of 150 bytes captured in part, 1 to 149 bytes of it."""
    for n, cut in enumerate(packets, 1):
        checks.check(cut.decoded() and not cut.malformed() and "varnholt.capture_cut" in [a for a, _ in cut.experts]
                     and cut.values.get("varnholt.name", []) == (["Pump 1"] if n >= 5 + len(NAME) else []),
                     "a reply with %d bytes captured: %s, %s" % (n, cut.values, cut.experts))


def check_ports(checks, default, moved):
    """Replies from port 10007 to ports 10001 and 10123, read with the
    default reply port and with reply_port 10123."""
    to_default, to_other = default["ports"]
    checks.check(to_default.decoded() and to_default.one("varnholt.name") == "Pump 1",
                 "reply from port 10007 to the default host port not decoded")
    checks.check(not to_other.decoded(), "reply to port 10123 decoded before the preference named it")
    to_default, to_other = moved["ports"]
    checks.check(to_other.decoded() and to_other.one("varnholt.mac_text") == "025648000A01",
                 "reply to port 10123 not decoded with reply_port 10123")
    checks.check(not to_default.decoded(), "reply from 10007 to 10001 still decoded after the preference moved")
    checks.check(all(p.decoded() for p in moved["cases"]), "datagrams to and from port 10000 not decoded "
                 "with the preference moved")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=20240917)
    parser.add_argument("--random", type=int, default=400, help="random datagrams besides the cuts")
    args = parser.parse_args()
    why = tsharkkit.tshark_missing()
    if why:
        print("skipped: " + why)
        return 77
    checks = Checks()
    rng = random.Random(args.seed)
    fuzz = random_datagrams(rng, args.random)
    checks.note("%d cases, %d random datagrams (seed %d)" % (len(CASES), len(fuzz), args.seed))

    # Requests and acknowledgements go to the device's port 10000, replies
    # come from it, or from port 10007 (to the default host port and to
    # another).
    sections = [
        ("cases", [(HOST, 10001, DEVICE, 10000, c[1]) if c[2] in ("request", "acknowledgement")
                   else (DEVICE, 10000, HOST, 10001, c[1]) for c in CASES]),
        ("fuzz", [(DEVICE, 10000, HOST, 10001, p) for p in fuzz]),
        ("ports", [(DEVICE, 10007, HOST, 10001, FULL), (DEVICE, 10007, HOST, 10123, FULL)]),
        ("cuts", [(DEVICE, 10000, HOST, 10001, FULL + filler(150 - len(FULL)), n) for n in range(1, 150)]),
    ]
    datagrams = [d for _, part in sections for d in part]
    with tempfile.TemporaryDirectory(prefix="varnholt-dissector-") as work, tsharkkit.Tshark() as tshark:
        capture = os.path.join(work, "crafted.pcap")
        tsharkkit.write_pcap(capture, datagrams)
        runs = [tshark.read(capture), tshark.read(capture, ["reply_port:10123"])]

    read = []
    for packets, stderr in runs:
        trouble = tsharkkit.lua_trouble(packets, stderr)
        checks.check(not trouble, "tshark reported Lua trouble: %s" % trouble[:10])
        if not checks.check(len(packets) == len(datagrams), "tshark read %d packets of %d"
                            % (len(packets), len(datagrams))):
            print("%d checks passed, %d failed" % (checks.passed, checks.failed))
            return 1
        by_section, at = {}, 0
        for name, part in sections:
            by_section[name] = packets[at:at + len(part)]
            at += len(part)
        read.append(by_section)
    default, moved = read
    for packet, case in zip(default["cases"], CASES):
        check_case(checks, packet, case)
    check_fuzz(checks, default["fuzz"], fuzz)
    check_cuts(checks, default["cuts"])
    check_ports(checks, default, moved)

    print("%d checks passed, %d failed" % (checks.passed, checks.failed), flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
