"""A stand-in for the native library, for tests without a network: it takes
the calls that varnholt.Instance makes and, on a discovery, plays a script
of events through the host's real ctypes callback from a thread of its own,
as the library's worker would; and python -m varnholt run against it."""
import contextlib
import ctypes
import io
import threading
import time

import varnholt
from varnholt import _cli, _native


def make_report(**fields):
    """A DeviceReport with the given fields (bytes for texts, 6 bytes for mac)."""
    report = varnholt.DeviceReport()
    for name, value in fields.items():
        if name == "mac":
            report.mac[:] = list(value)
        else:
            setattr(report, name, value)
    return report


def device(**fields):
    """The Device of a report made with make_report."""
    report = make_report(**fields)
    return varnholt.device_from_report(ctypes.addressof(report))


class FakeLibrary:
    """Script: (seconds after the discovery call, event code, report or
    None), played on the first discovery (once the worker has started, as
    the library's commands wait for it); later: the script of every later
    one (the same script when None). Results: a dict of function name to
    the result it returns. call_time: how long each discovery call takes;
    spacing: how long a discovery's script waits for each one still playing.
    misuse: what a real library would not survive (a call on a closed
    handle, a close while another call is under way)."""

    LIMIT = 30.0  # no script plays longer than this

    def __init__(self, script=(), results=None, later=None, call_time=0.0, spacing=0.0):
        self.script = list(script)
        self.later = None if later is None else list(later)
        self.call_time = call_time
        self.spacing = spacing
        self._playing = 0
        self.misuse = []
        self._in_call = 0
        self._closed = False
        self._discoveries = 0
        self._started = False
        self._waiting = []  # discoveries asked before the start
        self.results = dict(results or {})
        self.calls = []
        self.path = "fake"
        self._callback = None
        self._worker = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._calls_lock = threading.Lock()

    def _result(self, name):
        self.calls.append(name)
        return self.results.get(name, 0)

    def Varnholt_Create(self, handle_ref, params_ref):
        if self._closed:
            # Another instance after the close of one: a worker of its own.
            self._closed, self._discoveries, self._started, self._worker = False, 0, False, None
            self._stop = threading.Event()
        result = self._result("Varnholt_Create")
        if result == 0:
            handle_ref._obj.value = 0x5EED
        return result

    def Varnholt_SetCallback(self, handle, user_value, callback):
        self._callback = callback
        return self._result("Varnholt_SetCallback")

    def Varnholt_Start(self, handle):
        result = self._result("Varnholt_Start")
        if result == 0:
            # Discoveries queued before the start are played by the worker.
            with self._calls_lock:
                self._started, waiting, self._waiting = True, self._waiting, []
            for thread in waiting:
                thread.start()
        return result

    def _play(self, began, script, last):
        # The worker takes one command at a time: a discovery asked while
        # others play waits spacing seconds for each of them.
        with self._calls_lock:
            began += self.spacing * self._playing
            self._playing += 1
        deadline = began + self.LIMIT
        for at, code, report in script:
            if self._stop.wait(max(0.0, min(began + at, deadline) - time.monotonic())):
                break
            with self._lock:
                self._callback(0, code, ctypes.addressof(report) if report is not None else None)
        with self._calls_lock:
            self._playing -= 1
        if not last:
            return
        self._stop.wait(self.LIMIT)
        with self._lock:
            self._callback(0, varnholt.EVENT_WORKER_STOPPED, 0x5EED)

    def Varnholt_Discovery(self, handle):
        with self._calls_lock:
            if self._closed:
                self.misuse.append("Varnholt_Discovery on a closed handle")
            self._in_call += 1
        try:
            if self.call_time:
                time.sleep(self.call_time)
            result = self._result("Varnholt_Discovery")
            if result == 0:
                first = self._discoveries == 0
                self._discoveries += 1
                script = self.script if first or self.later is None else self.later
                # The first discovery's player also reports the worker's end.
                thread = threading.Thread(target=self._play, args=(time.monotonic(), script, first),
                                          daemon=True)
                if first:
                    self._worker = thread
                with self._calls_lock:
                    if not self._started:
                        self._waiting.append(thread)
                        thread = None
                if thread is not None:
                    thread.start()
            return result
        finally:
            with self._calls_lock:
                self._in_call -= 1

    def Varnholt_DiscoveryByMAC(self, handle, digits):
        self.calls.append("mac=" + digits.decode("ascii"))
        return self.Varnholt_Discovery(handle)

    def Varnholt_Stop(self, handle):
        self._stop.set()
        result = self._result("Varnholt_Stop")
        if self._worker is None or self._worker.ident is None:
            self._callback(0, varnholt.EVENT_WORKER_STOPPED, 0x5EED)
        return result

    def Varnholt_Close(self, handle_ref):
        with self._calls_lock:
            if self._in_call:
                self.misuse.append("Varnholt_Close while %d calls are under way" % self._in_call)
            self._closed = True
        self._stop.set()
        if self._worker is not None and self._worker.ident is not None:
            self._worker.join(5.0)
        handle_ref._obj.value = None
        return self._result("Varnholt_Close")

    def VarnholtReplyACK(self, handle, socket, address):
        return self._result("VarnholtReplyACK")


@contextlib.contextmanager
def library_in_use(library, adapters=("eth0",)):
    """The fake library, and the adapters the program sees, without asking
    the machine."""
    saved, _native._library = _native._library, library
    saved_adapters, _cli.list_adapters = _cli.list_adapters, lambda: list(adapters)
    try:
        yield
    finally:
        _native._library = saved
        _cli.list_adapters = saved_adapters


def run_main(args, library):
    """python -m varnholt on these arguments against the fake library: its
    exit status, what it wrote to stdout and what to stderr."""
    out, err = io.StringIO(), io.StringIO()
    with library_in_use(library), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = _cli.main(args)
    return code, out.getvalue(), err.getvalue()
