#!/usr/bin/env python3
"""A scripted device for the namespace test.

Listens on UDP port 10000 of every address of its namespace and logs every
datagram as one JSON line: the interface it arrived on, its source and
destination and its bytes. It answers the first copy of every discovery
request per interface and transaction with one reply, from port 10000 to the
request's source; on the interface named by --oversize it first sends a
datagram of more than 150 bytes whose first 150 bytes would decode as a
reply on their own. It ends after --seconds, or when the file --stop names
exists.
"""

import argparse
import json
import os
import select
import socket
import struct
import time

IP_PKTINFO = 8  # Linux; the socket module does not name it
DISCOVERY_PORT = 10000


def field(tag, value):
    return bytes([tag, len(value)]) + value


def reply(transaction, name, mac, ip, value6, text9):
    group = (field(6, struct.pack("<H", value6)) + field(7, struct.pack("<H", 0x0707)) +
             field(8, b"ab") + field(9, text9) + field(16, struct.pack("<I", 0xA1B2C3D4)))
    return (bytes([2]) + struct.pack("<I", transaction) + field(1, name) + field(2, mac) +
            field(3, socket.inet_aton(ip)) + field(4, group))


def oversize(transaction):
    """A reply of exactly 150 bytes, then a further field: 160 bytes in all."""
    head = reply(transaction, b"", b"\x02\x00\x00\x00\x00\xee", "198.18.99.99", 1, b"")
    head = head[:5] + head[7:]  # no name field yet
    name = b"OVERSIZE" + b"o" * (150 - len(head) - 2 - 8)
    datagram = head + field(1, name)
    assert len(datagram) == 150
    return datagram + field(5, b"\x00\x00\x00\x00") + b"\x01\x00\x00\x00"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--stop", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--oversize", default="")
    # interface=name,mac,ip for each interface that answers
    parser.add_argument("--device", action="append", default=[])
    args = parser.parse_args()

    devices = {}
    for description in args.device:
        interface, rest = description.split("=", 1)
        name, mac, ip = rest.split(",")
        devices[interface] = (name.encode(), bytes.fromhex(mac), ip)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(("0.0.0.0", DISCOVERY_PORT))
    with open(args.ready, "w") as f:
        f.write("ready\n")

    answered = set()
    deadline = time.monotonic() + args.seconds
    with open(args.log, "a", buffering=1) as log:
        while time.monotonic() < deadline and not os.path.exists(args.stop):
            readable, _, _ = select.select([sock], [], [], 0.05)
            if not readable:
                continue
            data, ancillary, _, (source, port) = sock.recvmsg(2048, socket.CMSG_SPACE(12))
            interface, destination = "?", "?"
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    index = struct.unpack("i", value[:4])[0]
                    interface = socket.if_indextoname(index)
                    destination = socket.inet_ntoa(value[8:12])
            kind = {1: "request", 3: "ack"}.get(data[0] if data else -1, "other")
            transaction = struct.unpack("<I", data[1:5])[0] if len(data) >= 5 else None
            log.write(json.dumps({"kind": kind, "interface": interface, "source": source, "port": port,
                                  "destination": destination, "transaction": transaction,
                                  "hex": data.hex()}) + "\n")
            if kind != "request" or interface not in devices or (interface, transaction) in answered:
                continue
            answered.add((interface, transaction))
            name, mac, ip = devices[interface]
            if interface == args.oversize:
                sock.sendto(oversize(transaction), (source, port))
            sock.sendto(reply(transaction, name, mac, ip, 0x0102, b"link " + interface.encode()),
                        (source, port))


if __name__ == "__main__":
    main()
