"""The rule that ends a search, the reports of one search folded into one
entry per device, ordered as varnholt-discover orders them, and the
outcome of a search."""

from __future__ import annotations

import enum
from typing import Dict, List, NamedTuple, Optional, Tuple

from ._defaults import DEFAULT_QUIET
from ._native import Device, report_text


class SearchEnd(str, enum.Enum):
    """How a search ended; each is equal to its text ("quiet", ...)."""
    SEARCHING = "searching"
    QUIET = "quiet"            # no report for the quiet period
    TIMED_OUT = "timeout"      # the longest search is over
    CANCELLED = "cancelled"    # the host's cancel event (Ctrl-C for python -m varnholt)
    STOPPED = "stopped"        # the worker reported its end

    def __str__(self) -> str:
        return str(self.value)

    def __format__(self, format_spec: str) -> str:
        return str(self.value).__format__(format_spec)


SEARCHING = SearchEnd.SEARCHING
QUIET = SearchEnd.QUIET
TIMED_OUT = SearchEnd.TIMED_OUT
CANCELLED = SearchEnd.CANCELLED
STOPPED = SearchEnd.STOPPED

# The worker's pass (20 ms command wait, 0.5 ms poll, 100 ms pause) in whole
# milliseconds: a socket's queued datagrams leave one per pass.
PASS_MS = 121


def milliseconds(seconds: float) -> int:
    return int(seconds * 1000.0 + 0.5)


# Without a quiet rule, a search that waited its whole timeout is complete
# when its last default quiet period brought no report.
_FIXED_WAIT_QUIET_MS = milliseconds(DEFAULT_QUIET)


class QueueLook(NamedTuple):
    """The sockets' receive queues, looked at once when the quiet rule
    would end a search: the search then waits until what the fullest of
    them held has been taken, and no longer, so that datagrams that keep
    coming after that moment (a trickle faster than the worker's pace)
    cannot hold it open."""
    last_ms: int      # the latest report when the queues were looked at; -2: no look yet
    drained_ms: int   # what they held then has been taken by this time

    @classmethod
    def at(cls, now_ms: int, last_ms: int, datagrams: int) -> "QueueLook":
        """The look at now_ms that found datagrams waiting on the fullest
        socket: they leave one per pass, the first within one pass."""
        passes = min(datagrams, 1 << 30) + 1 if datagrams > 0 else 0
        return cls(last_ms, now_ms + passes * PASS_MS)


NO_LOOK = QueueLook(-2, 0)


class SearchRule(NamedTuple):
    """When a search ends, in milliseconds since the request. last_ms is
    the latest report's time, -1 before the first one. quiet_ms 0: no quiet
    rule, the search lasts the whole timeout."""
    quiet_ms: int
    timeout_ms: int

    @classmethod
    def of(cls, quiet: float, timeout: float) -> "SearchRule":
        """A positive quiet period shorter than a millisecond counts as one:
        rounded to 0 it would be no quiet rule, the fixed wait."""
        quiet_ms = milliseconds(quiet)
        return cls(max(quiet_ms, 1) if quiet > 0 else 0, milliseconds(timeout))

    def _quiet_holds(self, now_ms: int, last_ms: int) -> bool:
        return self.quiet_ms > 0 and now_ms - max(last_ms, 0) >= self.quiet_ms

    def look_due(self, now_ms: int, last_ms: int, look: QueueLook) -> bool:
        """Whether the queues are to be looked at now: the quiet rule would
        end the search, and they were not looked at since the latest
        report."""
        return self._quiet_holds(now_ms, last_ms) and look.last_ms != last_ms

    def state(self, now_ms: int, last_ms: int, look: Optional[QueueLook] = None) -> str:
        """QUIET once no report came for the quiet period, from the request
        and then from the latest report, and what the queues held when
        looked at then has been taken (look None: the queues are not in
        view, the quiet rule stands alone); else TIMED_OUT at the timeout;
        else SEARCHING. The quiet rule wins when both hold."""
        if self._quiet_holds(now_ms, last_ms):
            if look is None or (look.last_ms == last_ms and now_ms >= look.drained_ms):
                return QUIET
        if now_ms >= self.timeout_ms:
            return TIMED_OUT
        return SEARCHING

    def wait_ms(self, now_ms: int, last_ms: int, look: Optional[QueueLook] = None) -> int:
        """How long the state stays as it is without a report; 0 once ended
        or when a look is due."""
        if self.state(now_ms, last_ms, look) != SEARCHING:
            return 0
        wait = self.timeout_ms - now_ms
        if self.quiet_ms > 0 and not self._quiet_holds(now_ms, last_ms):
            wait = min(wait, max(last_ms, 0) + self.quiet_ms - now_ms)
        elif self.quiet_ms > 0:
            current = look is not None and look.last_ms == last_ms
            wait = min(wait, look.drained_ms - now_ms) if current and look is not None else 0
        return wait

    def complete(self, end: str, end_ms: int, last_ms: int, queued: bool = False) -> bool:
        """Whether a search that ended so saw every device: it ended quiet
        (datagrams queued after the look count for nothing: what waited
        then held no reply, or one would have restarted the quiet period),
        or, without a quiet rule, the last default quiet period of its wait
        brought no report and nothing was left queued."""
        if end == QUIET:
            return True
        return end == TIMED_OUT and self.quiet_ms == 0 and not queued and \
            end_ms - max(last_ms, 0) >= _FIXED_WAIT_QUIET_MS


class FoundDevice(NamedTuple):
    """One device of a search: its latest report, how many reports named it
    and when the first of them arrived, in milliseconds after the request
    was asked for."""
    device: Device
    replies: int
    first_report_ms: int


class SearchResult(NamedTuple):
    """The outcome of a search.

    found: one FoundDevice per device, ordered by IP address (then MAC
    address and name). complete: True when the search ended quiet (no
    report for the quiet period; without a quiet rule, none in the last
    second of the wait), False when it reached its timeout while reports
    still came, was cancelled, or the worker stopped. elapsed_ms: from the
    request to the end. send_failures: requests that could not be sent
    (EVENT_SEND_FAILED); devices on some networks may then be missing.
    end: what ended it, QUIET, TIMED_OUT, CANCELLED or STOPPED.
    queued_bytes, queued_datagrams: what still waited in the sockets'
    receive queues when the search ended at its timeout, or quiet after a
    look that found datagrams, where the system shows it (Linux), else 0;
    a search cut by its timeout with a backlog is not complete.
    queued_after_quiet: it ended quiet, and those datagrams came after its
    look at the queues (a trickle of other datagrams to the port)."""
    found: List[FoundDevice]
    complete: bool
    elapsed_ms: int
    send_failures: int = 0
    end: str = QUIET
    queued_bytes: int = 0
    queued_datagrams: int = 0
    queued_after_quiet: bool = False

    @property
    def devices(self) -> List[Device]:
        """The devices alone, in the same order."""
        return [entry.device for entry in self.found]


def fold_key(device: Device) -> Tuple[bytes, ...]:
    """What tells one device from another: its MAC address, or for a device
    without one (six zero bytes) its stated IP address and name, byte for
    byte as they came."""
    if any(device.mac_bytes):
        return (device.mac_bytes,)
    return (device.mac_bytes, report_text(device.report, "ipText"),
            report_text(device.report, "name"))


def ipv4_number(text: bytes) -> Optional[int]:
    """The dotted address as a number, None unless it is four decimal
    numbers of one to three digits, each at most 255."""
    parts = text.split(b".")
    if len(parts) != 4:
        return None
    number = 0
    for part in parts:
        if not 1 <= len(part) <= 3 or not part.isdigit() or int(part) > 255:
            return None
        number = (number << 8) | int(part)
    return number


def order_key(device: Device) -> Tuple[bool, int, bytes, bytes, bytes]:
    """Valid addresses first, by number; the rest by their text; then the
    MAC address and the name."""
    ip = report_text(device.report, "ipText")
    number = ipv4_number(ip)
    return (number is None, number or 0, ip, device.mac_bytes, report_text(device.report, "name"))


class DeviceFold:
    """Reports folded by device as they arrive; a later report of a device
    replaces its values, and the device keeps its first report's time."""

    def __init__(self) -> None:
        self._entries: Dict[Tuple[bytes, ...], FoundDevice] = {}
        self.replies = 0

    def add(self, device: Device, at_ms: int) -> bool:
        """Adds one report, at_ms after the request; True when it is the
        first of its device."""
        self.replies += 1
        key = fold_key(device)
        entry = self._entries.get(key)
        if entry is None:
            self._entries[key] = FoundDevice(device, 1, at_ms)
            return True
        self._entries[key] = FoundDevice(device, entry.replies + 1, entry.first_report_ms)
        return False

    def __len__(self) -> int:
        return len(self._entries)

    def sorted(self) -> List[FoundDevice]:
        """The devices in their output order (the first seen first among
        equal keys)."""
        return sorted(self._entries.values(), key=lambda entry: order_key(entry.device))
