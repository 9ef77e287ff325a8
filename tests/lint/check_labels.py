#!/usr/bin/env python3
"""Every test of a build tree carries a label, so that `ctest -L` finds it,
and starts a program that can run.

  check_labels.py CTEST BUILD-TREE

Reads the tree's test list as CTest gives it (--show-only=json-v1) and
names each test without a label, and each whose command is not an
executable file (a script given without its interpreter, say: it runs
only where its file mode happens to allow it); exit 1 when there is one.
"""
import json
import os
import subprocess
import sys


def unlabelled(listing):
    names = []
    for test in listing.get("tests", []):
        labels = []
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels = prop.get("value") or []
        if not labels:
            names.append(test["name"])
    return names


def not_runnable(listing):
    names = []
    for test in listing.get("tests", []):
        command = test.get("command") or []
        if command and not (os.path.isfile(command[0]) and os.access(command[0], os.X_OK)):
            names.append("%s (%s)" % (test["name"], command[0]))
    return names


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ctest, tree = sys.argv[1:]
    shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=tree, capture_output=True, text=True,
                           timeout=60, check=True)
    listing = json.loads(shown.stdout)
    total = len(listing.get("tests", []))
    missing = unlabelled(listing)
    if total == 0:
        print("no test listed in", tree)
        return 1
    if missing:
        print("%d of %d tests carry no label (add them through varnholt_add_test):" % (len(missing), total))
        for name in missing:
            print("  " + name)
        return 1
    broken = not_runnable(listing)
    if broken:
        print("%d of %d tests do not start a program (an interpreter, an executable):" % (len(broken), total))
        for name in broken:
            print("  " + name)
        return 1
    print("all %d tests carry a label and start a program" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
