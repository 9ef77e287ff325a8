"""The watch: a search again and again, with what changed told as events
as the reports come, by the rule of varnholt-discover --watch: a device
appears at its first reply when it was not known, changes when its name,
address, a value or a text differs from what it said before, and leaves
when it has not answered two searches in a row. A search that was cut short (by its
timeout, a stop or a cancel) or whose request could not be sent on every
adapter counts as no miss: it may not have heard the device."""

from __future__ import annotations

import collections
import enum
import sys
import threading
import time
import traceback
from typing import Any, Callable, Deque, Dict, List, NamedTuple, Optional, Set, Tuple

from ._devices import SearchResult, fold_key, order_key
from ._defaults import DEFAULT_QUIET
from ._instance import DEFAULT_SEARCH_TIMEOUT, HANDLER_ERROR_LIMIT, Instance, check_seconds
from ._native import DEFAULT_PORT, Device, Library, normalize_mac

# The fields whose change is told, in the order the tool tells them.
WATCHED_FIELDS = ("name", "ip_text", "group_value6", "group_value7", "group_text8", "group_text9",
                  "group_value16")
# The searches in a row without an answer after which a device has left.
MISSES_TO_LEAVE = 2


class Change(enum.Enum):
    APPEARED = "appeared"
    CHANGED = "changed"
    LEFT = "left"


class FieldChange(NamedTuple):
    field: str
    old: Any
    new: Any


class WatchEvent(NamedTuple):
    """One change: the device as it is now (as last seen, for LEFT) and,
    for CHANGED, each changed field with its old and new value."""
    change: Change
    device: Device
    fields: Tuple[FieldChange, ...] = ()


class WatchState:
    """The devices known to a watch, and the events that its reports and
    the end of each search bring."""

    def __init__(self) -> None:
        self._known: Dict[Tuple[bytes, ...], Tuple[Device, int]] = {}
        self._answered: Set[Tuple[bytes, ...]] = set()

    def __len__(self) -> int:
        return len(self._known)

    def devices(self) -> List[Device]:
        """The devices known now, as each last answered, in the order of a
        search's result."""
        return sorted((device for device, _ in self._known.values()), key=order_key)

    def report(self, device: Device) -> Optional[WatchEvent]:
        """The event of one report of the search under way, if it brings
        one: APPEARED for a device not known, CHANGED for one whose watched
        fields differ from its previous report."""
        key = fold_key(device)
        self._answered.add(key)
        known = self._known.get(key)
        self._known[key] = (device, 0)
        if known is None:
            return WatchEvent(Change.APPEARED, device)
        fields = tuple(FieldChange(f, getattr(known[0], f), getattr(device, f))
                       for f in WATCHED_FIELDS if getattr(known[0], f) != getattr(device, f))
        return WatchEvent(Change.CHANGED, device, fields) if fields else None

    def finish(self, result: SearchResult) -> List[WatchEvent]:
        """The devices that left by the end of a search whose reports went
        to report() (and those of result.found, had they not)."""
        answered, self._answered = self._answered, set()
        answered.update(fold_key(entry.device) for entry in result.found)
        events: List[WatchEvent] = []
        if not result.complete or result.send_failures:
            return events
        for key in sorted(set(self._known) - answered):
            device, misses = self._known[key]
            if misses + 1 >= MISSES_TO_LEAVE:
                del self._known[key]
                events.append(WatchEvent(Change.LEFT, device))
            else:
                self._known[key] = (device, misses + 1)
        return events

    def update(self, result: SearchResult) -> List[WatchEvent]:
        """The events of one more search told at its end: those of its
        devices in their order, then those that left."""
        events = [event for event in (self.report(entry.device) for entry in result.found)
                  if event is not None]
        return events + self.finish(result)


class Browser:
    """Watches the network from a thread of its own: one search every
    interval seconds, counted from the start of the one before (at once
    when a search took longer), each ending by the quiet rule or timeout.
    The host's functions are called on that thread as the reports come:
    on_appeared(device) at a device's first reply, on_changed(device,
    fields) with the FieldChange of each changed field; at the end of a
    search on_left(device) for each device that has now missed two, and
    on_search(result) with its SearchResult. An exception that one of them
    raises is kept in handler_errors (the latest HANDLER_ERROR_LIMIT) and
    written to stderr; the watch goes on, as it does after a search that
    failed (its error kept the same way). devices is a snapshot of the
    devices known. close() (or the end of a with block) ends the watch,
    dropping a search under way, and closes the instance; not from one of
    those functions. mac, when given, is refused here as normalize_mac
    refuses it (ValueError)."""

    def __init__(self, interval: float = 5.0,
                 on_appeared: Optional[Callable[[Device], None]] = None,
                 on_changed: Optional[Callable[[Device, Tuple[FieldChange, ...]], None]] = None,
                 on_left: Optional[Callable[[Device], None]] = None,
                 on_search: Optional[Callable[[SearchResult], None]] = None,
                 port: int = DEFAULT_PORT, quiet: float = DEFAULT_QUIET,
                 timeout: float = DEFAULT_SEARCH_TIMEOUT, mac: Optional[str] = None,
                 library: Optional[Library] = None) -> None:
        self.interval = check_seconds("interval", interval, 0.001)
        self.quiet = check_seconds("quiet", quiet)
        self.timeout = check_seconds("timeout", timeout)
        self.mac = None if mac is None else normalize_mac(mac)
        self.state = WatchState()
        self._state_lock = threading.Lock()
        self._errors: Deque[BaseException] = collections.deque(maxlen=HANDLER_ERROR_LIMIT)
        self._handlers = (on_appeared, on_changed, on_left, on_search)
        self._stop = threading.Event()
        self._instance = Instance(port=port, library=library)
        try:
            self._instance.start()
        except Exception:
            self._instance.close()
            raise
        self._thread = threading.Thread(target=self._run, name="varnholt-browser", daemon=True)
        self._thread.start()

    @property
    def devices(self) -> List[Device]:
        """The devices known now (appeared, not yet left), as each last
        answered, ordered by IP address."""
        with self._state_lock:
            return self.state.devices()

    @property
    def handler_errors(self) -> List[BaseException]:
        """The latest exceptions of the host's functions and of searches,
        oldest first, at most HANDLER_ERROR_LIMIT."""
        with self._state_lock:
            return list(self._errors)

    def _keep(self, error: BaseException, where: str) -> None:
        with self._state_lock:
            self._errors.append(error)
        sys.stderr.write("varnholt: exception in %s (the watch goes on):\n" % where)
        traceback.print_exception(type(error), error, error.__traceback__)

    def _tell(self, event: Optional[WatchEvent]) -> None:
        on_appeared, on_changed, on_left, _ = self._handlers
        if event is None:
            return
        try:
            if event.change is Change.APPEARED and on_appeared is not None:
                on_appeared(event.device)
            elif event.change is Change.CHANGED and on_changed is not None:
                on_changed(event.device, event.fields)
            elif event.change is Change.LEFT and on_left is not None:
                on_left(event.device)
        except Exception as error:
            self._keep(error, "a Browser handler")

    def _on_report(self, device: Device) -> None:
        with self._state_lock:
            event = self.state.report(device)
        self._tell(event)

    def _run(self) -> None:
        on_search = self._handlers[3]
        # Bounded by close(): each pass searches (at most its timeout) or waits.
        while not self._stop.is_set():
            began = time.monotonic()
            try:
                result = self._instance._search_in_turn(self.quiet, self.timeout, self.mac, None,
                                                        self._stop, self._on_report)
            except Exception as error:
                # A call the library refused (a full queue, say): the next
                # pass asks again.
                if self._stop.is_set():
                    return
                self._keep(error, "the Browser's search")
                self._stop.wait(max(0.0, began + self.interval - time.monotonic()))
                continue
            if self._stop.is_set():
                return
            with self._state_lock:
                left = self.state.finish(result)
            for event in left:
                self._tell(event)
            if on_search is not None:
                try:
                    on_search(result)
                except Exception as error:
                    self._keep(error, "a Browser handler")
            self._stop.wait(max(0.0, began + self.interval - time.monotonic()))

    def close(self) -> None:
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join(self.timeout + 10.0)
        self._instance.close()

    def __enter__(self) -> "Browser":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
