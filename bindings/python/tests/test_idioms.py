"""The watch's rule, the Browser, asyncio and the enumerations, without a
network: the library is the stand-in of fake_library.py."""
import asyncio
import threading
import time
import unittest

import varnholt
from varnholt import Change, FieldChange
from fake_library import FakeLibrary, device, make_report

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
        self.assertEqual(seen[:4], [
            ("+", "gauge", "varnholt-browser"), ("+", "pump", "varnholt-browser"),
            ("~", "pump 2", "varnholt-browser", (FieldChange("name", "pump", "pump 2"),)),
            ("-", "gauge", "varnholt-browser")])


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
        self.assertEqual((type(codes[1]), codes[1]), (int, 9))


if __name__ == "__main__":
    unittest.main()
