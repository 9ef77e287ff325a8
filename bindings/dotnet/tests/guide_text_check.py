"""Runs the guide's C text helper (guide_text.c) on every case of
tests/cases/texts.json and compares what it prints with the case's
terminal form, byte for byte as UTF-8.
    guide_text_check.py PROGRAM TEXTS.JSON"""
import json
import subprocess
import sys


def main() -> int:
    program, cases_file = sys.argv[1:3]
    with open(cases_file, encoding="utf-8") as f:
        cases = json.load(f)
    given = "".join(case["bytes"] + "\n" for case in cases)
    run = subprocess.run([program], input=given.encode("ascii"), stdout=subprocess.PIPE, timeout=30, check=True)
    lines = run.stdout.split(b"\n")
    if len(lines) != len(cases) + 1 or lines[-1] != b"":
        print(f"guide text helper: {len(lines) - 1} lines for {len(cases)} cases:\n{run.stdout!r}")
        return 1
    failed = 0
    for case, line in zip(cases, lines):
        expected = case["terminal"].encode("utf-8")
        if line != expected:
            failed += 1
            print(f"FAIL {case['case']}: expected {expected!r}, got {line!r}")
    print(f"guide text helper: {len(cases) - failed} of {len(cases)} cases as {cases_file} has them")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
