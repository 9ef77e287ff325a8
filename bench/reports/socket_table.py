#!/usr/bin/env python3
"""What the tool's look at its sockets' queues costs in a network namespace
that holds many UDP sockets: opens N sockets of its own on 127.0.0.1 (bound,
never read), then runs each given tool with a fixed wait (--quiet 0
--timeout S) and with its defaults, and reports the CPU time (user and
system) each run took, and the time of one read of /proc/net/udp.

Runs inside a lab (scripts/lab.sh run CONFIG -- socket_table.py ...), so
that the sockets are the lab's namespace's; they are held by helper
processes of 9,000 sockets each, within a usual limit of open files.

  socket_table.py --sockets N --seconds S --tool NAME=PROG...

One JSON line per tool and search on standard output.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time


HOLDER = """
import select, socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print("ready", flush=True)
select.select([sys.stdin], [], [], 600)
"""


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime, usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sockets", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--tool", action="append", required=True, help="NAME=PROGRAM")
    args = parser.parse_args()
    count = max(0, min(args.sockets, 100000))
    # Holders of 9,000 sockets each, below a usual limit of open files;
    # each ends when its standard input closes, or after 10 minutes.
    holders = []
    for first in range(0, count, 9000):
        holders.append(subprocess.Popen([sys.executable, "-c", HOLDER, str(min(9000, count - first))],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    for holder in holders:
        holder.stdout.readline()
    started = time.monotonic()
    with open("/proc/net/udp") as f:
        lines = len(f.readlines())
    read_s = time.monotonic() - started
    print(json.dumps({"sockets": count, "table_lines": lines, "one_read_s": round(read_s, 4)}), flush=True)
    seconds = max(1.0, min(args.seconds, 120.0))
    for item in args.tool:
        name, _, program = item.partition("=")
        for search, extra in (("fixed wait", ["--quiet", "0", "--timeout", "%g" % seconds]),
                              ("defaults", [])):
            user0, system0 = children_cpu()
            began = time.monotonic()
            p = subprocess.run([program, "--json"] + extra, capture_output=True, timeout=seconds + 120)
            wall = time.monotonic() - began
            user1, system1 = children_cpu()
            doc = json.loads(p.stdout or b"{}")
            print(json.dumps({"tool": name, "search": search, "args": extra, "status": p.returncode,
                              "complete": doc.get("complete"), "elapsed_ms": doc.get("elapsed_ms"),
                              "wall_s": round(wall, 2), "user_s": round(user1 - user0, 2),
                              "system_s": round(system1 - system0, 2)}), flush=True)
    for holder in holders:
        holder.stdin.close()
        holder.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
