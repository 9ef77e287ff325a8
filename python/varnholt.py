"""Varnholt for Python: finds devices on the local network.

A single-file module over the native library (libvarnholt.so, or
VarnholtDll.dll on Windows) through ctypes, with nothing else to install.

    import varnholt
    for device in varnholt.discover(timeout=3.0):
        print(device.mac, device.ip_text, device.name)

    # One device, by its MAC address (any of AA:BB:CC:DD:EE:FF,
    # aa-bb-cc-dd-ee-ff, AABBCCDDEEFF):
    varnholt.discover(mac="02:56:48:00:0A:01")

discover() folds the reports of one device (a device answers each of the
three copies of a request) into one Device. Hosts that want every report as
it arrives use Instance, the library's instance with its callback stream:

    with varnholt.Instance(port=10001) as instance:
        instance.start()
        instance.discover()
        for event in instance.events(timeout=3.0):
            if event.code == varnholt.EVENT_DEVICE_FOUND:
                print(event.device)

The library is found through the environment variable VARNHOLT_LIBRARY (a
path to the file), then beside this module, then under its standard names
where the system looks for libraries. On Windows it is the 32-bit DLL,
which needs a 32-bit Python, loaded with the stdcall convention.

Result codes of the library become VarnholtError exceptions (one subclass
per code) whose messages say what failed and why it may have.
"""

import atexit
import ctypes
import ctypes.util
import os
import queue
import struct
import sys
import threading
import time
import traceback
import warnings
from collections import namedtuple

__all__ = [
    "discover", "Instance", "Device", "Event", "normalize_mac",
    "VarnholtError", "LibraryNotFoundError", "ArgumentError", "QueueFullError",
    "SendError", "ResourceError", "ClosedError", "CallbackContextError",
    "EVENT_DEVICE_FOUND", "EVENT_WORKER_STOPPED", "EVENT_SEND_FAILED",
    "DEFAULT_PORT", "DEFAULT_TIMEOUT",
]

__version__ = "0.1.0"

# The devices answer to the port a request came from, the instance's local
# port; 10000 is the devices' own port, so the default is the next one.
DEFAULT_PORT = 10001
DEFAULT_TIMEOUT = 3.0

# Event codes of the host callback.
EVENT_DEVICE_FOUND = 1
EVENT_WORKER_STOPPED = 4
EVENT_SEND_FAILED = 5

# Result codes of the exported functions.
OK = 0
ERROR_ARGUMENT = -1
ERROR_QUEUE_FULL = -2
ERROR_SEND = -4
ERROR_RESOURCES = -5

# How long close() and the context manager wait for a stopping worker to
# report its end; the library's own Close waits 5 s more and then forces it.
STOP_WAIT = 5.0

_WINDOWS = sys.platform == "win32"


# --- records ----------------------------------------------------------------

class CreateParams(ctypes.Structure):
    """The 12-byte creation record: only the local UDP port is used."""
    _fields_ = [
        ("unused0", ctypes.c_uint32),
        ("localPort", ctypes.c_uint16),
        ("unused6", ctypes.c_uint16),
        ("unused8", ctypes.c_uint32),
    ]


class DeviceReport(ctypes.Structure):
    """The 128-byte report of EVENT_DEVICE_FOUND, as the library lays it out."""
    _fields_ = [
        ("name", ctypes.c_char * 44),
        ("mac", ctypes.c_uint8 * 6),
        ("ipText", ctypes.c_char * 20),
        ("groupText9", ctypes.c_char * 44),
        ("groupValue6", ctypes.c_uint16),
        ("groupValue7", ctypes.c_uint16),
        ("groupText8", ctypes.c_char * 6),
        ("groupValue16", ctypes.c_uint32),
    ]


assert ctypes.sizeof(CreateParams) == 12 and CreateParams.localPort.offset == 4
assert ctypes.sizeof(DeviceReport) == 128 and DeviceReport.groupValue16.offset == 124

_DEVICE_FIELDS = ("name", "mac", "ip_text", "group_text9", "group_value6",
                  "group_value7", "group_text8", "group_value16", "mac_bytes", "report")


class Device(namedtuple("Device", _DEVICE_FIELDS)):
    """One device as its reply described it; a copy, valid for as long as
    the host keeps it.

    name, ip_text, group_text9, group_text8: the report's texts (str). The
    library passes their bytes on as received; they are decoded as UTF-8, and
    a byte that is not valid UTF-8 shows as a backslash escape (\\xNN).
    mac: "AA:BB:CC:DD:EE:FF" (upper case); "00:00:00:00:00:00" when the
    reply carried no MAC address. mac_digits gives the 12-digit form.
    ip_text: the address the device states, "0.0.0.0" when it stated none.
    group_value6, group_value7, group_value16: the report's numbers (int).
    mac_bytes: the six octets. report: the 128 bytes of the report as the
    library delivered them, for hosts that want the texts' exact bytes.
    """
    __slots__ = ()

    @property
    def mac_digits(self):
        """The MAC address as 12 upper-case digits, the form the library takes."""
        return self.mac.replace(":", "")

    def __repr__(self):
        return ("Device(name=%r, mac=%r, ip_text=%r, group_text9=%r, group_value6=%d, "
                "group_value7=%d, group_text8=%r, group_value16=%d)" % (
                    self.name, self.mac, self.ip_text, self.group_text9, self.group_value6,
                    self.group_value7, self.group_text8, self.group_value16))


Event = namedtuple("Event", ("code", "device"))
Event.__doc__ = """One event of the callback stream: code is EVENT_DEVICE_FOUND (device is
a Device), EVENT_WORKER_STOPPED or EVENT_SEND_FAILED (device is None)."""


def _text(raw):
    return raw.decode("utf-8", "backslashreplace")


def device_from_report(address):
    """Copies the report at address (an int or c_void_p) into a Device.

    The report lives only while the callback runs: everything is copied here,
    before the callback returns."""
    raw = ctypes.string_at(address, ctypes.sizeof(DeviceReport))
    report = DeviceReport.from_buffer_copy(raw)
    mac_bytes = bytes(report.mac)
    return Device(
        name=_text(report.name),
        mac=":".join("%02X" % b for b in mac_bytes),
        ip_text=_text(report.ipText),
        group_text9=_text(report.groupText9),
        group_value6=report.groupValue6,
        group_value7=report.groupValue7,
        group_text8=_text(report.groupText8),
        group_value16=report.groupValue16,
        mac_bytes=mac_bytes,
        report=raw,
    )


def normalize_mac(mac):
    """The 12 upper-case hexadecimal digits that the library takes, from
    "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF" (either case)
    or six bytes. ValueError for anything else, and for the all-zero
    address, which names no device (the library would treat it as a
    discovery of every device)."""
    if isinstance(mac, (bytes, bytearray)):
        if len(mac) != 6:
            raise ValueError("a MAC address of bytes has 6 of them, not %d" % len(mac))
        digits = "".join("%02X" % b for b in mac)
    elif isinstance(mac, str):
        text = mac.strip()
        separators = {c for c in text if c in ":-"}
        if len(separators) > 1:
            raise ValueError("MAC address %r mixes ':' and '-'" % (mac,))
        if separators:
            parts = text.split(separators.pop())
            if len(parts) != 6 or any(len(p) != 2 for p in parts):
                raise ValueError("MAC address %r is not six pairs of hexadecimal digits" % (mac,))
            text = "".join(parts)
        if len(text) != 12 or any(c not in "0123456789abcdefABCDEF" for c in text):
            raise ValueError("MAC address %r is not 12 hexadecimal digits" % (mac,))
        digits = text.upper()
    else:
        raise TypeError("a MAC address is a str or 6 bytes, not %s" % type(mac).__name__)
    if digits == "0" * 12:
        raise ValueError("the MAC address 00:00:00:00:00:00 names no device")
    return digits


# --- errors -------------------------------------------------------------------

class VarnholtError(Exception):
    """A failure reported by the library, or a call it cannot take.

    function: the library function (e.g. "Varnholt_Start") or None;
    code: its result code, or None."""

    def __init__(self, message, function=None, code=None):
        super().__init__(message)
        self.function = function
        self.code = code


class LibraryNotFoundError(VarnholtError, OSError):
    """The native library was not found or could not be loaded."""


class ArgumentError(VarnholtError):
    """Result -1: a refused argument, or a failed creation or start."""


class QueueFullError(VarnholtError):
    """Result -2: the command queue already held 10 commands."""


class SendError(VarnholtError):
    """Result -4, or a discovery request that could not be sent."""


class ResourceError(VarnholtError):
    """Result -5: creation could not make its command queue or thread object."""


class ClosedError(VarnholtError):
    """The instance has been closed."""


class CallbackContextError(VarnholtError):
    """A call that must not be made from the callback, i.e. on the worker thread."""


_ERROR_CLASSES = {
    ERROR_ARGUMENT: ArgumentError,
    ERROR_QUEUE_FULL: QueueFullError,
    ERROR_SEND: SendError,
    ERROR_RESOURCES: ResourceError,
}

_MESSAGES = {
    ("Varnholt_Create", ERROR_ARGUMENT):
        "the instance could not be made: out of memory, or the network adapters could not be "
        "listed, or a socket could not be opened, allowed to broadcast or bound to UDP port "
        "{port} (is the port in use by another program or another instance?)",
    ("Varnholt_Create", ERROR_RESOURCES):
        "the instance's command queue or worker thread object could not be made "
        "(the system is short of resources)",
    ("Varnholt_SetCallback", ERROR_ARGUMENT): "null handle or callback",
    ("Varnholt_Start", ERROR_ARGUMENT):
        "the worker was not started: it was started before and has not been forced to end "
        "(a worker that stopped is not started again: make a new instance), "
        "or no thread could be made",
    ("Varnholt_Stop", ERROR_QUEUE_FULL):
        "the command queue was full (10 commands waiting), so the stop could not be queued: "
        "the worker has been forced to end and reports no EVENT_WORKER_STOPPED",
    ("Varnholt_Discovery", ERROR_QUEUE_FULL):
        "the command queue is full (10 commands wait for the worker, which takes one about "
        "every 120 ms): this discovery was dropped; try again later",
    ("Varnholt_DiscoveryByMAC", ERROR_QUEUE_FULL):
        "the command queue is full (10 commands wait for the worker, which takes one about "
        "every 120 ms): this discovery was dropped; try again later",
    ("VarnholtReplyACK", ERROR_ARGUMENT): "null handle, or the acknowledgement could not be encoded",
    ("VarnholtReplyACK", ERROR_SEND): "the acknowledgement could not be sent",
}


def error_for(function, code, **details):
    """The exception for a failed call of function with result code."""
    text = _MESSAGES.get((function, code))
    if text is None:
        text = {ERROR_ARGUMENT: "null handle or argument refused"}.get(code, "unexpected result")
    try:
        text = text.format(**details)
    except (KeyError, IndexError):
        pass
    cls = _ERROR_CLASSES.get(code, VarnholtError)
    return cls("%s failed (%d): %s" % (function, code, text), function, code)


def _check(function, code, **details):
    if code != OK:
        raise error_for(function, code, **details)


# --- the native library -------------------------------------------------------

if _WINDOWS:
    _FUNCTYPE = getattr(ctypes, "WINFUNCTYPE")
    _SOCKET = ctypes.c_size_t   # SOCKET, an unsigned pointer-sized integer
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _SOCKET = ctypes.c_int

# void callback(uintptr_t userValue, int32_t eventCode, void *eventData)
HostCallback = _FUNCTYPE(None, ctypes.c_size_t, ctypes.c_int32, ctypes.c_void_p)

_HANDLE = ctypes.c_void_p
# name, bytes of arguments (the stdcall decoration on Windows), argument types
_SIGNATURES = (
    ("Varnholt_Create", 8, (ctypes.POINTER(_HANDLE), ctypes.POINTER(CreateParams))),
    ("Varnholt_Close", 4, (ctypes.POINTER(_HANDLE),)),
    ("Varnholt_SetCallback", 12, (_HANDLE, ctypes.c_size_t, HostCallback)),
    ("Varnholt_Start", 4, (_HANDLE,)),
    ("Varnholt_Stop", 4, (_HANDLE,)),
    ("Varnholt_Discovery", 4, (_HANDLE,)),
    ("Varnholt_DiscoveryByMAC", 8, (_HANDLE, ctypes.c_char_p)),
    ("VarnholtReplyACK", 12, (_HANDLE, _SOCKET, ctypes.c_void_p)),
)

if _WINDOWS:
    _LIBRARY_NAMES = ("VarnholtDll.dll",)
    _FIND_NAMES = ("VarnholtDll",)
else:
    _LIBRARY_NAMES = ("libvarnholt.so.0", "libvarnholt.so")
    _FIND_NAMES = ("varnholt",)


class Library:
    """The eight functions of one loaded library, under their plain names."""

    def __init__(self, handle, path, windows=_WINDOWS):
        self.handle = handle
        self.path = path
        for name, argument_bytes, argtypes in _SIGNATURES:
            # The DLL exports decorated stdcall names and nothing else.
            symbol = "_%s@%d" % (name, argument_bytes) if windows else name
            try:
                function = handle[symbol]
            except (AttributeError, KeyError) as error:
                raise LibraryNotFoundError(
                    "%s is not the Varnholt library: it exports no %s (%s)" % (path, symbol, error))
            function.argtypes = argtypes
            function.restype = ctypes.c_int32
            setattr(self, name, function)


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _LIBRARY_NAMES:
        yield os.path.join(here, name)
    for name in _FIND_NAMES:
        found = ctypes.util.find_library(name)
        if found:
            yield found
    for name in _LIBRARY_NAMES:
        yield name   # the system's own search (LD_LIBRARY_PATH, the cache, PATH)


def _open(path):
    if _WINDOWS:
        return getattr(ctypes, "WinDLL")(path)
    return ctypes.CDLL(path)


def load_library(path=None):
    """Loads the library: path, else $VARNHOLT_LIBRARY, else the first of
    the usual places that holds it. LibraryNotFoundError when none does."""
    if _WINDOWS and struct.calcsize("P") != 4:
        raise LibraryNotFoundError(
            "VarnholtDll.dll is a 32-bit DLL and this Python is %d-bit: use a 32-bit Python"
            % (8 * struct.calcsize("P")))
    explicit = path or os.environ.get("VARNHOLT_LIBRARY")
    if explicit:
        try:
            return Library(_open(explicit), explicit)
        except OSError as error:
            raise LibraryNotFoundError("the Varnholt library %s could not be loaded: %s"
                                       % (explicit, error))
    tried = []
    for candidate in _candidates():
        if os.path.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate)
            continue
        try:
            return Library(_open(candidate), candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
    raise LibraryNotFoundError(
        "the Varnholt library was not found; set VARNHOLT_LIBRARY to its path, put it beside "
        "varnholt.py or install it where the system finds libraries. Tried: " + "; ".join(tried))


_library = None
_library_lock = threading.Lock()


def _default_library():
    global _library
    with _library_lock:
        if _library is None:
            _library = load_library()
        return _library


# --- the callback stream ------------------------------------------------------

class EventSink:
    """What the callback does with each event: copies it, then hands it to
    the host's function or queues it. It runs on the worker thread and notes
    that thread while it runs, so that calls which must not come from the
    callback are told apart."""

    def __init__(self, on_event=None):
        self.on_event = on_event
        self.queue = queue.Queue()
        self.stopped = threading.Event()
        self.worker_thread = None
        self.callback_errors = 0

    def __call__(self, user_value, code, data):
        # The report is copied before the callback returns. No exception
        # goes back into the library's thread: there is no one to take it.
        self.worker_thread = threading.get_ident()
        try:
            device = device_from_report(data) if code == EVENT_DEVICE_FOUND and data else None
            event = Event(code, device)
            if self.on_event is not None:
                self.on_event(event)
            else:
                self.queue.put(event)
        except Exception:
            self.callback_errors += 1
            sys.stderr.write("varnholt: exception in the callback (on the worker thread):\n")
            traceback.print_exc()
        finally:
            self.worker_thread = None
            if code == EVENT_WORKER_STOPPED:
                self.stopped.set()

    def in_callback(self):
        """Whether the calling thread is inside this sink's callback."""
        return self.worker_thread is not None and threading.get_ident() == self.worker_thread


# Instances that are open: they keep their callback alive until they are
# closed, and are closed at exit, before the interpreter can no longer run
# a callback.
_open_instances = set()
_open_lock = threading.Lock()


@atexit.register
def _close_open_instances():
    with _open_lock:
        instances = list(_open_instances)
    for instance in instances:
        try:
            instance.close()
        except VarnholtError:
            pass


class Instance:
    """One instance of the library: its sockets on every adapter, bound to
    port, and its worker thread.

    Events come through the callback on the library's worker thread. Each
    report is copied there into a Device before the callback returns. With
    on_event=None the events wait in a queue for next_event() and events();
    otherwise on_event(event) is called on the worker thread for every event
    (and nothing is queued). on_event must return soon, since the worker
    does nothing else meanwhile, and must not call stop() or close() (they
    raise CallbackContextError there); discover() may be called from it.

    The instance keeps its callback alive from creation to close(). An
    instance that is never closed is closed when the interpreter exits.
    """

    def __init__(self, port=DEFAULT_PORT, on_event=None, library=None):
        if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
            raise ValueError("port must be an integer from 1 to 65535, not %r" % (port,))
        self.port = port
        self._library = library if library is not None else _default_library()
        self._sink = EventSink(on_event)
        self._callback = HostCallback(self._sink)
        self._handle = _HANDLE()
        self._started = False
        self._lock = threading.Lock()
        params = CreateParams(localPort=port)
        _check("Varnholt_Create", self._library.Varnholt_Create(ctypes.byref(self._handle),
                                                                ctypes.byref(params)), port=port)
        with _open_lock:
            _open_instances.add(self)
        try:
            _check("Varnholt_SetCallback",
                   self._library.Varnholt_SetCallback(self._handle, 0, self._callback))
        except VarnholtError:
            self.close()
            raise

    @property
    def closed(self):
        return not self._handle.value

    @property
    def stopped(self):
        """True once the worker has reported EVENT_WORKER_STOPPED."""
        return self._sink.stopped.is_set()

    def _require_open(self, what):
        if not self._handle.value:
            raise ClosedError("%s: the instance is closed" % what)

    def _refuse_on_worker(self, what):
        if self._sink.in_callback():
            raise CallbackContextError(
                "%s must not be called from the callback: it waits for the worker thread, "
                "on which the callback runs" % what)

    def start(self):
        """Starts the worker thread. Once per instance."""
        self._require_open("start")
        _check("Varnholt_Start", self._library.Varnholt_Start(self._handle))
        self._started = True

    def discover(self, mac=None):
        """Queues a discovery of every device, or of the one device with MAC
        address mac (see normalize_mac). Returns at once; the reports follow
        as events. A discovery of every device reports every device that
        answers, also after a discovery by MAC."""
        self._require_open("discover")
        if mac is None:
            _check("Varnholt_Discovery", self._library.Varnholt_Discovery(self._handle))
        else:
            digits = normalize_mac(mac).encode("ascii")
            _check("Varnholt_DiscoveryByMAC",
                   self._library.Varnholt_DiscoveryByMAC(self._handle, digits))

    def stop(self, wait=True, timeout=STOP_WAIT):
        """Asks the worker to stop after the commands queued before. With
        wait, waits up to timeout seconds for EVENT_WORKER_STOPPED and
        returns whether it came. Not from the callback."""
        self._refuse_on_worker("stop()")
        self._require_open("stop")
        _check("Varnholt_Stop", self._library.Varnholt_Stop(self._handle))
        if wait and self._started:
            return self._sink.stopped.wait(timeout)
        return self._sink.stopped.is_set()

    def close(self):
        """Stops a started worker (waiting up to STOP_WAIT seconds for it),
        then frees the instance: sockets, queue and thread. Safe to call
        twice. Not from the callback."""
        self._refuse_on_worker("close()")
        with self._lock:
            if not self._handle.value:
                return
            if self._started and not self._sink.stopped.is_set():
                try:
                    if self._library.Varnholt_Stop(self._handle) == OK:
                        self._sink.stopped.wait(STOP_WAIT)
                except Exception:
                    pass
            # Close waits for (or forces) the worker's end, so no callback
            # runs once it has returned; the callback object may go after.
            self._library.Varnholt_Close(ctypes.byref(self._handle))
            self._handle.value = None
        with _open_lock:
            _open_instances.discard(self)

    def next_event(self, timeout=None):
        """The next queued event, waiting up to timeout seconds (None: no
        limit); None when the time ran out."""
        if self._sink.on_event is not None:
            raise VarnholtError("events go to on_event; none are queued")
        try:
            return self._sink.queue.get(timeout=timeout) if timeout is None or timeout > 0 \
                else self._sink.queue.get_nowait()
        except queue.Empty:
            return None

    def events(self, timeout):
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _fold_key(device):
    if any(device.mac_bytes):
        return ("mac", device.mac_bytes)
    return ("ip", device.ip_text, device.name)


def _ip_number(text):
    try:
        parts = [int(p) for p in text.split(".")]
        if len(parts) == 4 and all(0 <= p <= 255 for p in parts):
            return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]
    except ValueError:
        pass
    return 1 << 32


def discover(timeout=DEFAULT_TIMEOUT, mac=None, port=DEFAULT_PORT, library=None):
    """Discovers the devices on the local network for timeout seconds and
    returns them as a list of Device, one per device, ordered by IP address
    (then MAC address and name).

    mac: None for every device, or the MAC address of the one device to
    find (see normalize_mac). port: the local UDP port to which the devices
    answer. A device is told apart by its MAC address (by its stated IP
    address and name when it gives none); its latest report is kept.

    Raises VarnholtError subclasses for failures of the library, and
    SendError when a request could not be sent and no device answered; when
    some devices answered despite a failed request, a RuntimeWarning is
    issued instead and they are returned."""
    if not isinstance(timeout, (int, float)) or isinstance(timeout, bool) or not 0 < timeout <= 86400:
        raise ValueError("timeout must be a number of seconds above 0, at most 86400, not %r"
                         % (timeout,))
    digits = normalize_mac(mac) if mac is not None else None
    devices = {}
    send_failed = False
    with Instance(port=port, library=library) as instance:
        instance.start()
        instance.discover(digits)
        for event in instance.events(timeout):
            if event.code == EVENT_DEVICE_FOUND:
                devices[_fold_key(event.device)] = event.device
            elif event.code == EVENT_SEND_FAILED:
                send_failed = True
    found = sorted(devices.values(), key=lambda d: (_ip_number(d.ip_text), d.mac_bytes, d.name))
    if send_failed:
        message = "the discovery request could not be sent on every adapter"
        if not found:
            raise SendError(message + ", and no device answered")
        warnings.warn(message + "; the devices found are returned", RuntimeWarning, stacklevel=2)
    return found
