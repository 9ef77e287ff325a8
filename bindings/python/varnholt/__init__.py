"""Varnholt for Python: finds devices on the local network.

A package over the native library (libvarnholt.so, or VarnholtDll.dll on
Windows) through ctypes, with nothing else to install.

    import varnholt

    # Every device, once the list is complete: no report for a second,
    # at most two minutes.
    result = varnholt.search(quiet=1.0, timeout=120.0)
    for entry in result.found:
        print(entry.device.mac, entry.device.ip_text, entry.device.name, entry.replies)
    print("complete" if result.complete else "may be incomplete", result.elapsed_ms, "ms")

    # One device, by its MAC address (any of AA:BB:CC:DD:EE:FF,
    # aa-bb-cc-dd-ee-ff, AABBCCDDEEFF), by the same rule.
    varnholt.search(mac="02:56:48:00:0A:01").devices

    # A fixed time instead: the devices that answered within 3 seconds.
    varnholt.discover(timeout=3.0)

Both fold the reports of one device (a device answers each of the three
copies of a request) into one entry. Hosts that want every report as it
arrives use Instance, the library's instance with its callback stream:

    with varnholt.Instance(port=10001) as instance:
        instance.start()
        instance.discover()
        for event in instance.events(timeout=3.0):
            if event.code == varnholt.EVENT_DEVICE_FOUND:
                print(event.device)

The library is looked for, in this order: the path given to
load_library(); the file that $VARNHOLT_LIBRARY names; the package's own
folder, the library folder of this Python's prefix (sys.prefix/lib, e.g. a
virtual environment that `cmake --install BUILD --prefix` filled) and that
of CMake's default prefix (/usr/local/lib); then the system's loader.
LibraryNotFoundError lists every place tried. On Windows it is the 32-bit
DLL, which needs a 32-bit Python, loaded with the stdcall convention.

Result codes of the library become VarnholtError exceptions (one subclass
per code) whose messages say what failed and why it may have.

Devices send their texts as bytes without a character set. A Device gives
them decoded by the rule of every front end of Varnholt (decode_text:
UTF-8 when the bytes are valid UTF-8, else ISO 8859-1) and keeps the bytes
beside them (name_bytes, ...). A device's text may hold terminal controls;
print it through terminal_text, which escapes them:

    print('"%s"' % varnholt.terminal_text(entry.device.name))

parse_mac gives the 12 digits of a MAC address in a form that every front
end accepts, or ValueError with their message.

Handlers (Instance's on_event, Browser's functions) run on a thread of the
package's own, never on the library's worker; an exception from one is kept
(handler_errors, the latest HANDLER_ERROR_LIMIT) and the events go on.
Searches on one instance take turns, each with every report of its own
request. Browser watches the network by varnholt-discover's watch rule,
telling a device at its first reply (appeared, changed with the changed
fields) and, after two searches without it, that it left; AsyncInstance
and AsyncBrowser are the instance and the watch for asyncio:

    with varnholt.Browser(interval=5.0, on_appeared=print, on_left=print) as browser:
        ...
        browser.devices

    async with varnholt.AsyncInstance() as instance:
        result = await asyncio.wait_for(instance.search(), 30)

    async with varnholt.AsyncBrowser(interval=5.0) as browser:
        async for event in browser:
            print(event.change, event.device.name)

After os.fork() the child holds copies of the parent's instances but not
their workers: every call on such a copy but close() raises
InheritedError, and the child's exit leaves them alone. Make a new
Instance in the child.

`python -m varnholt` is the package's small front end: one search, with
varnholt-discover's messages, table, JSON, CSV and exit statuses. The
watch is the tool's.
"""

from ._devices import (
    CANCELLED, QUIET, STOPPED, TIMED_OUT, FoundDevice, SearchEnd, SearchResult, SearchRule,
)
from ._discover import discover, search
from ._text import decode_text, parse_mac, terminal_text
from ._defaults import DEFAULT_QUIET
from ._instance import (
    DEFAULT_SEARCH_TIMEOUT, HANDLER_ERROR_LIMIT, PROGRESS_INTERVAL, STOP_WAIT, EventSink, Instance,
)
from ._native import (
    DEFAULT_PORT, DEFAULT_TIMEOUT, ERROR_ARGUMENT, ERROR_QUEUE_FULL, ERROR_RESOURCES, ERROR_SEND,
    EVENT_DEVICE_FOUND, EVENT_SEND_FAILED, EVENT_WORKER_STOPPED, LIBRARY_VARIABLE, OK, EventCode,
    ArgumentError, CallbackContextError, ClosedError, CreateParams, InheritedError, Device, DeviceReport, Event,
    HostCallback, Library, LibraryNotFoundError, Place, QueueFullError, ResourceError, SendError,
    VarnholtError, default_library, device_from_report, error_for, installed_folders,
    library_places, load_library, normalize_mac, report_text,
)

from ._watch import Browser, Change, FieldChange, WatchEvent, WatchState
from ._asyncio import AsyncBrowser, AsyncInstance

__all__ = [
    "Browser", "Change", "FieldChange", "WatchEvent", "WatchState", "AsyncInstance", "AsyncBrowser",
    "HANDLER_ERROR_LIMIT",
    "EventCode", "SearchEnd",
    "search", "discover", "Instance", "SearchResult", "FoundDevice", "SearchRule", "Device", "Event",
    "QUIET", "TIMED_OUT", "CANCELLED", "STOPPED",
    "decode_text", "terminal_text", "parse_mac", "normalize_mac", "report_text", "load_library", "library_places", "Library",
    "VarnholtError", "LibraryNotFoundError", "ArgumentError", "QueueFullError",
    "SendError", "ResourceError", "ClosedError", "CallbackContextError", "InheritedError",
    "EVENT_DEVICE_FOUND", "EVENT_WORKER_STOPPED", "EVENT_SEND_FAILED",
    "DEFAULT_PORT", "DEFAULT_TIMEOUT", "DEFAULT_QUIET", "DEFAULT_SEARCH_TIMEOUT",
    "LIBRARY_VARIABLE", "STOP_WAIT", "PROGRESS_INTERVAL",
    # The native layer, for hosts that call the library's functions themselves.
    "OK", "ERROR_ARGUMENT", "ERROR_QUEUE_FULL", "ERROR_SEND", "ERROR_RESOURCES",
    "CreateParams", "DeviceReport", "HostCallback", "EventSink", "Place",
    "default_library", "device_from_report", "error_for", "installed_folders",
]

__version__ = "0.1.0"
