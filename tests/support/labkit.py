"""What the lab's check scripts share: a tally of checks, and the lab's
description and the simulators' JSON-lines logs in $VARNHOLT_LAB_DIR
(written by scripts/lab.sh)."""
import json
import os
import sys


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, condition, message):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL: " + message, flush=True)
        return condition

    def note(self, message):
        print("  " + message, flush=True)


def lab_dir():
    d = os.environ.get("VARNHOLT_LAB_DIR")
    if not d:
        sys.exit("%s: run me through scripts/lab.sh (VARNHOLT_LAB_DIR is not set)"
                 % os.path.basename(sys.argv[0]))
    return d


def load_lab():
    with open(os.path.join(lab_dir(), "lab.json")) as f:
        return json.load(f)


def read_log(path, strict=True):
    """The events of a simulator's log, [] while it has none. A line that
    does not parse ends the run when strict; otherwise it is skipped (the
    last line of a simulator that was killed may be cut short)."""
    events = []
    if not os.path.exists(path):
        return events
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            try:
                events.append(json.loads(line))
            except ValueError as e:
                if strict:
                    raise SystemExit("%s:%d does not parse: %s" % (path, number, e))
    return events
