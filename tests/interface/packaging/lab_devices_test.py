#!/usr/bin/env python3
"""The lab's commands for one device, as the watch walk-through of
docs/devsim.md uses them: while varnholt-discover watches, a device is
stopped, changed and started again with `lab.sh device`, and the watch
reports each change; wrong commands and configurations are refused with
what is wrong.

  lab_devices_test.py LAB-SCRIPT ID DIR DEVSIM DISCOVER LIMIT

Needs root (the lab); exits with 77 without it. Every step is bounded, the
whole test by LIMIT seconds; the lab is torn down at the end, also on
failure.
"""
import json
import os
import subprocess
import sys
import time

CONFIG = """link a 198.18.40.1/24
link b 198.18.41.1/24
simulator a --answer first
simulator b --answer first
device a name=Pump mac=02:56:48:00:28:01 ip=198.18.40.11 value6=1 text9="Hall A"
device a name=Valve mac=02:56:48:00:28:02 ip=198.18.40.12 value6=2
device b name=Gate mac=02:56:48:00:29:01 ip=198.18.41.11 value6=3
"""

# Configurations the lab must refuse before it builds anything, and what
# its message must say.
BAD_CONFIGS = [
    ("link a 198.18.40.1/24\ndevice a name=X mac=02:00:00:00:00:01 ip=198.18.40.300\n",
     "device address 198.18.40.300 is not an IPv4 address"),
    ("link a 198.18.40.1/24\ndevice a name=X mac=02:00:00:00:00:01 ip=10.0.0.1\n",
     "device address 10.0.0.1 lies outside 198.18.0.0/15"),
    ("link a 198.18.40.256/24\n", "address 198.18.40.256 is not an IPv4 address"),
    ("link a 192.0.2.1/24\n", "address 192.0.2.1 lies outside 198.18.0.0/15"),
]

# Device commands the lab must refuse (status 2), and what it must say.
BAD_COMMANDS = [
    (["stop", "Nobody"], "no device is named Nobody"),
    (["set", "Pump", "ip=198.18.40.300"], "198.18.40.300 is not an IPv4 address"),
    (["set", "Pump", "ip=192.0.2.7"], "192.0.2.7 lies outside 198.18.0.0/15"),
    (["set", "Pump", "value6=many"], "refused the change"),
    (["set", "Pump"], "device set NAME KEY=VALUE"),
    (["jump", "Pump"], "device list, device stop NAME"),
]


class Failure(Exception):
    pass


def main():
    lab, lab_id, work, devsim, discover, limit = sys.argv[1:7]
    deadline = time.monotonic() + float(limit)
    if os.geteuid() != 0:
        print("skipped: the lab needs root (network namespaces)")
        return 77
    os.makedirs(work, exist_ok=True)
    base = ["bash", lab, "--id", lab_id, "--dir", os.path.join(work, "lab"), "--devsim", devsim,
            "--duration", str(int(float(limit)) + 60)]

    def left():
        return max(1.0, deadline - time.monotonic())

    def lab_run(*args):
        result = subprocess.run(base + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, timeout=min(60, left()))
        return result.returncode, result.stderr.decode(errors="replace")

    def namespaces():
        listed = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, timeout=30).stdout.decode()
        return [line.split()[0] for line in listed.splitlines() if line.startswith("vhC" + lab_id)]

    failures = []

    def check(condition, message):
        print(("ok: " if condition else "FAIL: ") + message)
        if not condition:
            failures.append(message)

    for number, (text, expected) in enumerate(BAD_CONFIGS):
        path = os.path.join(work, "bad%d.conf" % number)
        with open(path, "w") as f:
            f.write(text)
        status, stderr = lab_run("--fresh", "up", path)
        check(status == 1 and expected in stderr and not namespaces(),
              "up refuses %r: %s (status %d: %s)" % (text.splitlines()[-1], expected, status, stderr.strip()))

    config = os.path.join(work, "watch.conf")
    with open(config, "w") as f:
        f.write(CONFIG)
    events = os.path.join(work, "watch.jsonl")
    try:
        status, stderr = lab_run("--fresh", "up", config)
        if status != 0:
            raise Failure("the lab did not come up: " + stderr)
        with open(events, "w") as out:
            # Bounded by timeout inside the lab; lab.sh down ends it too.
            watch = subprocess.Popen(base + ["exec", "--", "timeout", str(int(left())), discover, "--watch", "1",
                                             "--quiet", "0.5", "--timeout", "5", "--json"],
                                     stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def seen():
            found = []
            with open(events) as f:
                for line in f:
                    try:
                        found.append(json.loads(line))
                    except ValueError:
                        pass  # a line being written
            return found

        def wait_for(what, predicate, since):
            until = min(deadline, time.monotonic() + 30)
            while time.monotonic() < until:
                hits = [e for e in seen()[since:] if predicate(e)]
                if hits:
                    return hits[0]
                if watch.poll() is not None:
                    raise Failure("the watch ended (status %d) before %s" % (watch.returncode, what))
                time.sleep(0.2)
            raise Failure("no %s within 30 s; the watch wrote: %s" % (what, seen()))

        for name in ("Pump", "Valve", "Gate"):
            wait_for("appearance of " + name, lambda e, n=name: e.get("event") == "appeared" and e.get("name") == n, 0)

        mark = len(seen())
        status, stderr = lab_run("device", "stop", "Valve")
        check(status == 0, "device stop Valve (%d: %s)" % (status, stderr.strip()))
        wait_for("Valve leaving", lambda e: e.get("event") == "left" and e.get("name") == "Valve", mark)
        check(not [e for e in seen()[mark:] if e.get("name") in ("Pump", "Gate") and e.get("event") == "left"],
              "the other devices stay while Valve is stopped")

        mark = len(seen())
        status, stderr = lab_run("device", "set", "02-56-48-00-28-01", "ip=198.18.40.99", "value6=5",
                                 'text9="Hall B"')
        check(status == 0, "device set by MAC (%d: %s)" % (status, stderr.strip()))
        change = wait_for("change of Pump", lambda e: e.get("event") == "changed" and e.get("name") == "Pump", mark)
        changed = change.get("changed", {})
        check(changed.get("ip") == {"old": "198.18.40.11", "new": "198.18.40.99"}
              and changed.get("value6") == {"old": 1, "new": 5}
              and changed.get("text9") == {"old": "Hall A", "new": "Hall B"},
              "the watch reports the new address, value and text: %s" % changed)

        mark = len(seen())
        status, stderr = lab_run("device", "start", "Valve")
        check(status == 0, "device start Valve (%d: %s)" % (status, stderr.strip()))
        wait_for("Valve's return", lambda e: e.get("event") == "appeared" and e.get("name") == "Valve", mark)

        for args, expected in BAD_COMMANDS:
            status, stderr = lab_run("device", *args)
            check(status == 2 and expected in stderr,
                  "device %s is refused: %s (status %d: %s)" % (" ".join(args), expected, status, stderr.strip()))
        listing = subprocess.run(base + ["device", "list"], stdout=subprocess.PIPE, timeout=60,
                                 stdin=subprocess.DEVNULL)
        lines = listing.stdout.decode(errors="replace").splitlines()
        check(listing.returncode == 0 and [line.split()[:2] for line in lines] == [["a", "on"]] * 2 + [["b", "on"]],
              "device list shows each device's link and state: %s" % lines)
        devices = os.path.join(work, "lab", "lab.devices")
        with open(devices) as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
        check([row[1] for row in rows] == ["on", "on", "on"] and "value6=5" in rows[0][2]
              and "value6=2" in rows[1][2], "the refused changes left the devices as they were: %s" % rows)
    except (Failure, subprocess.TimeoutExpired) as failure:
        check(False, str(failure))
    finally:
        status, stderr = lab_run("down")
        check(status == 0 and not namespaces(), "the lab is down (%s)" % stderr.strip())
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("lab.sh device: stop, set and start seen by the watch; wrong commands and addresses refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
