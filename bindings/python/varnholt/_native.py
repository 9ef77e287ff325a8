"""The native library as ctypes sees it: its records, result and event
codes, the exceptions made of its results, and how the library is found
and bound."""

from __future__ import annotations

import ctypes
import enum
import os
import struct
import sys
import sysconfig
import threading
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple, Type

from ._text import decode_text, parse_mac

# The devices answer to the port a request came from, the instance's local
# port; 10000 is the devices' own port, so the default is the next one.
DEFAULT_PORT = 10001
DEFAULT_TIMEOUT = 3.0

class EventCode(enum.IntEnum):
    """The event codes of the host callback; equal to the library's numbers."""
    DEVICE_FOUND = 1
    WORKER_STOPPED = 4
    SEND_FAILED = 5

    # Shown as the number it was before it had a name, on every Python.
    def __str__(self) -> str:
        return str(int(self))

    def __format__(self, format_spec: str) -> str:
        return int(self).__format__(format_spec)

    @classmethod
    def _missing_(cls, value: object) -> "Optional[EventCode]":
        # A code that this package does not know (a later library's) is an
        # EventCode all the same, UNKNOWN_<n>, equal to its number.
        if isinstance(value, bool) or not isinstance(value, int):
            return None
        member = int.__new__(cls, value)
        member._name_ = "UNKNOWN_%d" % value
        member._value_ = value
        return member


EVENT_DEVICE_FOUND = EventCode.DEVICE_FOUND
EVENT_WORKER_STOPPED = EventCode.WORKER_STOPPED
EVENT_SEND_FAILED = EventCode.SEND_FAILED


def event_code(code: int) -> EventCode:
    """code as an EventCode; one that has no name here is UNKNOWN_<code>."""
    return EventCode(int(code))

# Result codes of the exported functions.
OK = 0
ERROR_ARGUMENT = -1
ERROR_QUEUE_FULL = -2
ERROR_SEND = -4
ERROR_RESOURCES = -5

# The environment variable that names the library's file.
LIBRARY_VARIABLE = "VARNHOLT_LIBRARY"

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


def report_text(report: bytes, field: str) -> bytes:
    """The bytes of a text field of a 128-byte report, up to its NUL and
    never beyond its width: the text exactly as the device sent it."""
    descriptor = getattr(DeviceReport, field)
    raw = report[descriptor.offset:descriptor.offset + descriptor.size]
    end = raw.find(b"\0")
    return raw if end < 0 else raw[:end]




class Device(NamedTuple):
    """One device as its reply described it; a copy, valid for as long as
    the host keeps it.

    name, ip_text, group_text9, group_text8: the report's texts (str). The
    library passes their bytes on as received; they are decoded by the rule
    of every front end (decode_text: UTF-8 when the bytes are valid UTF-8,
    else ISO 8859-1). name_bytes, ip_bytes, group_text9_bytes and
    group_text8_bytes give the bytes themselves, for a host that knows its
    devices' character set. A text may hold control characters: print it
    through terminal_text.
    mac: "AA:BB:CC:DD:EE:FF" (upper case); "00:00:00:00:00:00" when the
    reply carried no MAC address. mac_digits gives the 12-digit form.
    ip_text: the address the device states, "0.0.0.0" when it stated none.
    group_value6, group_value7, group_value16: the report's numbers (int).
    mac_bytes: the six octets. report: the 128 bytes of the report as the
    library delivered them, for hosts that want the texts' exact bytes
    (report_text gives one field's).
    """
    name: str
    mac: str
    ip_text: str
    group_text9: str
    group_value6: int
    group_value7: int
    group_text8: str
    group_value16: int
    mac_bytes: bytes
    report: bytes

    @property
    def name_bytes(self) -> bytes:
        return report_text(self.report, "name")

    @property
    def ip_bytes(self) -> bytes:
        return report_text(self.report, "ipText")

    @property
    def group_text9_bytes(self) -> bytes:
        return report_text(self.report, "groupText9")

    @property
    def group_text8_bytes(self) -> bytes:
        return report_text(self.report, "groupText8")

    @property
    def mac_digits(self) -> str:
        """The MAC address as 12 upper-case digits, the form the library takes."""
        return self.mac.replace(":", "")

    def __repr__(self) -> str:
        return ("Device(name=%r, mac=%r, ip_text=%r, group_text9=%r, group_value6=%d, "
                "group_value7=%d, group_text8=%r, group_value16=%d)" % (
                    self.name, self.mac, self.ip_text, self.group_text9, self.group_value6,
                    self.group_value7, self.group_text8, self.group_value16))


class Event(NamedTuple):
    """One event of the callback stream: code is EVENT_DEVICE_FOUND (device
    is a Device), EVENT_WORKER_STOPPED or EVENT_SEND_FAILED (device is None);
    a code this package has no name for is EventCode's UNKNOWN_<n>."""
    code: EventCode
    device: Optional[Device]


def device_from_report(address: Any) -> Device:
    """Copies the report at address (an int or c_void_p) into a Device.

    The report lives only while the callback runs: everything is copied here,
    before the callback returns."""
    raw = ctypes.string_at(address, ctypes.sizeof(DeviceReport))
    report = DeviceReport.from_buffer_copy(raw)
    mac_bytes = bytes(report.mac)
    return Device(
        name=decode_text(report_text(raw, "name")),
        mac=":".join("%02X" % b for b in mac_bytes),
        ip_text=decode_text(report_text(raw, "ipText")),
        group_text9=decode_text(report_text(raw, "groupText9")),
        group_value6=report.groupValue6,
        group_value7=report.groupValue7,
        group_text8=decode_text(report_text(raw, "groupText8")),
        group_value16=report.groupValue16,
        mac_bytes=mac_bytes,
        report=raw,
    )


# The one MAC rule of every front end, under the name the instance's
# methods have always used.
normalize_mac = parse_mac


# --- errors -------------------------------------------------------------------

class VarnholtError(Exception):
    """A failure reported by the library, or a call it cannot take.

    function: the library function (e.g. "Varnholt_Start") or None;
    code: its result code, or None."""

    def __init__(self, message: str, function: Optional[str] = None,
                 code: Optional[int] = None) -> None:
        super().__init__(message)
        self.function = function
        self.code = code


class LibraryNotFoundError(VarnholtError, OSError):
    """The native library was not found or could not be loaded.

    tried: every place that was tried, each with why it did not serve."""

    def __init__(self, message: str, tried: Optional[List[str]] = None) -> None:
        super().__init__(message)
        self.tried = list(tried or [])


class ArgumentError(VarnholtError):
    """Result -1: a refused argument, or a failed creation or start.

    cause: for a failed creation, its cause as the system told it (the
    text at the message's end), else None."""

    cause: Optional[str] = None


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


class InheritedError(VarnholtError):
    """A call on an instance that this process inherited through os.fork():
    its worker runs in the parent only, so the copy can only be closed."""


_ERROR_CLASSES: Dict[int, Type[VarnholtError]] = {
    ERROR_ARGUMENT: ArgumentError,
    ERROR_QUEUE_FULL: QueueFullError,
    ERROR_SEND: SendError,
    ERROR_RESOURCES: ResourceError,
}

_QUEUE_FULL_DROPPED = ("the command queue is full (10 commands wait for the worker, which takes "
                       "one about every 120 ms): this discovery was dropped; try again later")

_MESSAGES: Dict[Tuple[str, int], str] = {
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
    ("Varnholt_Discovery", ERROR_QUEUE_FULL): _QUEUE_FULL_DROPPED,
    ("Varnholt_DiscoveryByMAC", ERROR_QUEUE_FULL): _QUEUE_FULL_DROPPED,
    ("VarnholtReplyACK", ERROR_ARGUMENT): "null handle, or the acknowledgement could not be encoded",
    ("VarnholtReplyACK", ERROR_SEND): "the acknowledgement could not be sent",
}


def error_for(function: str, code: int, **details: Any) -> VarnholtError:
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


def check(function: str, code: int, **details: Any) -> None:
    """Raises the exception for code unless it is OK."""
    if code != OK:
        raise error_for(function, code, **details)


# --- the native library -------------------------------------------------------

if _WINDOWS:
    _FUNCTYPE = getattr(ctypes, "WINFUNCTYPE")
    _SOCKET: Any = ctypes.c_size_t   # SOCKET, an unsigned pointer-sized integer
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _SOCKET = ctypes.c_int

# void callback(uintptr_t userValue, int32_t eventCode, void *eventData)
HostCallback = _FUNCTYPE(None, ctypes.c_size_t, ctypes.c_int32, ctypes.c_void_p)

HANDLE = ctypes.c_void_p
# name, bytes of arguments (the stdcall decoration on Windows), argument types
_SIGNATURES = (
    ("Varnholt_Create", 8, (ctypes.POINTER(HANDLE), ctypes.POINTER(CreateParams))),
    ("Varnholt_Close", 4, (ctypes.POINTER(HANDLE),)),
    ("Varnholt_SetCallback", 12, (HANDLE, ctypes.c_size_t, HostCallback)),
    ("Varnholt_Start", 4, (HANDLE,)),
    ("Varnholt_Stop", 4, (HANDLE,)),
    ("Varnholt_Discovery", 4, (HANDLE,)),
    ("Varnholt_DiscoveryByMAC", 8, (HANDLE, ctypes.c_char_p)),
    ("VarnholtReplyACK", 12, (HANDLE, _SOCKET, ctypes.c_void_p)),
)


class Library:
    """The eight functions of one loaded library, under their plain names.

    path: where it was loaded from (a file, or the name the system's loader
    took)."""

    def __init__(self, handle: Any, path: str, windows: bool = _WINDOWS) -> None:
        self.handle = handle
        self.path = path
        for name, argument_bytes, argtypes in _SIGNATURES:
            # The DLL exports decorated stdcall names and nothing else.
            symbol = "_%s@%d" % (name, argument_bytes) if windows else name
            try:
                function = handle[symbol]
            except (AttributeError, KeyError) as error:
                raise LibraryNotFoundError(
                    "%s is not the Varnholt library: it exports no %s (%s)" % (path, symbol, error),
                    ["%s (no %s)" % (path, symbol)])
            function.argtypes = argtypes
            function.restype = ctypes.c_int32
            setattr(self, name, function)

    # The functions, for type checkers; __init__ binds them.
    Varnholt_Create: Callable[..., int]
    Varnholt_Close: Callable[..., int]
    Varnholt_SetCallback: Callable[..., int]
    Varnholt_Start: Callable[..., int]
    Varnholt_Stop: Callable[..., int]
    Varnholt_Discovery: Callable[..., int]
    Varnholt_DiscoveryByMAC: Callable[..., int]
    VarnholtReplyACK: Callable[..., int]


def library_file_names(windows: bool = _WINDOWS) -> Tuple[str, ...]:
    """The library's file names, the one the loader asks for first."""
    return ("VarnholtDll.dll",) if windows else ("libvarnholt.so.0", "libvarnholt.so")


def installed_folders(windows: bool = _WINDOWS) -> List[str]:
    """Where an installed library lies, in the order they are searched: the
    package's own folder, then the library folder of this Python's prefix
    (a virtual environment's, where `cmake --install --prefix` can put it),
    then that of CMake's default install prefix."""
    folders = [os.path.dirname(os.path.abspath(__file__))]
    if windows:
        prefixes = [sys.prefix]
        prefixes += [os.path.join(os.environ[v], "Varnholt")
                     for v in ("ProgramFiles(x86)", "ProgramFiles") if os.environ.get(v)]
        for prefix in prefixes:
            folders += [os.path.join(prefix, "bin"), prefix]
    else:
        multiarch = sysconfig.get_config_var("MULTIARCH")
        for prefix in (sys.prefix, "/usr/local"):
            folders.append(os.path.join(prefix, "lib"))
            if multiarch:
                folders.append(os.path.join(prefix, "lib", multiarch))
    unique: List[str] = []
    for folder in folders:
        if folder not in unique:
            unique.append(folder)
    return unique


class Place(NamedTuple):
    """One place where the library is looked for: how it was chosen
    ("argument", "environment", "installed" or "loader") and the path or,
    for the loader, the bare file name."""
    how: str
    where: str


def library_places(path: Optional[str] = None,
                   environ: Optional[Mapping[str, str]] = None,
                   windows: bool = _WINDOWS) -> List[Place]:
    """The places load_library tries, in order. A path given as argument,
    else $VARNHOLT_LIBRARY, is the only place: a library named on purpose is
    never silently replaced by another one. Otherwise the installed folders
    (installed_folders), then the system's loader by file name."""
    variables: Mapping[str, str] = os.environ if environ is None else environ
    if path:
        return [Place("argument", os.fspath(path))]
    if variables.get(LIBRARY_VARIABLE):
        return [Place("environment", variables[LIBRARY_VARIABLE])]
    names = library_file_names(windows)
    places = [Place("installed", os.path.join(folder, name))
              for folder in installed_folders(windows) for name in names]
    places += [Place("loader", name) for name in names]
    return places


def _open(path: str) -> Any:
    if _WINDOWS:
        return getattr(ctypes, "WinDLL")(path)
    return ctypes.CDLL(path)


_HOW = {
    "argument": "the path given",
    "environment": "$" + LIBRARY_VARIABLE,
    "installed": "installed",
    "loader": "the system's loader",
}


def load_library(path: Optional[str] = None) -> Library:
    """Loads the library from the first of library_places(path) that holds
    it: the path given, else $VARNHOLT_LIBRARY, else the package's folder,
    the prefix's library folder and CMake's default one, else the system's
    loader (LD_LIBRARY_PATH and the loader's cache; on Windows its DLL
    search). LibraryNotFoundError, listing every place tried and why it did
    not serve, when none does."""
    if _WINDOWS and struct.calcsize("P") != 4:
        raise LibraryNotFoundError(
            "VarnholtDll.dll is a 32-bit DLL and this Python is %d-bit: use a 32-bit Python"
            % (8 * struct.calcsize("P")))
    tried: List[str] = []
    for place in library_places(path):
        label = "%s (%s" % (place.where, _HOW[place.how])
        if place.how != "loader" and not os.path.exists(place.where):
            tried.append(label + ": no such file)")
            continue
        try:
            return Library(_open(place.where), place.where)
        except LibraryNotFoundError as error:
            tried.append("%s: %s)" % (label, error))
        except OSError as error:
            tried.append("%s: %s)" % (label, error))
    raise LibraryNotFoundError(
        "the Varnholt library was not found; pass its path, set %s to it, install it with "
        "`cmake --install BUILD --prefix %s` or where the system's loader finds libraries. "
        "Tried:\n  %s" % (LIBRARY_VARIABLE, sys.prefix, "\n  ".join(tried)), tried)


_library: Optional[Library] = None
_library_lock = threading.Lock()


def default_library() -> Library:
    """The library that instances use when given none: loaded once, by
    load_library()."""
    global _library
    with _library_lock:
        if _library is None:
            _library = load_library()
        return _library
