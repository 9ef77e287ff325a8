#!/usr/bin/env python3
"""Complete discovery through varnholt-discover with its defaults, in the
lab: runs the tool (natively, and the Windows build under Wine in the
same lab) a few times, each run on its own, and compares what it printed
with what the simulators logged in that run's time.

Runs inside the lab (scripts/lab.sh run CONFIG -- tool_sweep.py ...).

  tool_sweep.py --devices N --answer each|first --runs R --out FILE
                [--tool PROG] [--tool-exe PROG.exe] [--limit SECONDS]

Per run, one JSON line in FILE: the target, the tool's exit status, its own
time (elapsed_ms of its JSON, when it gives one) and the wall time of the
process, whether it called the list complete, the devices found of those
the simulators play and how many of them with every field exact, the
reports it counted (the sum of its per-device reply counts), the replies
and errors the simulators logged and the acknowledgements that reached
them, and the host namespace's UdpRcvbufErrors before and after.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import labkit  # noqa: E402

# The tool's longest wait by default is 120 s; a run that outlives it by
# this much is stopped and recorded as such.
WINE_START = 60
SLACK = 30


def rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["RcvbufErrors"])


def simulator_events(lab):
    events = []
    for link in lab["links"]:
        for e in labkit.read_log(link["log"], strict=False):
            e["link"] = link["name"]
            events.append(e)
    return events


def expected_devices(events):
    """What each simulated device states, by MAC (12 digits), from the
    simulators' start events, in the form the tool prints."""
    devices = {}
    for e in events:
        if e.get("event") != "start":
            continue
        for d in e["devices"]:
            text = lambda h: bytes.fromhex(h).decode("latin-1")  # noqa: E731
            mac = ":".join(d["mac"][i:i + 2] for i in range(0, 12, 2)).upper()
            devices[mac] = {"name": text(d["name_hex"]), "mac": mac, "ip": d["stated_ip"], "value6": d["value6"],
                            "value7": d["value7"], "text8": text(d["text8_hex"]), "text9": text(d["text9_hex"]),
                            "value16": d["value16"]}
    return devices


def window_counts(events, start, end):
    window = [e for e in events if start <= e.get("t", 0) <= end]
    return {kind: sum(1 for e in window if e.get("event") == kind) for kind in ("request", "reply", "ack", "error")}


def compare(printed, expected):
    found = [d for d in printed if d.get("mac") in expected]
    exact = [d for d in found if all(d.get(k) == v for k, v in expected[d["mac"]].items())]
    return {"found": len({d["mac"] for d in found}), "exact": len({d["mac"] for d in exact}),
            "unexpected": len([d for d in printed if d.get("mac") not in expected]),
            "reports": sum(int(d.get("replies", 0)) for d in printed),
            "last_new_device_ms": max((d["first_report_ms"] for d in printed if "first_report_ms" in d),
                                      default=None)}


def run_once(command, limit):
    started = time.time()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        out, err = process.communicate(timeout=limit)
        timed_out = False
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate(timeout=30)
        timed_out = True
    ended = time.time()
    return started, ended, process.returncode, out.decode(errors="replace"), err.decode(errors="replace"), timed_out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--devices", type=int, required=True)
    parser.add_argument("--answer", choices=("each", "first"), required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tool")
    parser.add_argument("--tool-exe")
    parser.add_argument("--limit", type=float, default=120 + SLACK, help="seconds a native run may take")
    args = parser.parse_args()
    if not 1 <= args.runs <= 50:
        parser.error("--runs takes 1 to 50")
    lab = labkit.load_lab()
    sockets = len(lab["links"])
    targets = []
    if args.tool:
        targets.append(("native", [args.tool, "--json"], args.limit, "varnholt-discover --json"))
    if args.tool_exe:
        targets.append(("wine", [os.environ["VARNHOLT_LAB"], "wine", "--", args.tool_exe, "--json"],
                        args.limit + WINE_START, "lab.sh wine -- varnholt-discover.exe --json"))
    status = 0
    with open(args.out, "a") as out:
        for target, command, limit, shown in targets:
            for run in range(args.runs):
                before = rcvbuf_errors()
                started, ended, code, stdout, stderr, timed_out = run_once(command, limit)
                after = rcvbuf_errors()
                time.sleep(0.3)  # the simulators' last log lines
                events = simulator_events(lab)
                expected = expected_devices(events)
                try:
                    printed = json.loads(stdout)
                except ValueError:
                    printed = {}
                row = {"target": target, "devices": args.devices, "answer": args.answer, "sockets": sockets,
                       "run": run, "command": shown,
                       "exit": code, "timed_out": timed_out, "wall_ms": round((ended - started) * 1000, 1),
                       "elapsed_ms": printed.get("elapsed_ms"), "complete": printed.get("complete"),
                       "simulated": len(expected), "rcvbuf_errors": after - before,
                       "stderr": stderr.strip()[-300:]}
                row.update(compare(printed.get("devices", []), expected))
                counts = window_counts(events, started, ended + 0.3)
                row.update(device_requests=counts["request"], device_replies=counts["reply"],
                           device_acks=counts["ack"], device_errors=counts["error"])
                row["lost"] = row["device_replies"] - row["reports"]
                out.write(json.dumps(row) + "\n")
                out.flush()
                print(json.dumps({k: row[k] for k in ("target", "devices", "answer", "run", "found", "exact",
                                                       "reports", "device_replies", "lost", "rcvbuf_errors",
                                                       "elapsed_ms", "wall_ms", "complete", "exit")}), flush=True)
                if code != 0 or timed_out:
                    status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
