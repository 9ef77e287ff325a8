"""The search that ends once the devices are quiet, the folding and order of
its devices, and python -m varnholt's arguments and output, without a
network: the library is the stand-in of fake_library.py.

The expected table and JSON texts are those that varnholt-discover's own
tests expect of the same reports; the lab test compares the two programs'
output directly.
"""
import contextlib
import ctypes
import io
import os
import signal
import threading
import time
import unittest
import warnings

import varnholt
from varnholt import _cli, _output
from fake_library import FakeLibrary, device, library_in_use, make_report, run_main

FOUND = varnholt.EVENT_DEVICE_FOUND
PUMP = make_report(name=b"pump", mac=b"\x02\x00\x00\x00\x00\x01", ipText=b"198.18.1.2", groupValue6=1)
GAUGE = make_report(name=b"gauge", mac=b"\x02\x00\x00\x00\x00\x02", ipText=b"198.18.1.1", groupValue6=2)


def copies(report, *times):
    return [(t, FOUND, report) for t in times]


def run_search(script, **arguments):
    library = FakeLibrary(sorted(script, key=lambda step: step[0]))
    with varnholt.Instance(library=library) as instance:
        instance.start()
        began = time.monotonic()
        result = instance.search(**arguments)
        took = time.monotonic() - began
    return result, took, library


class QuietRuleTest(unittest.TestCase):
    # Generous bounds: the machine may be busy. What is checked is the order
    # of events and which rule ended the search.

    def test_the_search_ends_once_the_reports_have_stopped(self):
        script = copies(PUMP, 0.05, 0.10, 0.15) + copies(GAUGE, 0.08, 0.12, 0.16)
        result, took, _ = run_search(script, quiet=0.4, timeout=20)
        self.assertTrue(result.complete)
        self.assertEqual([(e.device.name, e.replies) for e in result.found], [("gauge", 3), ("pump", 3)])
        pump, gauge = result.found[1], result.found[0]
        self.assertLess(pump.first_report_ms, gauge.first_report_ms)
        self.assertGreaterEqual(pump.first_report_ms, 40)
        # The last report, then the quiet period: not before, and far below the timeout.
        self.assertGreaterEqual(result.elapsed_ms, 160 + 400)
        self.assertLess(took, 10)
        self.assertLessEqual(result.elapsed_ms, took * 1000 + 1)

    def test_reports_that_go_on_end_the_search_at_the_timeout_incomplete(self):
        script = copies(PUMP, *[0.05 * i for i in range(1, 200)])
        result, took, _ = run_search(script, quiet=0.4, timeout=0.8)
        self.assertEqual((result.complete, result.end), (False, varnholt.TIMED_OUT))
        self.assertGreaterEqual(result.elapsed_ms, 800)
        self.assertLess(took, 6)
        self.assertGreater(result.found[0].replies, 3)

    def test_no_answer_is_a_complete_empty_list_after_the_quiet_period(self):
        result, took, _ = run_search([], quiet=0.3, timeout=20)
        self.assertEqual((result.found, result.complete), ([], True))
        self.assertGreaterEqual(result.elapsed_ms, 300)
        self.assertLess(took, 10)

    def test_by_mac_address_the_same_rule_holds(self):
        script = copies(PUMP, 0.05, 0.10, 0.15)
        result, took, library = run_search(script, quiet=0.4, timeout=20, mac="02-00-00-00-00-01")
        self.assertIn("mac=020000000001", library.calls)
        self.assertEqual((result.complete, result.end), (True, varnholt.QUIET))
        self.assertEqual([(e.device.name, e.replies) for e in result.found], [("pump", 3)])
        self.assertGreaterEqual(result.elapsed_ms, 150 + 400)
        self.assertLess(took, 10)

    def test_without_a_quiet_rule_the_whole_timeout(self):
        # Complete when its last default quiet period was without a report.
        for last, complete in ((0.1, True), (1.5 - varnholt.DEFAULT_QUIET / 2, False)):
            with self.subTest(last=last):
                result, took, _ = run_search(copies(PUMP, 0.05, last), quiet=0, timeout=1.5)
                self.assertEqual((result.complete, result.end), (complete, varnholt.TIMED_OUT))
                self.assertGreaterEqual(result.elapsed_ms, 1500)
                self.assertLess(took, 8)

    def test_what_ends_a_search_early_leaves_it_incomplete(self):
        cancel = threading.Event()
        threading.Timer(0.2, cancel.set).start()
        result, took, _ = run_search(copies(PUMP, 0.05), quiet=10, timeout=20, cancel=cancel)
        self.assertEqual((len(result.found), result.complete, result.end), (1, False, varnholt.CANCELLED))
        self.assertLess(took, 5)
        stopped = [(0.05, varnholt.EVENT_WORKER_STOPPED, None)]
        result, took, _ = run_search(stopped, quiet=10, timeout=20)
        self.assertEqual((result.complete, result.end), (False, varnholt.STOPPED))
        self.assertLess(took, 5)

    def test_progress_is_told_on_the_searching_thread(self):
        seen = []
        result, _, _ = run_search(copies(PUMP, 0.05, 0.1), quiet=0.3, timeout=20,
                                  on_progress=lambda *a: seen.append((threading.get_ident(),) + a))
        self.assertEqual({s[0] for s in seen}, {threading.get_ident()})
        self.assertEqual(seen[-1][1:3], (1, 2))
        self.assertTrue(all(a[3] <= b[3] for a, b in zip(seen, seen[1:])), "seconds go forward")

    def test_failed_requests_are_counted_and_raised_as_discover_raises(self):
        failed = [(0.02, varnholt.EVENT_SEND_FAILED, None)]
        result, _, _ = run_search(failed, quiet=0.2, timeout=20)
        self.assertEqual((result.send_failures, result.complete), (1, True))
        with self.assertRaises(varnholt.SendError):
            varnholt.search(quiet=0.2, library=FakeLibrary(failed))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = varnholt.search(quiet=0.2, library=FakeLibrary(failed + copies(PUMP, 0.05)))
        self.assertEqual(len(result.devices), 1)
        self.assertEqual([w.category for w in caught], [RuntimeWarning])

    def test_bad_arguments_are_refused_before_any_call(self):
        library = FakeLibrary()
        for arguments in (dict(quiet=-1), dict(quiet="1"), dict(quiet=True), dict(timeout=86401),
                          dict(timeout=None), dict(mac="00:00:00:00:00:00"), dict(mac="02:00")):
            with self.subTest(**arguments):
                with self.assertRaises(ValueError):
                    varnholt.search(library=library, **arguments)
        self.assertEqual(library.calls, [])


class SearchRuleTest(unittest.TestCase):
    def test_the_state_the_wait_and_completeness_at_each_moment(self):
        S, Q, T = varnholt._devices.SEARCHING, varnholt.QUIET, varnholt.TIMED_OUT
        cases = [
            # quiet, timeout (s), now, last report (ms; -1: none yet), state, wait, complete if it ended here
            (1, 120, 0, -1, S, 1000, None),
            (1, 120, 999, -1, S, 1, None),
            (1, 120, 1000, -1, Q, 0, True),       # quiet from the request
            (1, 120, 1500, 800, S, 300, None),    # then from the latest report
            (1, 120, 1800, 800, Q, 0, True),
            (1, 2, 2000, 1500, T, 0, False),      # reports still came
            (1, 2, 2500, 1500, Q, 0, True),       # the quiet rule wins when both hold
            (0.25, 120, 250, -1, Q, 0, True),
            (0, 3, 1000, 100, S, 2000, None),     # no quiet rule: the whole timeout
            (0, 3, 3000, 1999, T, 0, True),       # its last quiet period without a report
            (0, 3, 3000, 2999, T, 0, False),
            (0, 0, 0, -1, T, 0, False),
        ]
        for quiet, timeout, now, last, state, wait, complete in cases:
            with self.subTest(quiet=quiet, timeout=timeout, now=now, last=last):
                rule = varnholt.SearchRule.of(quiet, timeout)
                self.assertEqual((rule.state(now, last), rule.wait_ms(now, last)), (state, wait))
                if complete is not None:
                    self.assertEqual(rule.complete(state, now, last), complete)
                # Ended any other way, a search is not complete.
                self.assertFalse(rule.complete(varnholt.CANCELLED, now, last))


def fold(*reports):
    folded = varnholt._devices.DeviceFold()
    for i, fields in enumerate(reports):
        folded.add(device(**fields), i)
    return folded


class FoldTest(unittest.TestCase):
    def test_a_mac_address_names_one_device_and_its_latest_report_wins(self):
        found = fold(dict(name=b"old name", mac=b"\x01\x02\x03\x04\x05\x06", ipText=b"198.18.1.2", groupValue6=7),
                     dict(name=b"other", mac=b"\x01\x02\x03\x04\x05\x07", ipText=b"198.18.1.2"),
                     dict(name=b"new name", mac=b"\x01\x02\x03\x04\x05\x06", ipText=b"198.18.1.9", groupValue6=8)
                     ).sorted()
        self.assertEqual([(e.device.name, e.device.ip_text, e.device.group_value6, e.replies, e.first_report_ms)
                          for e in found],
                         [("other", "198.18.1.2", 0, 1, 1), ("new name", "198.18.1.9", 8, 2, 0)])

    def test_devices_without_mac_are_told_apart_by_address_and_name_bytes(self):
        none = b"\0" * 6
        found = fold(dict(name=b"a", mac=none, ipText=b"198.18.1.2"), dict(name=b"a", mac=none, ipText=b"198.18.1.3"),
                     dict(name=b"b", mac=none, ipText=b"198.18.1.2"), dict(name=b"a", mac=none, ipText=b"198.18.1.2"),
                     # Two names that decode to the same text are two devices.
                     dict(name=b"caf\xe9", mac=none, ipText=b"198.18.1.4"),
                     dict(name=b"caf\\xe9", mac=none, ipText=b"198.18.1.4"))
        self.assertEqual(len(found), 5)
        self.assertEqual(found.sorted()[0].replies, 2)

    def test_order_is_by_address_as_a_number_then_mac_and_texts_last(self):
        rows = [(b"ten", 9, b"198.18.0.10"), (b"broken", 0, b"not an address"), (b"nine-b", 2, b"198.18.0.9"),
                (b"zero", 3, b"0.0.0.0"), (b"nine-a", 1, b"198.18.0.9"), (b"high", 4, b"199.0.0.1"),
                (b"dot", 5, b"198.18.0.256"), (b"lead", 6, b"198.18.0.010"), (b"sign", 7, b"+1.2.3.4")]
        found = fold(*[dict(name=n, mac=bytes([m, 0, 0, 0, 0, 1]), ipText=ip) for n, m, ip in rows]).sorted()
        self.assertEqual([e.device.name for e in found],
                         ["zero", "nine-a", "nine-b", "lead", "ten", "high", "sign", "dot", "broken"])


def two_devices():
    pump = device(name=b"pump-7", mac=b"\x00\xa0\xb1\xc2\xd3\xe4", ipText=b"198.18.1.20", groupValue6=513,
                  groupValue7=2, groupText8=b"v1.2", groupText9=b"hall 3", groupValue16=4000000000)
    bare = device(name=b"", mac=b"\0" * 6, ipText=b"0.0.0.0", groupValue6=1)
    return [varnholt.FoundDevice(bare, 1, 7), varnholt.FoundDevice(pump, 3, 12)]


class OutputTest(unittest.TestCase):
    def test_the_table_aligns_columns_under_a_header(self):
        self.assertEqual(
            _output.format_table(two_devices()),
            "NAME    MAC                IP ADDRESS   VALUE6  VALUE7  TEXT8  TEXT9      VALUE16  REPLIES\n"
            "-       00:00:00:00:00:00  0.0.0.0           1       0  -      -                0        1\n"
            "pump-7  00:A0:B1:C2:D3:E4  198.18.1.20     513       2  v1.2   hall 3  4000000000        3\n")
        self.assertEqual(_output.format_table([]),
                         "NAME  MAC  IP ADDRESS  VALUE6  VALUE7  TEXT8  TEXT9  VALUE16  REPLIES\n")

    def test_the_json_lists_every_field_and_the_search(self):
        result = varnholt.SearchResult(two_devices(), True, 1234)
        self.assertEqual(
            _output.format_json(result),
            "{\"complete\": true, \"elapsed_ms\": 1234, \"devices\": [\n"
            "  {\"name\": \"\", \"mac\": \"00:00:00:00:00:00\", \"ip\": \"0.0.0.0\", \"value6\": 1, "
            "\"value7\": 0, \"text8\": \"\", \"text9\": \"\", \"value16\": 0, \"replies\": 1, \"first_report_ms\": 7},\n"
            "  {\"name\": \"pump-7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.20\", \"value6\": 513, "
            "\"value7\": 2, \"text8\": \"v1.2\", \"text9\": \"hall 3\", \"value16\": 4000000000, \"replies\": 3, "
            "\"first_report_ms\": 12}\n"
            "]}\n")
        self.assertEqual(_output.format_json(varnholt.SearchResult([], False, 5)),
                         "{\"complete\": false, \"elapsed_ms\": 5, \"devices\": []}\n")

    def test_texts_are_never_read_beyond_their_field(self):
        report = make_report(mac=b"\x01\x02\x03\x04\x05\x06", ipText=b"198.18.0.1", groupValue16=0x41414141)
        report.groupText8 = b"xxxxxx"  # the whole width, no NUL
        found = [varnholt.FoundDevice(varnholt.device_from_report(ctypes.addressof(report)), 1, 0)]
        self.assertIn('"text8": "xxxxxx"', _output.format_json(varnholt.SearchResult(found, True, 0)))


class ArgumentsTest(unittest.TestCase):
    # The same command lines as varnholt-discover's, with its results.
    def test_well_formed_command_lines(self):
        cases = [
            ([], dict()),
            (["--port", "1"], dict(port=1)),
            (["--port=65535"], dict(port=65535)),
            (["--mac", "00a0b1c2d3e4"], dict(mac="00A0B1C2D3E4")),
            (["--mac", "00:A0:b1:C2:d3:E4"], dict(mac="00A0B1C2D3E4")),
            (["--mac=00-a0-b1-c2-d3-e4"], dict(mac="00A0B1C2D3E4")),
            (["--timeout", "0.5"], dict(timeout=0.5)),
            (["--timeout", "0"], dict(timeout=0.0)),
            (["--timeout", ".25"], dict(timeout=0.25)),
            (["--timeout=10"], dict(timeout=10.0)),
            (["--timeout", "86400"], dict(timeout=86400.0)),
            (["--quiet", "2."], dict(quiet=2.0)),
            (["--quiet=0.25", "--timeout", "5"], dict(quiet=0.25, timeout=5.0)),
            (["--json", "--port", "20000", "--timeout", "1.5"], dict(json=True, port=20000, timeout=1.5)),
            (["--port", "5", "--port", "6"], dict(port=6)),  # the last one counts
            (["-h"], dict(help=True)),
            (["--help"], dict(help=True)),
            (["--csv", "--version"], dict(csv=True, version=True)),
        ]
        for args, changed in cases:
            with self.subTest(args=args):
                self.assertEqual(_cli.parse_arguments(args), _cli.Options(**changed))
        self.assertEqual((_cli.Options().quiet, _cli.Options().timeout), (varnholt.DEFAULT_QUIET, 120.0))

    def test_bad_arguments_with_a_message_naming_the_problem(self):
        cases = [
            (["--port", "0"], "invalid port '0'"), (["--port", "65536"], "invalid port '65536'"),
            (["--port", "100000"], "invalid port"), (["--port", "-1"], "invalid port"),
            (["--port", "12a"], "invalid port"), (["--port", ""], "invalid port"),
            (["--port", " 80"], "invalid port"), (["--port", "\u0661"], "invalid port"),
            (["--port"], "--port needs a value"),
            (["--mac", "00A0B1C2D3E"], "invalid MAC address"), (["--mac", "00A0B1C2D3E45"], "invalid MAC address"),
            (["--mac", "00A0B1C2D3EG"], "invalid MAC address"),
            (["--mac", "00:A0-B1:C2:D3:E4"], "invalid MAC address"),
            (["--mac", "00:A0:B1:C2:D3:E4:"], "invalid MAC address"),
            (["--mac", "0:A0:B1:C2:D3:E4F"], "invalid MAC address"), (["--mac", ""], "invalid MAC address"),
            (["--mac"], "--mac needs a value"),
            (["--timeout", "-1"], "must not be negative"), (["--timeout", "-0.5"], "must not be negative"),
            (["--timeout", "abc"], "expected a number of seconds"),
            (["--timeout", "1.2.3"], "expected a number of seconds"),
            (["--timeout", "."], "expected a number of seconds"),
            (["--timeout", "inf"], "expected a number of seconds"),
            (["--timeout", "nan"], "expected a number of seconds"),
            (["--timeout", "1e3"], "expected a number of seconds"),
            (["--timeout", "1_0"], "expected a number of seconds"),
            (["--timeout", "86400.5"], "at most 86400"), (["--timeout"], "--timeout needs a value"),
            (["--quiet", "-1"], "must not be negative"), (["--quiet", "x"], "expected a number of seconds"),
            (["--quiet"], "--quiet needs a value"),
            (["--loud"], "unknown option '--loud'"), (["-x"], "unknown option '-x'"),
            (["--watch", "1"], "option --watch is varnholt-discover's only"),
            (["--verbose"], "option --verbose is varnholt-discover's only"),
            (["--json=yes"], "--json takes no value"), (["devices"], "unexpected argument 'devices'"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                with self.assertRaises(_cli.UsageError) as caught:
                    _cli.parse_arguments(args)
                self.assertIn(words, str(caught.exception))


class MainTest(unittest.TestCase):
    def test_exit_codes_and_output(self):
        script = copies(PUMP, 0.02, 0.04, 0.06)
        code, out, err = run_main(["--quiet", "0.2"], FakeLibrary(script))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[1].split(), ["pump", "02:00:00:00:00:01", "198.18.1.2",
                                                       "1", "0", "-", "-", "0", "3"])
        code, out, err = run_main(["--json", "--quiet", "0.2"], FakeLibrary(script))
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r'^\{"complete": true, "elapsed_ms": \d+, "devices": \[\n  \{"name": "pump", ')

        code, out, err = run_main(["--port", "0"], FakeLibrary())
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, "varnholt: invalid port '0': expected a number from 1 to 65535\n"
                              "Try 'python -m varnholt --help'.\n")
        code, out, err = run_main(["--help"], FakeLibrary())
        self.assertEqual((code, err), (0, ""))
        self.assertIn("--quiet SECONDS", out)

        refused = FakeLibrary(results={"Varnholt_Create": varnholt.ERROR_ARGUMENT})
        code, out, err = run_main(["--port", "10123"], refused)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("cannot open the network on local UDP port 10123", err)

    def test_a_search_cut_by_the_timeout_says_so(self):
        script = copies(PUMP, *[0.05 * i for i in range(1, 100)])
        code, out, err = run_main(["--quiet", "0.5", "--timeout", "0.3"], FakeLibrary(script))
        self.assertEqual(code, 0)
        self.assertIn("warning: the search reached --timeout 0.3 s without a quiet period (0.5 s without "
                      "replies), so the list may be incomplete; wait longer with a larger --timeout, such as "
                      "--timeout 1 ", err)
        self.assertIn("pump", out)

    def test_ctrl_c_prints_the_partial_list_with_a_note_and_exit_130(self):
        script = copies(PUMP, 0.05, 0.10)
        timer = threading.Timer(0.6, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            code, out, err = run_main(["--json", "--quiet", "20", "--timeout", "30"], FakeLibrary(script))
        finally:
            timer.cancel()
        self.assertEqual(code, 130)
        self.assertTrue(out.startswith('{"complete": false, '), out)
        self.assertIn('"name": "pump"', out)
        self.assertEqual(err, "varnholt: interrupted: the search ended early, so the list may be incomplete\n")

    def test_an_output_that_cannot_be_written_has_its_own_status(self):
        class Full(io.StringIO):
            def write(self, text):
                raise OSError(28, "No space left on device")
        err = io.StringIO()
        with library_in_use(FakeLibrary(copies(PUMP, 0.02))), contextlib.redirect_stdout(Full()), \
                contextlib.redirect_stderr(err):
            code = _cli.main(["--csv", "--quiet", "0.2"])
        self.assertEqual((code, err.getvalue()), (3, "varnholt: cannot write the result to standard output\n"))

    def test_nothing_but_loopback_up_is_an_error_not_a_quiet_network(self):
        library = FakeLibrary(copies(PUMP, 0.02))
        out, err = io.StringIO(), io.StringIO()
        with library_in_use(library, adapters=()), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = _cli.main(["--json", "--quiet", "0.2"])
        self.assertEqual((code, out.getvalue()), (1, ""))
        self.assertEqual(err.getvalue(), "varnholt: no network adapter to search: none is up with an IPv4 address "
                                         "besides loopback and point-to-point links\n")
        self.assertNotIn("Varnholt_Create", library.calls)

    def test_a_quiet_period_below_a_millisecond_is_one_not_the_fixed_wait(self):
        self.assertEqual(varnholt.SearchRule.of(0.0004, 5), varnholt.SearchRule(1, 5000))
        self.assertEqual(varnholt.SearchRule.of(0, 5), varnholt.SearchRule(0, 5000))
        result, took, _ = run_search(copies(PUMP, 0.01), quiet=0.0004, timeout=20)
        self.assertEqual(result.end, varnholt.QUIET)
        self.assertLess(took, 10)

    def test_without_a_library_the_places_tried_are_named(self):
        error = varnholt.LibraryNotFoundError("not found. Tried:\n  /x (no such file)", ["/x"])

        def failing():
            raise error
        out, err = io.StringIO(), io.StringIO()
        saved = _cli.default_library
        _cli.default_library = failing
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                code = _cli.main([])
        finally:
            _cli.default_library = saved
        self.assertEqual((code, out.getvalue()), (1, ""))
        self.assertIn("/x (no such file)", err.getvalue())


if __name__ == "__main__":
    unittest.main()
