#!/usr/bin/env python3
"""How short the tool's quiet period can be, now that a search also waits
for its sockets' queues to drain: runs varnholt-discover --json --quiet Q
many times per Q in the lab and counts the runs that found every simulated
device with every reply the simulators logged for that run.

Runs inside the lab (scripts/lab.sh run CONFIG -- quiet_period.py ...).

  quiet_period.py --tool PROG --devices N --copies C --runs R --quiet Q...

N is the number of devices in the lab and C the replies each sends to a
search (3: every copy, 1: the first only); a Q of "default" runs the tool
without --quiet. One JSON line per Q on standard output, with the search's
time (elapsed_ms, from the request) and the program's (its start to its
end).
"""
import argparse
import json
import statistics
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--devices", type=int, required=True)
    parser.add_argument("--copies", type=int, required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--quiet", nargs="+", required=True)
    args = parser.parse_args()
    runs = max(1, min(args.runs, 100))
    for quiet in args.quiet:
        found, replies, whole, elapsed, program = [], [], 0, [], []
        chosen = [] if quiet == "default" else ["--quiet", "%g" % float(quiet)]
        for _ in range(runs):
            # A fresh start in a random place of the worker's pass, as a host
            # would call.
            time.sleep(0.05 + (time.time_ns() % 120) / 1000.0)
            started = time.monotonic()
            p = subprocess.run([args.tool, "--json", "--timeout", "30"] + chosen, capture_output=True, timeout=60)
            program.append(1000.0 * (time.monotonic() - started))
            doc = json.loads(p.stdout)
            n = len(doc["devices"])
            r = sum(d["replies"] for d in doc["devices"])
            found.append(n)
            replies.append(r)
            elapsed.append(doc["elapsed_ms"])
            whole += n == args.devices and r == args.devices * args.copies and doc["complete"]
        print(json.dumps({"quiet_s": quiet if quiet == "default" else float(quiet), "runs": runs, "devices": args.devices, "copies": args.copies,
                          "fewest_found": min(found), "fewest_replies": min(replies),
                          "runs_with_every_reply": whole, "elapsed_ms_median": statistics.median(elapsed),
                          "elapsed_ms_max": max(elapsed),
                          "program_ms_median": round(statistics.median(program), 1),
                          "program_ms_max": round(max(program), 1)}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
