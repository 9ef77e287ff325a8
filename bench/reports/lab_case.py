#!/usr/bin/env python3
"""Writes the description of one library lab case as JSON, for the report.

  lab_case.py OUTPUT ID DEVICES-PER-LINK ANSWER COPIES PER-SOCKET EXPECT RUNS
"""
import json
import sys

KEYS = ("id", "devices_per_link", "links", "answer", "copies", "per_socket", "expect", "runs")


def main():
    path, values = sys.argv[1], sys.argv[2:]
    if len(values) != 7:
        sys.exit("lab_case: ID DEVICES-PER-LINK ANSWER COPIES PER-SOCKET EXPECT RUNS")
    record = [values[0], int(values[1]), 2, values[2]] + [int(v) for v in values[3:]]
    with open(path, "w") as out:
        json.dump(dict(zip(KEYS, record)), out)


if __name__ == "__main__":
    main()
