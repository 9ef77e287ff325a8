#!/usr/bin/env python3
"""What the demo's simulated devices saw, from their simulators' logs: the
requests that reached them and the acknowledgements each device received.

  demo_summary.py LAB-DIR
"""
import glob
import json
import os
import sys


def main():
    acks, requests = {}, 0
    for path in sorted(glob.glob(os.path.join(sys.argv[1], "link-*.jsonl"))):
        names = {}
        with open(path, encoding="utf-8") as log:
            for line in log:
                e = json.loads(line)
                if e["event"] == "start":
                    for d in e["devices"]:
                        names.setdefault("%s:%d" % (d["ip"], d["port"]), []).append(d["name"])
                elif e["event"] == "request":
                    requests += 1
                elif e["event"] == "ack":
                    for n in names.get(e["local"], []):
                        acks[n] = acks.get(n, 0) + 1
    print("=== the simulated devices received %d requests; acknowledgements: %s"
          % (requests, ", ".join("%s %d" % kv for kv in sorted(acks.items())) or "none"))


if __name__ == "__main__":
    main()
