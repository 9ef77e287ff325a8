#!/usr/bin/env python3
"""How many retained records one read of the fleet view takes: a fleet lab
(tests/e2e/fleet/fleetlab.py) with one site and no devices, whose login
publishes N retained device records straight to the broker (a minimal
MQTT 3.1.1 client over TLS, QoS 1, in the site's namespace), then one run
of varnholt-discover --fleet --json from the broker's namespace, with the
broker's queue for a client as deployed (max_queued_messages 10000).

  fleet_records.py --name NAME --dir DIR --tool PROG --records N [N...]

As root. One JSON line per N: the records published and acknowledged,
the devices the view listed, whether it said complete, its elapsed_ms.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "fleet"))
from fleetlab import BASE, BROKER_ADDRESS, PORT, FleetLab  # noqa: E402

# Runs in the site's namespace: CONNECT with the site's login and
# certificate, N PUBLISH (QoS 1, retained), their PUBACKs, DISCONNECT.
PUBLISHER = r'''
import json, socket, ssl, struct, sys
address, port, topic, ca, cert, key, user, password_file, count = sys.argv[1:10]
count = int(count)
def length(n):
    out = b""
    while True:
        n, digit = divmod(n, 128)
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out
def text(t):
    raw = t.encode()
    return struct.pack("!H", len(raw)) + raw
password = open(password_file).readline().strip()
context = ssl.create_default_context(cafile=ca)
context.load_cert_chain(cert, key)
c = context.wrap_socket(socket.create_connection((address, int(port)), timeout=30), server_hostname=address)
body = text("MQTT") + bytes([4, 0xC2]) + struct.pack("!H", 60) + text("fleet-records") + text(user) + text(password)
c.sendall(b"\x10" + length(len(body)) + body)
assert c.recv(4)[:2] == b"\x20\x02"
out = b""
for i in range(count):
    mac = "02AB%08X" % i
    record = json.dumps({"name": "Record-%d" % i, "mac": ":".join(mac[k:k + 2] for k in range(0, 12, 2)),
                         "ip": "198.18.1.1", "first_seen": "2026-01-01T00:00:00.000Z",
                         "last_seen": "2026-01-01T00:00:00.000Z", "present": True}).encode()
    body = text(topic + "/devices/" + mac) + struct.pack("!H", i % 65535 + 1) + record
    out += b"\x33" + length(len(body)) + body
    if len(out) > 65536 or i == count - 1:
        c.sendall(out)
        out = b""
acked, data = 0, b""
while acked < count:
    data += c.recv(65536)
    while len(data) >= 4:
        assert data[0] == 0x40
        data, acked = data[4:], acked + 1
c.sendall(b"\xe0\x00")
print(acked)
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--records", type=int, nargs="+", required=True)
    opts = parser.parse_args()
    for count in opts.records:
        with FleetLab(opts.name, opts.dir, 300) as lab:
            site = lab.add_site("s00")
            lab.make_credentials()
            lab.start_broker()
            script = lab.path("publisher.py")
            with open(script, "w") as f:
                f.write(PUBLISHER)
            sent = subprocess.run(["ip", "netns", "exec", site.ns, "timeout", "120", sys.executable, script,
                                   BROKER_ADDRESS, str(PORT), "%s/%s" % (BASE, site.name), lab.path("ca.crt"),
                                   site.cert(), site.key(), site.name, site.password_file(), str(count)],
                                  capture_output=True, text=True, timeout=150)
            acked = int(sent.stdout.strip() or 0)
            started = time.time()
            view = subprocess.run(["ip", "netns", "exec", lab.broker_ns, "timeout", "60", opts.tool, "--fleet",
                                   "mqtts://%s:%d" % (BROKER_ADDRESS, PORT), "--json", "--username", "reader",
                                   "--password-file", lab.path("pw-reader"), "--cafile", lab.path("ca.crt"),
                                   "--cert", lab.path("reader.crt"), "--key", lab.path("reader.key")],
                                  capture_output=True, text=True, timeout=90)
            document = json.loads(view.stdout) if view.returncode == 0 else {}
            print(json.dumps({"records": count, "acknowledged": acked, "listed": len(document.get("devices", [])),
                              "complete": document.get("complete"), "elapsed_ms": document.get("elapsed_ms"),
                              "wall_s": round(time.time() - started, 2), "exit": view.returncode}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
