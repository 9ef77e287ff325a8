"""A stand-in for the native library, for tests without a network: it takes
the calls that varnholt.Instance makes and, on a discovery, plays a script
of events through the host's real ctypes callback from a thread of its own,
as the library's worker would."""
import ctypes
import threading
import time

import varnholt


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
    None). Results: a dict of function name to the result it returns."""

    LIMIT = 30.0  # no script plays longer than this

    def __init__(self, script=(), results=None):
        self.script = list(script)
        self.results = dict(results or {})
        self.calls = []
        self.path = "fake"
        self._callback = None
        self._worker = None
        self._stop = threading.Event()
        self._lock = threading.Lock()

    def _result(self, name):
        self.calls.append(name)
        return self.results.get(name, 0)

    def Varnholt_Create(self, handle_ref, params_ref):
        result = self._result("Varnholt_Create")
        if result == 0:
            handle_ref._obj.value = 0x5EED
        return result

    def Varnholt_SetCallback(self, handle, user_value, callback):
        self._callback = callback
        return self._result("Varnholt_SetCallback")

    def Varnholt_Start(self, handle):
        return self._result("Varnholt_Start")

    def _play(self, began):
        deadline = began + self.LIMIT
        for at, code, report in self.script:
            if self._stop.wait(max(0.0, min(began + at, deadline) - time.monotonic())):
                break
            with self._lock:
                self._callback(0, code, ctypes.addressof(report) if report is not None else None)
        self._stop.wait(self.LIMIT)
        with self._lock:
            self._callback(0, varnholt.EVENT_WORKER_STOPPED, 0x5EED)

    def Varnholt_Discovery(self, handle):
        result = self._result("Varnholt_Discovery")
        if result == 0:
            self._worker = threading.Thread(target=self._play, args=(time.monotonic(),), daemon=True)
            self._worker.start()
        return result

    def Varnholt_DiscoveryByMAC(self, handle, digits):
        self.calls.append("mac=" + digits.decode("ascii"))
        return self.Varnholt_Discovery(handle)

    def Varnholt_Stop(self, handle):
        self._stop.set()
        result = self._result("Varnholt_Stop")
        if self._worker is None:
            self._callback(0, varnholt.EVENT_WORKER_STOPPED, 0x5EED)
        return result

    def Varnholt_Close(self, handle_ref):
        self._stop.set()
        if self._worker is not None:
            self._worker.join(5.0)
        handle_ref._obj.value = None
        return self._result("Varnholt_Close")

    def VarnholtReplyACK(self, handle, socket, address):
        return self._result("VarnholtReplyACK")
