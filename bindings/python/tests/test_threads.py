"""The instance under threads, without a network (the library is the
stand-in of fake_library.py): close() against calls on other threads, a
search that counts only its own reports, and the host's handlers on a
thread of the package's own."""
import asyncio
import os
import threading
import time
import unittest

import varnholt
from varnholt import _instance
from fake_library import FakeLibrary, make_report

FOUND = varnholt.EVENT_DEVICE_FOUND
PUMP = make_report(name=b"pump", mac=b"\x02\x00\x00\x00\x00\x01", ipText=b"198.18.1.2")
GAUGE = make_report(name=b"gauge", mac=b"\x02\x00\x00\x00\x00\x02", ipText=b"198.18.1.1")
LIMIT = 10.0


class CloseRaceTest(unittest.TestCase):
    def test_close_waits_for_the_calls_under_way_and_refuses_later_ones(self):
        # Four threads keep asking while the main thread closes: each call
        # takes a while in the library, so a close that does not wait for
        # them frees the instance under one.
        for round_ in range(3):
            library = FakeLibrary(call_time=0.005)
            instance = varnholt.Instance(library=library)
            instance.start()
            refused = []

            def ask():
                deadline = time.monotonic() + LIMIT
                for _ in range(2000):
                    if time.monotonic() > deadline:
                        return
                    try:
                        instance.discover()
                    except varnholt.ClosedError:
                        refused.append(1)
                        return

            threads = [threading.Thread(target=ask, daemon=True) for _ in range(4)]
            for thread in threads:
                thread.start()
            time.sleep(0.05)
            instance.close()
            for thread in threads:
                thread.join(LIMIT)
            with self.subTest(round=round_):
                self.assertEqual(library.misuse, [])
                self.assertEqual(len(refused), 4)
                self.assertTrue(instance.closed)

    def test_a_second_close_returns_only_once_the_instance_is_closed(self):
        library = FakeLibrary(call_time=0.3)
        instance = varnholt.Instance(library=library)
        instance.start()
        asking = threading.Thread(target=instance.discover, daemon=True)
        asking.start()
        time.sleep(0.05)
        closers = [threading.Thread(target=instance.close, daemon=True) for _ in range(2)]
        for closer in closers:
            closer.start()
        for closer in closers:
            closer.join(LIMIT)
            # Whichever returned, the library's Close had been called.
            self.assertIn("Varnholt_Close", library.calls)
        asking.join(LIMIT)
        self.assertEqual(library.misuse, [])


class OwnReportsTest(unittest.TestCase):
    def test_a_search_counts_only_what_came_from_its_call_on(self):
        # An earlier discovery's reports, a send failure and all, wait in
        # the queue; a search for an absent device then finds nothing.
        earlier = [(0.02, FOUND, PUMP), (0.03, FOUND, GAUGE), (0.04, varnholt.EVENT_SEND_FAILED, None)]
        library = FakeLibrary(earlier, later=[])
        with varnholt.Instance(library=library) as instance:
            instance.start()
            instance.discover()
            time.sleep(0.3)
            result = instance.search(quiet=0.3, timeout=LIMIT, mac="02:00:00:00:00:09")
        self.assertEqual((result.found, result.send_failures, result.complete), ([], 0, True))
        self.assertGreaterEqual(result.elapsed_ms, 300)

    def test_a_worker_that_stopped_before_ends_the_search_at_once(self):
        library = FakeLibrary()
        with varnholt.Instance(library=library) as instance:
            instance.start()
            self.assertTrue(instance.stop(wait=True))
            result = instance.search(quiet=5, timeout=LIMIT)
        self.assertEqual((result.end, result.complete, result.found), (varnholt.STOPPED, False, []))
        self.assertNotIn("Varnholt_Discovery", library.calls)


FIVE = [(0.02 * n, FOUND, make_report(name=b"device %d" % n, mac=bytes([2, 0, 0, 0, 1, n]),
                                       ipText=b"198.18.2.%d" % n))
        for n in range(1, 6)]


def outcome(result):
    return (len(result.found), result.complete)


class SharedInstanceTest(unittest.TestCase):
    """Searches at once on one instance: each answers with every device of
    its own request, never a part of them called complete."""

    def test_searches_on_threads_each_see_every_device(self):
        # Four devices, their replies to one request after another's.
        library = FakeLibrary(FIVE[:4], later=FIVE[:4], spacing=0.12)
        results = []
        with varnholt.Instance(library=library) as instance:
            instance.start()

            def search():
                results.append(outcome(instance.search(quiet=0.3, timeout=LIMIT)))

            threads = [threading.Thread(target=search, daemon=True) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(4 * LIMIT)
        self.assertEqual(results, [(4, True)] * 4)

    def test_searches_under_asyncio_gather_each_see_every_device(self):
        library = FakeLibrary(FIVE, later=FIVE)

        async def session():
            async with varnholt.AsyncInstance(library=library) as instance:
                return await asyncio.gather(*(instance.search(quiet=0.3, timeout=LIMIT) for _ in range(4)))

        results = asyncio.run(asyncio.wait_for(session(), 4 * LIMIT))
        self.assertEqual([outcome(result) for result in results], [(5, True)] * 4)

    def test_a_search_waiting_its_turn_ends_at_its_cancel_without_asking(self):
        endless = [(0.05 * n, FOUND, PUMP) for n in range(1, 200)]
        library = FakeLibrary(endless)
        cancel = threading.Event()
        with varnholt.Instance(library=library) as instance:
            first = threading.Thread(target=instance.search, kwargs=dict(quiet=5, timeout=LIMIT),
                                     daemon=True)
            first.start()
            time.sleep(0.2)
            cancel.set()
            began = time.monotonic()
            result = instance.search(quiet=0.3, timeout=LIMIT, cancel=cancel)
            took = time.monotonic() - began
            asked = library.calls.count("Varnholt_Discovery")
        first.join(LIMIT)
        self.assertEqual((result.end, result.complete, result.found), (varnholt.CANCELLED, False, []))
        self.assertEqual(asked, 1)
        self.assertLess(took, LIMIT / 2)

    def test_a_search_on_an_instance_never_started_starts_it(self):
        library = FakeLibrary(FIVE)
        with varnholt.Instance(library=library) as instance:
            result = instance.search(quiet=0.3, timeout=LIMIT)
            again = instance.search(quiet=0.3, timeout=LIMIT)
        self.assertEqual((outcome(result), outcome(again)), ((5, True), (5, True)))
        self.assertEqual(library.calls.count("Varnholt_Start"), 1)


class HandlerThreadTest(unittest.TestCase):
    def test_handlers_run_in_order_on_a_thread_of_the_package_not_the_worker(self):
        script = [(0.01 * i, FOUND, PUMP) for i in range(1, 6)]
        library = FakeLibrary(script)
        seen, done = [], threading.Event()
        release = threading.Event()

        def on_event(event):
            seen.append((threading.current_thread().name, event.code))
            # A slow handler: the worker's callbacks go on meanwhile.
            release.wait(LIMIT)
            if len(seen) == 5:
                done.set()

        with varnholt.Instance(library=library, on_event=on_event) as instance:
            instance.start()
            instance.discover()
            deadline = time.monotonic() + LIMIT
            while instance._sink.queue.qsize() < 4 and time.monotonic() < deadline:
                time.sleep(0.01)
            # The worker delivered every report while the first handler waited.
            self.assertGreaterEqual(instance._sink.queue.qsize(), 4)
            release.set()
            self.assertTrue(done.wait(LIMIT))
            player = library._worker
        # Then the worker's end, which close() asked for.
        self.assertEqual(seen, [("varnholt-handlers", FOUND)] * 5
                         + [("varnholt-handlers", varnholt.EVENT_WORKER_STOPPED)])
        self.assertNotEqual(player.name, "varnholt-handlers")

    def test_a_handler_may_ask_again_and_may_not_close(self):
        library = FakeLibrary([(0.01, FOUND, PUMP)], later=[])
        outcomes, done = [], threading.Event()
        instance = None

        def on_event(event):
            if event.code != FOUND:
                return
            instance.discover()
            outcomes.append("asked")
            try:
                instance.close()
            except varnholt.CallbackContextError as error:
                outcomes.append(str(error))
            done.set()

        instance = varnholt.Instance(library=library, on_event=on_event)
        instance.start()
        instance.discover()
        self.assertTrue(done.wait(LIMIT))
        instance.close()
        self.assertEqual(library.calls.count("Varnholt_Discovery"), 2)
        self.assertEqual(outcomes[0], "asked")
        self.assertIn("close() must not be called from the callback", outcomes[1])


@unittest.skipUnless(hasattr(os, "fork"), "no os.fork here")
class ForkTest(unittest.TestCase):
    def test_the_child_marks_its_copies_and_leaves_them_out_of_its_exit(self):
        library = FakeLibrary([(0.01, FOUND, PUMP)])
        instance = varnholt.Instance(library=library)
        instance.start()
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            # Only os._exit: the test runner's own exit must not run here.
            said = []
            for what, call in (("search", instance.search), ("discover", instance.discover),
                               ("start", instance.start)):
                try:
                    call()
                    said.append("%s: no error" % what)
                except varnholt.InheritedError as error:
                    said.append("%s: %s" % (what, "refused" if "os.fork()" in str(error) else error))
                except Exception as error:  # noqa: BLE001 - reported to the parent
                    said.append("%s: %r" % (what, error))
            said.append("at exit: %d" % len(_instance._open_instances))
            os.write(write_end, "\n".join(said).encode())
            os._exit(0)
        os.close(write_end)
        deadline = time.monotonic() + LIMIT
        while os.waitpid(child, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(child, 9)
                os.waitpid(child, 0)
                break
            time.sleep(0.02)
        with os.fdopen(read_end) as pipe:
            said = pipe.read()
        instance.close()
        self.assertEqual(said, "search: refused\ndiscover: refused\nstart: refused\nat exit: 0")
        # The parent's instance was left alone: it searched and closed as usual.
        self.assertEqual(library.calls.count("Varnholt_Close"), 1)


if __name__ == "__main__":
    unittest.main()
