#!/usr/bin/env python3
"""Every test of a build tree carries a label, so that `ctest -L` finds it.

  check_labels.py CTEST BUILD-TREE

Reads the tree's test list as CTest gives it (--show-only=json-v1) and
names each test without a label; exit 1 when there is one.
"""
import json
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
    print("all %d tests carry a label" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
