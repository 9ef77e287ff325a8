#!/usr/bin/env python3
"""Checks of the benchmarks' arithmetic without a lab: the design bound,
what a run of the tool is compared with, and how runs and the queue
measurement become figures and notes. Plain data in, no network."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench", "reports"))
import report  # noqa: E402
import sweep_report  # noqa: E402
import tool_sweep  # noqa: E402


def start_event(t, devices):
    return {"t": t, "event": "start", "devices": [
        {"mac": mac, "name_hex": name.encode().hex(), "stated_ip": ip, "value6": v6, "value7": 2,
         "text8_hex": b"PV-1".hex(), "text9_hex": b"Hall a".hex(), "value16": v6}
        for mac, name, ip, v6 in devices]}


def printed(mac, name, ip, v6, replies):
    return {"name": name, "mac": mac, "ip": ip, "value6": v6, "value7": 2, "text8": "PV-1", "text9": "Hall a",
            "value16": v6, "replies": replies}


def run_row(**changes):
    row = {"target": "native", "devices": 2, "answer": "each", "sockets": 2, "run": 0, "command": "x",
           "exit": 0, "timed_out": False, "wall_ms": 1500.0, "elapsed_ms": 1400, "complete": True,
           "simulated": 2, "rcvbuf_errors": 0, "found": 2, "exact": 2, "unexpected": 0, "reports": 6,
           "last_new_device_ms": 10, "device_requests": 6, "device_replies": 6, "device_acks": 6,
           "device_errors": 0, "lost": 0}
    row.update(changes)
    return row


# The design's figures as the library and the tool define them: printed by
# the program named in $VARNHOLT_BENCH_DESIGN (CTest passes it).
DESIGN = json.loads(subprocess.run([os.environ["VARNHOLT_BENCH_DESIGN"]], capture_output=True, check=True,
                                   timeout=30).stdout)
sweep_report.use_design(DESIGN)


class DesignBound(unittest.TestCase):
    def test_one_reply_per_socket_per_pass(self):
        for devices, answer, sockets, passes in [(1, "each", 2, 2), (10, "each", 2, 15), (300, "each", 2, 450),
                                                 (1, "first", 2, 1), (301, "first", 2, 151), (5, "each", 1, 15)]:
            with self.subTest(devices=devices, answer=answer, sockets=sockets):
                self.assertEqual(sweep_report.design_bound_ms(devices, answer, sockets), passes * sweep_report.PASS_MS)


class ToolRunAgainstLogs(unittest.TestCase):
    def setUp(self):
        self.events = [start_event(100.0, [("02564800000A", "Bench a001", "198.18.110.11", 1),
                                           ("02564800000B", "Bench a002", "198.18.110.12", 2)])]
        self.events += [{"t": 101.0 + i / 100, "event": "reply"} for i in range(6)]
        self.events += [{"t": 101.5, "event": "ack"}, {"t": 99.0, "event": "reply"}, {"t": 105.0, "event": "reply"}]
        self.expected = tool_sweep.expected_devices(self.events)

    def test_counts_only_the_run_window(self):
        counts = tool_sweep.window_counts(self.events, 100.5, 102.0)
        self.assertEqual((counts["reply"], counts["ack"], counts["error"]), (6, 1, 0))

    def test_a_changed_field_or_a_stranger_is_not_exact(self):
        got = tool_sweep.compare([printed("02:56:48:00:00:0A", "Bench a001", "198.18.110.11", 1, 3),
                                  printed("02:56:48:00:00:0B", "Bench a00X", "198.18.110.12", 2, 2),
                                  printed("02:56:48:00:00:0C", "Other", "198.18.110.13", 3, 1)], self.expected)
        self.assertEqual((got["found"], got["exact"], got["unexpected"], got["reports"]), (2, 1, 1, 6))


class SweepFigures(unittest.TestCase):
    def test_clean_runs_leave_no_note(self):
        # Within the bound, the native default quiet period and a second.
        cases = sweep_report.summarise([run_row(run=0), run_row(run=1, elapsed_ms=1500)])
        self.assertEqual(len(cases), 1)
        self.assertEqual((cases[0]["runs"], cases[0]["time_median"], cases[0]["within"]), (2, 1450, 2))
        self.assertEqual(sweep_report.sweep_notes(cases), [])

    def test_every_shortfall_is_written_down(self):
        rows = [run_row(), run_row(run=1, found=1, exact=1, lost=3, rcvbuf_errors=3, reports=3, device_acks=3,
                                   complete=False, elapsed_ms=120000, exit=0)]
        notes = " / ".join(sweep_report.sweep_notes(sweep_report.summarise(rows)))
        for words in ("found 1 of 2", "3 replies", "kernel drops: up to 3", "ended later", "not complete"):
            self.assertIn(words, notes)

    def test_wall_time_stands_in_when_the_tool_gives_none(self):
        cases = sweep_report.summarise([run_row(elapsed_ms=None, wall_ms=3000.0)])
        self.assertEqual(cases[0]["time_median"], 3000.0)
        self.assertIn("wall", sweep_report.sweep_table(cases))


class QueueFigures(unittest.TestCase):
    def test_held_is_the_probe_count_or_sent_less_dropped(self):
        probe = {"held": 256, "queued": 300}
        library = {"queued": 10082}
        self.assertEqual((sweep_report.held_of(probe), sweep_report.held_of(library)), (256, 10082))

    def test_table_row_of_a_library_socket(self):
        holder = {"name": "lib", "target": "wine", "kind": "tool", "asked": 4194304, "rb": 8388608,
                  "burst": {"sent": 36451, "length": 61, "seconds": 0.1}, "dropped": 26369, "queued": 10082,
                  "rx_queue_bytes": 8388224}
        row = sweep_report.capacity_rows({"holders": [holder]}).splitlines()[-1]
        self.assertEqual(row, "| Wine (DLL) | lib | 4,194,304 | 8,388,608 | — | 36,451 | 26,369 | 10,082 | 832 | "
                              "3,360 / 10,082 |")


class KeptSections(unittest.TestCase):
    """A rewrite of the report keeps the sections other programs measured."""

    def test_a_kept_section_runs_to_the_next_heading(self):
        text = ("# Report\n\n## Codec\n\nfigures\n\n## The fleet at scale\n\nfleet figures\n\n| a |\n\n"
                "## How to run\n\nsteps\n")
        self.assertEqual(report.kept_sections(text), ["## The fleet at scale\n\nfleet figures\n\n| a |\n"])

    def test_a_report_without_it_keeps_nothing(self):
        self.assertEqual(report.kept_sections("# Report\n\n## Codec\n\nfigures\n"), [])


if __name__ == "__main__":
    unittest.main()
