"""Discovery in one call, on an instance of its own: for a fixed time
(discover), or until the devices have gone quiet (search)."""

from __future__ import annotations

import warnings
from typing import List, Optional

from ._defaults import DEFAULT_QUIET
from ._devices import DeviceFold, SearchResult
from ._instance import (
    DEFAULT_SEARCH_TIMEOUT, MAX_SECONDS, Instance, ProgressFunction, check_seconds,
)
from ._native import (
    DEFAULT_PORT, DEFAULT_TIMEOUT, EVENT_DEVICE_FOUND, EVENT_SEND_FAILED, Device, Library,
    SendError, normalize_mac,
)

_SEND_FAILED = "the discovery request could not be sent on every adapter"


def _report_send_failure(found: bool) -> None:
    if not found:
        raise SendError(_SEND_FAILED + ", and no device answered")
    warnings.warn(_SEND_FAILED + "; the devices found are returned", RuntimeWarning, stacklevel=3)


def discover(timeout: float = DEFAULT_TIMEOUT, mac: Optional[str] = None,
             port: int = DEFAULT_PORT, library: Optional[Library] = None) -> List[Device]:
    """Discovers the devices on the local network for timeout seconds and
    returns them as a list of Device, one per device, ordered by IP address
    (then MAC address and name). search() ends as soon as the list is
    complete instead.

    mac: None for every device, or the MAC address of the one device to
    find (see normalize_mac). port: the local UDP port to which the devices
    answer. A device is told apart by its MAC address (by its stated IP
    address and name when it gives none); its latest report is kept.

    Raises VarnholtError subclasses for failures of the library, and
    SendError when a request could not be sent and no device answered; when
    some devices answered despite a failed request, a RuntimeWarning is
    issued instead and they are returned."""
    if not isinstance(timeout, (int, float)) or isinstance(timeout, bool) or not 0 < timeout <= MAX_SECONDS:
        raise ValueError("timeout must be a number of seconds above 0, at most %g, not %r"
                         % (MAX_SECONDS, timeout))
    digits = normalize_mac(mac) if mac is not None else None
    fold = DeviceFold()
    send_failed = False
    with Instance(port=port, library=library) as instance:
        instance.start()
        instance.discover(digits)
        for event in instance.events(timeout):
            if event.code == EVENT_DEVICE_FOUND and event.device is not None:
                fold.add(event.device, 0)
            elif event.code == EVENT_SEND_FAILED:
                send_failed = True
    found = [entry.device for entry in fold.sorted()]
    if send_failed:
        _report_send_failure(bool(found))
    return found


def search(quiet: float = DEFAULT_QUIET, timeout: float = DEFAULT_SEARCH_TIMEOUT,
           mac: Optional[str] = None, port: int = DEFAULT_PORT,
           library: Optional[Library] = None,
           on_progress: Optional[ProgressFunction] = None) -> SearchResult:
    """Discovers the devices until the list is complete: once no report
    arrived for quiet seconds, counted from the request and then from the
    latest report, or after timeout seconds at most (quiet=0: a fixed wait
    of timeout seconds). With mac, the same rule for the one device.
    Returns a SearchResult: the devices with their replies and time of
    first report, whether the search was complete, and how long it took.

    A device answers each of the three copies of a request within
    milliseconds, and the library takes in one waiting reply per adapter
    about every 120 ms: N devices on L links take about 3N / L x 120 ms,
    which timeout must leave room for.

    Raises like discover(): SendError when a request could not be sent and
    no device answered, a RuntimeWarning when some answered all the same."""
    quiet = check_seconds("quiet", quiet)
    timeout = check_seconds("timeout", timeout)
    digits = normalize_mac(mac) if mac is not None else None
    with Instance(port=port, library=library) as instance:
        instance.start()
        result = instance.search(quiet, timeout, digits, on_progress)
    if result.send_failures:
        _report_send_failure(bool(result.found))
    return result
