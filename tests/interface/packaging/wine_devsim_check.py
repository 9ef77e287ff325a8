#!/usr/bin/env python3
"""In a lab whose simulators are the zip's varnholt-devsim.exe under Wine,
the zip's varnholt-discover.exe (under Wine too) finds every device with
the values that its simulator states, and each simulator logged the
requests, its replies from its device's address and their
acknowledgements.

  wine_devsim_check.py DISCOVER.exe
Run through scripts/lab.sh (lab.sh run CONFIG -- wine_devsim_check.py ...).
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from labkit import Checks, lab_dir, load_lab, read_log  # noqa: E402

LIMIT = 180  # seconds for the tool under Wine, its start included


def mac_colons(key):
    return ":".join(key[i:i + 2] for i in range(0, 12, 2))


def main():
    tool = sys.argv[1]
    checks = Checks()
    out_path = os.path.join(lab_dir(), "tool.out")
    # A file, not a pipe: Wine's background processes keep inherited handles.
    with open(out_path, "wb") as out:
        started = time.time()
        try:
            status = subprocess.run([os.environ["VARNHOLT_LAB"], "wine", "--", tool, "--json"], stdout=out,
                                    stdin=subprocess.DEVNULL, timeout=LIMIT).returncode
        except subprocess.TimeoutExpired:
            status = None
    checks.note("%s --json ended after %.1f s with status %s" % (tool, time.time() - started, status))
    checks.check(status == 0, "the tool's status is %s, expected 0" % status)
    with open(out_path, "rb") as f:
        text = f.read().decode("utf-8", errors="replace").replace("\r", "")
    try:
        result = json.loads(text)
    except ValueError:
        checks.check(False, "the tool's output is no JSON: %r" % text[:300])
        result = {"devices": []}
    found = {d["mac"]: d for d in result["devices"]}

    time.sleep(0.3)  # the simulators log the last acknowledgements
    expected = 0
    for link in load_lab()["links"]:
        events = read_log(link["log"])
        start = [e for e in events if e["event"] == "start"]
        if not checks.check(len(start) == 1, "link %s: %d start events" % (link["name"], len(start))):
            continue
        requests = [e for e in events if e["event"] == "request"]
        checks.check(len(requests) == 3 and all(e["to"] == "255.255.255.255" and e["iface"] for e in requests),
                     "link %s: requests logged as %s" % (link["name"], requests))
        for d in start[0]["devices"]:
            expected += 1
            mac = mac_colons(d["mac"])
            got = found.get(mac)
            if not checks.check(got is not None, "%s (%s) was not found" % (d["name"], mac)):
                continue
            want = {"name": d["name"], "ip": d["stated_ip"], "value6": d["value6"], "value7": d["value7"],
                    "text8": bytes.fromhex(d["text8_hex"]).decode(), "text9": bytes.fromhex(d["text9_hex"]).decode(),
                    "value16": d["value16"], "replies": 3}
            for key, value in want.items():
                checks.check(got[key] == value, "%s: %s is %r, expected %r" % (d["name"], key, got[key], value))
            source = "%s:%d" % (d["ip"], d["port"])
            replies = [e for e in events if e["event"] == "reply" and e["mac"] == d["mac"]]
            checks.check(len(replies) == 3 and all(e["from"] == source for e in replies),
                         "%s: replies logged as %s, expected 3 from %s" % (d["name"], replies, source))
            acks = [e for e in events if e["event"] == "ack" and d["mac"] in e["devices"]]
            checks.check(len(acks) == 3, "%s: %d acknowledgements reached its socket, expected 3"
                         % (d["name"], len(acks)))
    checks.check(len(found) == expected, "%d devices found, the simulators have %d" % (len(found), expected))
    print("%d checks passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
