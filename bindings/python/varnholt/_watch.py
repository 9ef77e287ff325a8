"""The watch: a search again and again, with what changed between them
told as events, by the rule of varnholt-discover --watch: a device
appears when it answers and was not known, changes when its name, address,
a value or a text differs from what it said before, and leaves when it has
not answered two searches in a row. A search that was cut short (by its
timeout, a stop or a cancel) or whose request could not be sent on every
adapter counts as no miss: it may not have heard the device."""

from __future__ import annotations

import enum
import threading
import time
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

from ._devices import SearchResult, fold_key
from ._defaults import DEFAULT_QUIET
from ._instance import DEFAULT_SEARCH_TIMEOUT, Instance, check_seconds
from ._native import DEFAULT_PORT, Device, Library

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
    """The devices known to a watch, and the events each search brings."""

    def __init__(self) -> None:
        self._known: Dict[Tuple[bytes, ...], Tuple[Device, int]] = {}

    def __len__(self) -> int:
        return len(self._known)

    def update(self, result: SearchResult) -> List[WatchEvent]:
        """The events of one more search, in the order of its devices, then
        those that left."""
        events: List[WatchEvent] = []
        answered = set()
        for entry in result.found:
            key = fold_key(entry.device)
            answered.add(key)
            known = self._known.get(key)
            if known is None:
                events.append(WatchEvent(Change.APPEARED, entry.device))
            else:
                fields = tuple(FieldChange(f, getattr(known[0], f), getattr(entry.device, f))
                               for f in WATCHED_FIELDS
                               if getattr(known[0], f) != getattr(entry.device, f))
                if fields:
                    events.append(WatchEvent(Change.CHANGED, entry.device, fields))
            self._known[key] = (entry.device, 0)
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


class Browser:
    """Watches the network from a thread of its own: one search every
    interval seconds, counted from the start of the one before (at once
    when a search took longer), each ending by the quiet rule or timeout.
    The host's functions are called on that thread after each search:
    on_appeared(device), on_changed(device, fields) with the FieldChange
    of each changed field, on_left(device), and on_search(result) with
    every search's SearchResult. close() (or the end of a with block)
    ends the watch, dropping a search under way, and closes the instance;
    not from one of those functions."""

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
        self.mac = mac
        self.state = WatchState()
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

    def _run(self) -> None:
        on_appeared, on_changed, on_left, on_search = self._handlers
        # Bounded by close(): each pass searches (at most its timeout) or waits.
        while not self._stop.is_set():
            began = time.monotonic()
            result = self._instance.search(self.quiet, self.timeout, self.mac, cancel=self._stop)
            if self._stop.is_set():
                return
            for event in self.state.update(result):
                if event.change is Change.APPEARED and on_appeared is not None:
                    on_appeared(event.device)
                elif event.change is Change.CHANGED and on_changed is not None:
                    on_changed(event.device, event.fields)
                elif event.change is Change.LEFT and on_left is not None:
                    on_left(event.device)
            if on_search is not None:
                on_search(result)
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



