"""One instance of the library with its callback stream, and the search
that waits until the devices have gone quiet."""

from __future__ import annotations

import atexit
import collections
import contextlib
import ctypes
import os
import queue
import sys
import threading
import time
import traceback
from typing import Any, Callable, Deque, Iterator, List, NamedTuple, Optional, Set

from ._backlog import Queued, queued_bytes
from ._causes import create_failure_cause
from ._defaults import DEFAULT_QUIET
from ._devices import (
    CANCELLED, NO_LOOK, QUIET, SEARCHING, STOPPED, TIMED_OUT, DeviceFold, QueueLook, SearchResult, SearchRule,
)
from ._native import (
    DEFAULT_PORT, ERROR_ARGUMENT, EVENT_DEVICE_FOUND, EVENT_SEND_FAILED, EVENT_WORKER_STOPPED, HANDLE,
    OK, ArgumentError, CallbackContextError, ClosedError, CreateParams, Device, Event, HostCallback,
    InheritedError, Library, VarnholtError, check, default_library, device_from_report, event_code, normalize_mac,
)

# How many of the latest exceptions of the host's handlers are kept.
HANDLER_ERROR_LIMIT = 32

# How close() and the context manager wait for a stopping worker to report
# its end; the library's own Close waits 5 s more and then forces it.
STOP_WAIT = 5.0

# The search's rule: it ends once no report arrived for DEFAULT_QUIET
# seconds (the platform's own, _defaults) and what the sockets' queues held
# then has been taken, or after DEFAULT_SEARCH_TIMEOUT seconds at most;
# 120 s covers several hundred devices on two links.
DEFAULT_SEARCH_TIMEOUT = 120.0
MAX_SECONDS = 86400.0
# How often a search with a progress function or a cancel event looks up.
PROGRESS_INTERVAL = 0.1

ProgressFunction = Callable[[int, int, float], None]


class Arrival(NamedTuple):
    """A queued event with the time.monotonic() reading of its callback."""
    event: Event
    at: float


class EventSink:
    """What the callback does with each event: copies it, then queues it
    with its time, for the host's function or for next_event(). The
    callback runs on the library's worker thread and does nothing else
    there, so that a slow host function never holds up the sockets; the
    host's function runs on a thread of this sink's own (start_handlers),
    which is noted while it runs, so that calls which must not come from
    it are told apart."""

    def __init__(self, on_event: Optional[Callable[[Event], None]] = None) -> None:
        self.on_event = on_event
        self.queue: "queue.Queue[Arrival]" = queue.Queue()
        self.stopped = threading.Event()
        self.handler_thread: Optional[threading.Thread] = None
        self.callback_errors = 0
        # The latest exceptions of on_event, for the host to look at.
        self.handler_errors: "Deque[BaseException]" = collections.deque(maxlen=HANDLER_ERROR_LIMIT)

    def __call__(self, user_value: int, code: int, data: Any) -> None:
        # The report is copied before the callback returns. No exception
        # goes back into the library's thread: there is no one to take it.
        try:
            at = time.monotonic()
            device = device_from_report(data) if code == EVENT_DEVICE_FOUND and data else None
            self.queue.put(Arrival(Event(event_code(code), device), at))
        except Exception:
            self.callback_errors += 1
            sys.stderr.write("varnholt: exception in the callback (on the worker thread):\n")
            traceback.print_exc()
        finally:
            if code == EVENT_WORKER_STOPPED:
                self.stopped.set()

    def start_handlers(self) -> None:
        """Starts the thread that hands the queued events to on_event."""
        if self.on_event is not None and self.handler_thread is None:
            self.handler_thread = threading.Thread(target=self._hand_over, name="varnholt-handlers",
                                                   daemon=True)
            self.handler_thread.start()

    def _hand_over(self) -> None:
        on_event = self.on_event
        assert on_event is not None
        # Ends at the None that end_handlers() queues once no callback can
        # come any more.
        while True:
            arrival = self.queue.get()
            if arrival is None:
                return
            try:
                on_event(arrival.event)
            except Exception as error:
                self.callback_errors += 1
                self.handler_errors.append(error)
                sys.stderr.write("varnholt: exception in the event handler:\n")
                traceback.print_exc()

    def end_handlers(self, timeout: float) -> None:
        """Lets the handler thread take what is queued, then end; waits up
        to timeout seconds for it."""
        thread = self.handler_thread
        if thread is None:
            return
        self.queue.put(None)  # type: ignore[arg-type]
        if thread is not threading.current_thread():
            thread.join(timeout)

    def in_callback(self) -> bool:
        """Whether the calling thread is the one that runs the host's function."""
        thread = self.handler_thread
        return thread is not None and thread is threading.current_thread()


# Instances that are open: they keep their callback alive until they are
# closed, and are closed at exit, before the interpreter can no longer run
# a callback.
_open_instances: "Set[Instance]" = set()
_open_lock = threading.Lock()


@atexit.register
def _close_open_instances() -> None:
    with _open_lock:
        instances = list(_open_instances)
    for instance in instances:
        try:
            instance.close()
        except VarnholtError:
            pass


def _forget_inherited() -> None:
    """In a child of os.fork(): the parent's open instances are copies
    whose workers run in the parent only. They are marked so and left out
    of the exit's close; the lock is made afresh, since another thread of
    the parent may have held it at the fork."""
    global _open_lock
    _open_lock = threading.Lock()
    for instance in _open_instances:
        instance._inherited = True
    _open_instances.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_inherited)


def _ms_since(began: float) -> int:
    return max(0, int((time.monotonic() - began) * 1000))


class _Tally:
    """The events of one search as they are taken from the queue."""

    def __init__(self, began: float, on_report: Optional[Callable[[Device], None]] = None) -> None:
        self.began = began
        self.on_report = on_report
        self.fold = DeviceFold()
        self.last_ms = -1   # the latest report, in ms since the request
        self.send_failures = 0
        self.stopped = False

    def take(self, arrival: Optional[Arrival]) -> None:
        # What was queued before the search asked belongs to no search.
        if arrival is None or arrival.at < self.began:
            return
        code, device = arrival.event
        if code == EVENT_DEVICE_FOUND and device is not None:
            at_ms = max(0, int((arrival.at - self.began) * 1000))
            self.fold.add(device, at_ms)
            self.last_ms = max(self.last_ms, at_ms)
            if self.on_report is not None:
                self.on_report(device)
        elif code == EVENT_SEND_FAILED:
            self.send_failures += 1
        elif code == EVENT_WORKER_STOPPED:
            self.stopped = True

    def take_all(self, instance: "Instance") -> None:
        # Bounded: at most what is queued now, however fast reports come.
        for _ in range(instance._sink.queue.qsize()):
            arrival = instance._next_arrival(0)
            if arrival is None:
                return
            self.take(arrival)


def check_seconds(name: str, value: Any, minimum: float = 0.0) -> float:
    """value as seconds, ValueError unless it is a number from minimum to
    MAX_SECONDS (a day)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) \
            or not minimum <= value <= MAX_SECONDS:
        raise ValueError("%s must be a number of seconds from %g to %g, not %r"
                         % (name, minimum, MAX_SECONDS, value))
    return float(value)


class Instance:
    """One instance of the library: its sockets on every adapter, bound to
    port, and its worker thread.

    Events come through the callback on the library's worker thread, which
    copies each report into a Device and queues it, and nothing more. With
    on_event=None the events wait in the queue for next_event(), events()
    and search(); otherwise on_event(event) is called for every event, in
    order, on a thread of the package's own (not the library's worker, so
    a slow function does not hold up the sockets). on_event may call
    discover(); it must not call stop() or close() (they raise
    CallbackContextError there, since they wait for that thread).

    After os.fork() the child's copy of an instance has no worker (it runs
    in the parent only): every method but close() raises InheritedError
    there, and close() only frees the child's copy.

    Every method may be called from any thread. close() waits for the
    calls into the library that are under way on other threads and refuses
    new ones (ClosedError), so that none uses a freed instance.

    The instance keeps its callback alive from creation to close(). An
    instance that is never closed is closed when the interpreter exits.
    """

    def __init__(self, port: int = DEFAULT_PORT,
                 on_event: Optional[Callable[[Event], None]] = None,
                 library: Optional[Library] = None) -> None:
        if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
            raise ValueError("port must be an integer from 1 to 65535, not %r" % (port,))
        self.port = port
        self._library = library if library is not None else default_library()
        self._sink = EventSink(on_event)
        self._callback = HostCallback(self._sink)
        self._handle = HANDLE()
        self._started = False
        self._inherited = False
        self._pid = os.getpid()
        # One search at a time: each takes every report of its own turn.
        self._search_turn = threading.Lock()
        # The calls into the library under way, and whether close() has
        # begun: it waits for the count to reach 0 before Varnholt_Close.
        self._calls = threading.Condition(threading.Lock())
        self._in_flight = 0
        self._closing = False
        self._closed = threading.Event()
        params = CreateParams(localPort=port)
        created = self._library.Varnholt_Create(ctypes.byref(self._handle), ctypes.byref(params))
        if created == ERROR_ARGUMENT:
            # The library's result names no cause; the system may tell it.
            cause = create_failure_cause(port)
            error = ArgumentError("Varnholt_Create failed (%d): the instance could not be made on UDP "
                                  "port %d: %s" % (created, port, cause), "Varnholt_Create", created)
            error.cause = cause
            raise error
        check("Varnholt_Create", created, port=port)
        with _open_lock:
            _open_instances.add(self)
        self._sink.start_handlers()
        try:
            check("Varnholt_SetCallback",
                  self._library.Varnholt_SetCallback(self._handle, 0, self._callback))
        except VarnholtError:
            self.close()
            raise

    @property
    def closed(self) -> bool:
        return self._closing

    @property
    def handler_errors(self) -> List[BaseException]:
        """The latest exceptions that on_event raised, oldest first, at
        most HANDLER_ERROR_LIMIT; each is also written to stderr, and the
        events go on to on_event."""
        return list(self._sink.handler_errors)

    @property
    def stopped(self) -> bool:
        """True once the worker has reported EVENT_WORKER_STOPPED."""
        return self._sink.stopped.is_set()

    def _refuse_inherited(self, what: str) -> None:
        if self._inherited:
            raise InheritedError(
                "%s: this instance was made in process %d and inherited through os.fork(); its "
                "worker runs there only, so it cannot search or be used here (make a new Instance "
                "in this process)" % (what, self._pid))

    @contextlib.contextmanager
    def _call(self, what: str) -> Iterator[None]:
        """Counts one call into the library while it runs; ClosedError once
        close() has begun, InheritedError in a child of os.fork()."""
        self._refuse_inherited(what)
        with self._calls:
            if self._closing:
                raise ClosedError("%s: the instance is closed" % what)
            self._in_flight += 1
        try:
            yield
        finally:
            with self._calls:
                self._in_flight -= 1
                if self._in_flight == 0:
                    self._calls.notify_all()

    def _refuse_on_worker(self, what: str) -> None:
        if self._sink.in_callback():
            raise CallbackContextError(
                "%s must not be called from the callback: it waits for the thread on which the "
                "event handler runs" % what)

    def start(self) -> None:
        """Starts the worker thread. Once per instance (a search starts an
        instance not yet started)."""
        with self._call("start"):
            check("Varnholt_Start", self._library.Varnholt_Start(self._handle))
            self._started = True

    def discover(self, mac: Optional[str] = None) -> None:
        """Queues a discovery of every device, or of the one device with MAC
        address mac (see normalize_mac). Returns at once; the reports follow
        as events. A discovery of every device reports every device that
        answers, also after a discovery by MAC."""
        digits = None if mac is None else normalize_mac(mac).encode("ascii")
        with self._call("discover"):
            if digits is None:
                check("Varnholt_Discovery", self._library.Varnholt_Discovery(self._handle))
            else:
                check("Varnholt_DiscoveryByMAC",
                      self._library.Varnholt_DiscoveryByMAC(self._handle, digits))

    def stop(self, wait: bool = True, timeout: float = STOP_WAIT) -> bool:
        """Asks the worker to stop after the commands queued before. With
        wait, waits up to timeout seconds for EVENT_WORKER_STOPPED and
        returns whether it came. Not from the event handler."""
        self._refuse_on_worker("stop()")
        with self._call("stop"):
            check("Varnholt_Stop", self._library.Varnholt_Stop(self._handle))
        if wait and self._started:
            return self._sink.stopped.wait(timeout)
        return self._sink.stopped.is_set()

    def close(self) -> None:
        """Stops a started worker (waiting up to STOP_WAIT seconds for it),
        waits for the calls under way on other threads, then frees the
        instance: sockets, queue and thread. Returns once the instance is
        closed, from whichever thread and however often it is called. Not
        from the event handler."""
        if self._inherited:
            self._close_inherited()
            return
        self._refuse_on_worker("close()")
        with self._calls:
            first = not self._closing
            self._closing = True
        if not first:
            # Another thread closes it: done once that close is.
            self._closed.wait()
            return
        try:
            if self._handle.value and self._started and not self._sink.stopped.is_set():
                try:
                    if self._library.Varnholt_Stop(self._handle) == OK:
                        self._sink.stopped.wait(STOP_WAIT)
                except Exception:
                    pass
            # Each call under way returns soon: none of them waits for
            # anything but the library's command queue.
            with self._calls:
                while self._in_flight:
                    self._calls.wait()
            if self._handle.value:
                # Close waits for (or forces) the worker's end, so no callback
                # runs once it has returned; the callback object may go after.
                self._library.Varnholt_Close(ctypes.byref(self._handle))
                self._handle.value = None
            self._sink.end_handlers(STOP_WAIT)
        finally:
            self._closed.set()
            with _open_lock:
                _open_instances.discard(self)

    def _close_inherited(self) -> None:
        # Nothing of the parent's threads is here, and a lock that one of
        # them held at the fork stays held: the library frees its copy
        # without waiting for the worker, and this takes no lock.
        self._closing = True
        if self._handle.value:
            self._library.Varnholt_Close(ctypes.byref(self._handle))
            self._handle.value = None

    def _next_arrival(self, timeout: Optional[float]) -> Optional[Arrival]:
        self._refuse_inherited("next_event")
        if self._sink.on_event is not None:
            raise VarnholtError("events go to on_event; none are queued")
        try:
            if timeout is None or timeout > 0:
                return self._sink.queue.get(timeout=timeout)
            return self._sink.queue.get_nowait()
        except queue.Empty:
            return None

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next queued event, waiting up to timeout seconds (None: no
        limit); None when the time ran out."""
        arrival = self._next_arrival(timeout)
        return None if arrival is None else arrival.event

    def events(self, timeout: float) -> Iterator[Event]:
        """The events of the next timeout seconds, as they arrive; ends
        early after EVENT_WORKER_STOPPED."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            event = self.next_event(max(remaining, 0))
            if event is None:
                return
            yield event
            if event.code == EVENT_WORKER_STOPPED:
                return

    def search(self, quiet: float = DEFAULT_QUIET, timeout: float = DEFAULT_SEARCH_TIMEOUT,
               mac: Optional[str] = None, on_progress: Optional[ProgressFunction] = None,
               cancel: Optional[threading.Event] = None) -> SearchResult:
        """Asks for a discovery (of every device, or of the one with MAC
        address mac) and gathers its reports until the search is complete:
        no report arrived for quiet seconds, counted from the request and
        then from the latest report. It ends after timeout seconds at most,
        complete or not; quiet=0 waits the whole timeout. Only the events
        queued from its request on count (those queued before are dropped),
        timed from the request. A worker that has
        stopped before the call ends the search at once, STOPPED.

        on_progress(devices, replies, seconds) is called on this thread as
        reports arrive and about every PROGRESS_INTERVAL seconds; cancel
        ends the search early once set (not complete). Returns a
        SearchResult; requests that could not be sent are counted in it,
        not raised.

        An instance not yet started is started by its first search. Searches
        on one instance take turns: one called while another runs (on
        another thread, or under asyncio.gather) waits for it, so that each
        sees every report of its own request; its time counts from its own
        request, and its cancel event ends the wait too (CANCELLED, nothing
        asked)."""
        return self._search_in_turn(quiet, timeout, mac, on_progress, cancel)

    def _search_in_turn(self, quiet: float, timeout: float, mac: Optional[str],
                        on_progress: Optional[ProgressFunction], cancel: Optional[threading.Event],
                        on_report: Optional[Callable[[Device], None]] = None) -> SearchResult:
        """search(), with on_report(device) called on this thread for each
        report as it is taken (the watch's live events)."""
        self._refuse_inherited("search")
        rule = SearchRule.of(check_seconds("quiet", quiet), check_seconds("timeout", timeout))
        if mac is not None:
            normalize_mac(mac)
        if self._sink.on_event is not None:
            raise VarnholtError("events go to on_event; search() needs them queued")
        if not self._take_turn(cancel):
            return SearchResult([], False, 0, 0, CANCELLED)
        try:
            if not self._started and not self._sink.stopped.is_set():
                self.start()
            return self._search(rule, mac, on_progress, cancel, on_report)
        finally:
            self._search_turn.release()

    def _take_turn(self, cancel: Optional[threading.Event]) -> bool:
        """Waits for the search under way to end; False when cancel was set
        meanwhile. Bounded by that search's timeout."""
        while not self._search_turn.acquire(timeout=PROGRESS_INTERVAL):
            if cancel is not None and cancel.is_set():
                return False
            if self._closing:
                raise ClosedError("search: the instance is closed")
        return True

    def _search(self, rule: SearchRule, mac: Optional[str], on_progress: Optional[ProgressFunction],
                cancel: Optional[threading.Event],
                on_report: Optional[Callable[[Device], None]]) -> SearchResult:
        began = time.monotonic()
        if self._sink.stopped.is_set():
            # No worker to ask: an end at once, rather than a quiet network.
            return SearchResult([], False, 0, 0, STOPPED)
        self.discover(mac)
        tally = _Tally(began, on_report)
        # The queues are read when the quiet rule would end the search and
        # at its end, not on every tick.
        look = NO_LOOK
        looked = 0  # the datagrams the latest look found on the fullest socket
        tick = PROGRESS_INTERVAL if on_progress is not None or cancel is not None else None
        # Bounded by the rule: every pass waits or takes an event, and the
        # rule ends the search at its timeout (at most MAX_SECONDS).
        while True:
            # What has arrived counts before the rule looks at the time.
            tally.take_all(self)
            now = _ms_since(began)
            if on_progress is not None:
                on_progress(len(tally.fold), tally.fold.replies, now / 1000.0)
            if rule.look_due(now, tally.last_ms, look):
                queues = queued_bytes(self.port)
                looked = Queued.of(queues).fullest if queues is not None else 0
                look = QueueLook.at(now, tally.last_ms, looked)
            end = rule.state(now, tally.last_ms, look)
            if end == SEARCHING and tally.stopped:
                end = STOPPED
            elif end == SEARCHING and cancel is not None and cancel.is_set():
                end = CANCELLED
            if end != SEARCHING:
                break
            wait = rule.wait_ms(now, tally.last_ms, look) / 1000.0
            tally.take(self._next_arrival(max(min(wait, tick or wait), 0.001)))
        queued = Queued(0, 0, 0)
        if end == TIMED_OUT or (end == QUIET and looked > 0):
            queues = queued_bytes(self.port)
            queued = Queued.of(queues) if queues is not None else queued
        complete = rule.complete(end, now, tally.last_ms, queued.total > 0)
        return SearchResult(tally.fold.sorted(), complete, now, tally.send_failures, end, queued.bytes,
                            queued.total, end == QUIET and queued.total > 0)

    def __enter__(self) -> "Instance":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
