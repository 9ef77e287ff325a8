#!/usr/bin/env python3
"""Writes what a benchmark run ran on (processor, kernel, compiler, Wine,
the commit, the receive buffer limits) as JSON, for the report.

  machine.py OUTPUT RUNS ROOT
"""
import json
import os
import platform
import subprocess
import sys
import time


def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=60).stdout.splitlines()[0].strip()
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def sysctl(name):
    with open("/proc/sys/net/core/" + name) as f:
        return int(f.read())


def main():
    path, runs, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    with open(path, "w") as out:
        json.dump({"nproc": os.cpu_count(), "cpu": cpu, "kernel": platform.release(),
                   "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                   "commit": first_line(["git", "-C", root, "rev-parse", "--short", "HEAD"]),
                   "compiler": first_line(["c++", "--version"]), "wine": first_line(["wine", "--version"]),
                   "runs": runs, "rmem_max": sysctl("rmem_max"), "rmem_default": sysctl("rmem_default")},
                  out, indent=1)


if __name__ == "__main__":
    main()
