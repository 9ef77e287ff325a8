"""The watch's rule, the Browser, asyncio and the enumerations, without a
network: the library is the stand-in of fake_library.py."""
import asyncio
import contextlib
import io
import threading
import time
import unittest

import varnholt
from varnholt import Change, FieldChange
from fake_library import FakeLibrary, device, make_report
from test_cases import cases

FOUND = varnholt.EVENT_DEVICE_FOUND
LIMIT = 10.0
PUMP = dict(name=b"pump", mac=b"\x02\x00\x00\x00\x00\x01", ipText=b"198.18.1.2", groupValue6=1)
GAUGE = dict(name=b"gauge", mac=b"\x02\x00\x00\x00\x00\x02", ipText=b"198.18.1.1")


def result(*devices, end=varnholt.QUIET, send_failures=0):
    found = [varnholt.FoundDevice(d, 3, 0) for d in devices]
    return varnholt.SearchResult(found, end == varnholt.QUIET, 0, send_failures, end)


def told(events):
    return [(e.change, e.device.name, e.fields) for e in events]


class WatchRuleTest(unittest.TestCase):
    def test_appeared_changed_and_left_after_two_misses_that_count(self):
        pump, gauge = device(**PUMP), device(**GAUGE)
        moved = device(**dict(PUMP, ipText=b"198.18.1.9", groupValue6=7))
        cut = result(end=varnholt.TIMED_OUT)
        # (the search's outcome, the events it brings)
        steps = [
            (result(pump, gauge), [(Change.APPEARED, "pump", ()), (Change.APPEARED, "gauge", ())]),
            (result(pump, gauge), []),
            (result(moved), [(Change.CHANGED, "pump", (FieldChange("ip_text", "198.18.1.2", "198.18.1.9"),
                                                       FieldChange("group_value6", 1, 7)))]),
            # No miss: cut by its timeout, or a request not sent everywhere.
            (cut, []),
            (result(moved, send_failures=1), []),
            (result(end=varnholt.CANCELLED), []),
            (result(moved), [(Change.LEFT, "gauge", ())]),
            # An answer between two misses starts the count again.
            (result(), []),
            (result(moved), []),
            (result(), []),
            (result(), [(Change.LEFT, "pump", ())]),
            (result(pump), [(Change.APPEARED, "pump", ())]),
        ]
        state = varnholt.WatchState()
        for number, (outcome, expected) in enumerate(steps):
            with self.subTest(search=number):
                self.assertEqual(told(state.update(outcome)), expected)


class BrowserTest(unittest.TestCase):
    def test_the_browser_tells_each_search_s_changes_on_its_own_thread(self):
        pump = make_report(**PUMP)
        moved = make_report(**dict(PUMP, name=b"pump 2"))
        gauge = make_report(**GAUGE)
        library = FakeLibrary([(0.01, FOUND, pump), (0.02, FOUND, gauge)],
                              later=[(0.01, FOUND, moved)])
        seen, searches = [], []
        done = threading.Event()

        def note(kind):
            return lambda d, *fields: seen.append((kind, d.name, threading.current_thread().name) + fields)

        def on_search(outcome):
            searches.append(outcome)
            if len(searches) == 4:
                done.set()

        with varnholt.Browser(interval=0.05, quiet=0.15, timeout=LIMIT, library=library,
                              on_appeared=note("+"), on_changed=note("~"), on_left=note("-"),
                              on_search=on_search) as browser:
            self.assertTrue(done.wait(LIMIT))
        self.assertTrue(browser._instance.closed)
        # In the order of the replies, each as it comes.
        self.assertEqual(seen[:4], [
            ("+", "pump", "varnholt-browser"), ("+", "gauge", "varnholt-browser"),
            ("~", "pump 2", "varnholt-browser", (FieldChange("name", "pump", "pump 2"),)),
            ("-", "gauge", "varnholt-browser")])


    def test_a_device_is_told_at_its_first_reply_not_after_the_search(self):
        # The search lasts at least its quiet period of 3 s after the reply.
        library = FakeLibrary([(0.01, FOUND, make_report(**PUMP))], later=[])
        told, appeared, searched = [], threading.Event(), threading.Event()
        began = time.monotonic()

        def on_appeared(d):
            told.append(("+", d.name, time.monotonic() - began))
            appeared.set()

        def on_search(outcome):
            told.append(("searched", len(outcome.found), time.monotonic() - began))
            searched.set()

        with varnholt.Browser(interval=0.05, quiet=3.0, timeout=LIMIT, library=library,
                              on_appeared=on_appeared, on_search=on_search) as browser:
            self.assertTrue(appeared.wait(LIMIT))
            snapshot = [d.name for d in browser.devices]
            self.assertTrue(searched.wait(LIMIT))
        self.assertEqual([step[:2] for step in told[:2]], [("+", "pump"), ("searched", 1)])
        self.assertLess(told[0][2], told[1][2] - 1.0)
        self.assertEqual(snapshot, ["pump"])

    def test_a_handler_that_raises_is_kept_and_the_watch_goes_on(self):
        library = FakeLibrary([(0.01, FOUND, make_report(**PUMP))],
                              later=[(0.01, FOUND, make_report(**dict(PUMP, name=b"pump 2")))])
        broken = LookupError("a handler's own failure")
        changed = threading.Event()

        def on_appeared(d):
            raise broken

        with contextlib.redirect_stderr(io.StringIO()) as err, \
                varnholt.Browser(interval=0.05, quiet=0.15, timeout=LIMIT, library=library,
                                 on_appeared=on_appeared,
                                 on_changed=lambda d, fields: changed.set()) as browser:
            self.assertTrue(changed.wait(LIMIT))
            errors = browser.handler_errors
        self.assertEqual(errors, [broken])
        self.assertIn("a handler's own failure", err.getvalue())

    def test_handler_errors_kept_are_the_latest_few(self):
        library = FakeLibrary([(0.01, FOUND, make_report(**PUMP))])
        browser = varnholt.Browser(interval=1000, library=library)
        with contextlib.redirect_stderr(io.StringIO()):
            for n in range(varnholt.HANDLER_ERROR_LIMIT + 5):
                browser._keep(ValueError(n), "a test")
        browser.close()
        kept = [error.args[0] for error in browser.handler_errors]
        self.assertEqual(kept, list(range(5, varnholt.HANDLER_ERROR_LIMIT + 5)))

    def test_a_mac_address_that_the_rule_refuses_is_refused_at_once(self):
        refused = [c for c in cases("macs.json") if "error" in c]
        self.assertGreater(len(refused), 3)
        for case in refused:
            with self.subTest(mac=case["input"]):
                library = FakeLibrary()
                with self.assertRaises(ValueError) as raised:
                    varnholt.Browser(mac=case["input"], library=library)
                self.assertEqual(str(raised.exception), case["error"])
                self.assertEqual(library.calls, [])


class AsyncTest(unittest.TestCase):
    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, LIMIT * 2))

    def test_search_events_and_cancellation(self):
        pump = make_report(**PUMP)
        endless = [(0.02 * i, FOUND, pump) for i in range(1, 400)]
        library = FakeLibrary([(0.01, FOUND, pump)], later=endless)

        async def session():
            async with varnholt.AsyncInstance(library=library) as instance:
                found = await instance.search(quiet=0.2, timeout=LIMIT)
                await instance.discover()
                codes = []
                async for event in instance.events(timeout=0.3):
                    codes.append(event.code)
                began = time.monotonic()
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(instance.search(quiet=5, timeout=LIMIT), 0.3)
                return found, codes, time.monotonic() - began, instance.instance

        found, codes, took, inner = self.run_async(session())
        self.assertIsInstance(found, varnholt.SearchResult)
        self.assertEqual(([e.device.name for e in found.found], found.end), (["pump"], varnholt.QUIET))
        self.assertGreater(len(codes), 3)
        self.assertEqual(set(codes), {varnholt.EventCode.DEVICE_FOUND})
        # Cancelled well before its quiet period of 5 s could end it.
        self.assertLess(took, 4.0)
        self.assertTrue(inner.closed)

    def test_the_async_browser_gives_the_watch_s_events(self):
        pump = make_report(**PUMP)
        library = FakeLibrary([(0.01, FOUND, pump), (0.02, FOUND, make_report(**GAUGE))],
                              later=[(0.01, FOUND, make_report(**dict(PUMP, name=b"pump 2")))])

        async def session():
            told = []
            async with varnholt.AsyncBrowser(interval=0.05, quiet=0.15, timeout=LIMIT,
                                             library=library) as browser:
                async for event in browser:
                    told.append((event.change, event.device.name, event.fields))
                    if event.change is Change.LEFT:
                        break
                devices = [d.name for d in browser.devices]
            return told, devices

        told, devices = self.run_async(session())
        self.assertEqual(told, [(Change.APPEARED, "pump", ()), (Change.APPEARED, "gauge", ()),
                                (Change.CHANGED, "pump 2", (FieldChange("name", "pump", "pump 2"),)),
                                (Change.LEFT, "gauge", ())])
        self.assertEqual(devices, ["pump 2"])

    def test_outside_the_async_with_it_is_refused(self):
        with self.assertRaises(RuntimeError):
            varnholt.AsyncInstance(library=FakeLibrary()).instance


class EnumerationTest(unittest.TestCase):
    def test_codes_and_ends_equal_the_values_they_had(self):
        cases = [(varnholt.EVENT_DEVICE_FOUND, 1), (varnholt.EVENT_WORKER_STOPPED, 4),
                 (varnholt.EVENT_SEND_FAILED, 5), (varnholt.QUIET, "quiet"),
                 (varnholt.TIMED_OUT, "timeout"), (varnholt.CANCELLED, "cancelled"),
                 (varnholt.STOPPED, "stopped")]
        for member, value in cases:
            with self.subTest(value=value):
                self.assertEqual(member, value)
                self.assertEqual(hash(member), hash(value))
                self.assertEqual("%s" % member, str(value))
                self.assertEqual("{}".format(member), str(value))
        sink = varnholt.EventSink()
        sink(0, 5, None)
        sink(0, 9, None)
        codes = [sink.queue.get_nowait().event.code for _ in range(2)]
        self.assertIs(codes[0], varnholt.EventCode.SEND_FAILED)
        # A code without a name here is an EventCode too, equal to its number.
        self.assertEqual((type(codes[1]), codes[1], str(codes[1]), codes[1].name),
                         (varnholt.EventCode, 9, "9", "UNKNOWN_9"))


if __name__ == "__main__":
    unittest.main()
