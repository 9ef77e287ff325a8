"""Tests of the varnholt package that need no network: the records, the
copy made in the callback, MAC texts, result codes, and the loading and
binding of the library. Calls into the library pass only arguments that it
must refuse. They import the installed package (see test_package.py):

    VARNHOLT_LIBRARY=build/libvarnholt.so python -m unittest discover -s bindings/python/tests -p 'test_module.py'
"""
import ctypes
import os
import sys
import threading
import unittest

import varnholt
from varnholt import _native
from fake_library import make_report


class RecordLayoutTest(unittest.TestCase):
    def test_offsets_are_the_binary_interface(self):
        expected = [("name", 0), ("mac", 44), ("ipText", 50), ("groupText9", 70), ("groupValue6", 114),
                    ("groupValue7", 116), ("groupText8", 118), ("groupValue16", 124)]
        for field, offset in expected:
            with self.subTest(field=field):
                self.assertEqual(getattr(varnholt.DeviceReport, field).offset, offset)
        self.assertEqual(ctypes.sizeof(varnholt.DeviceReport), 128)
        self.assertEqual(ctypes.sizeof(varnholt.CreateParams), 12)
        self.assertEqual(varnholt.CreateParams.localPort.offset, 4)


class DeviceCopyTest(unittest.TestCase):
    def test_every_field_is_converted(self):
        report = make_report(name=b"Pump 1", mac=b"\x02\x56\x48\x00\x0a\x01", ipText=b"198.18.60.11",
                             groupText9=b"Hall A", groupValue6=65535, groupValue7=2, groupText8=b"PV-1",
                             groupValue16=4294967295)
        device = varnholt.device_from_report(ctypes.addressof(report))
        self.assertEqual(device.name, "Pump 1")
        self.assertEqual(device.mac, "02:56:48:00:0A:01")
        self.assertEqual(device.mac_digits, "025648000A01")
        self.assertEqual(device.mac_bytes, b"\x02\x56\x48\x00\x0a\x01")
        self.assertEqual(device.ip_text, "198.18.60.11")
        self.assertEqual((device.group_text9, device.group_text8), ("Hall A", "PV-1"))
        self.assertEqual((device.group_value6, device.group_value7, device.group_value16), (65535, 2, 4294967295))
        self.assertEqual(device.report, ctypes.string_at(ctypes.addressof(report), 128))

    def test_texts_of_full_width_and_of_other_bytes(self):
        cases = [
            # (name bytes, expected text)
            (b"A" * 40, "A" * 40),
            (b"Pumpe S\xc3\xbcd", "Pumpe S\u00fcd"),   # UTF-8
            (b"caf\xe9", "caf\u00e9"),                   # not UTF-8: ISO 8859-1, never an exception
            (b"", ""),
        ]
        for raw, text in cases:
            with self.subTest(raw=raw):
                report = make_report(name=raw)
                self.assertEqual(varnholt.device_from_report(ctypes.addressof(report)).name, text)

    def test_the_event_keeps_its_copy_after_the_report_changes(self):
        # The library reuses the report's storage once the callback returns.
        sink = varnholt.EventSink()
        report = make_report(name=b"First", mac=b"\x02\x00\x00\x00\x00\x01", ipText=b"198.18.0.1", groupValue6=1)
        sink(0, varnholt.EVENT_DEVICE_FOUND, ctypes.addressof(report))
        ctypes.memset(ctypes.addressof(report), 0x41, 128)
        event = sink.queue.get_nowait().event
        self.assertEqual(event.code, varnholt.EVENT_DEVICE_FOUND)
        self.assertEqual((event.device.name, event.device.mac, event.device.group_value6),
                         ("First", "02:00:00:00:00:01", 1))


class EventSinkTest(unittest.TestCase):
    def test_events_without_data_and_the_stop(self):
        sink = varnholt.EventSink()
        sink(7, varnholt.EVENT_SEND_FAILED, None)
        self.assertFalse(sink.stopped.is_set())
        sink(7, varnholt.EVENT_WORKER_STOPPED, 0x1234)
        self.assertTrue(sink.stopped.is_set())
        self.assertEqual(sink.queue.get_nowait().event, varnholt.Event(varnholt.EVENT_SEND_FAILED, None))
        self.assertEqual(sink.queue.get_nowait().event, varnholt.Event(varnholt.EVENT_WORKER_STOPPED, None))

    def test_a_host_function_that_raises_does_not_escape(self):
        calls = []

        def on_event(event):
            calls.append(event.code)
            raise RuntimeError("the host's own fault")

        sink = varnholt.EventSink(on_event)
        sink.start_handlers()
        stderr, sys.stderr = sys.stderr, open(os.devnull, "w")
        try:
            sink(0, varnholt.EVENT_SEND_FAILED, None)
            sink(0, varnholt.EVENT_WORKER_STOPPED, None)
            sink.end_handlers(10.0)
        finally:
            sys.stderr.close()
            sys.stderr = stderr
        self.assertEqual(calls, [varnholt.EVENT_SEND_FAILED, varnholt.EVENT_WORKER_STOPPED])
        self.assertEqual(sink.callback_errors, 2)
        # Kept for the host, as the watch keeps its handlers' errors.
        self.assertEqual([str(e) for e in sink.handler_errors], ["the host's own fault"] * 2)
        self.assertTrue(sink.stopped.is_set())
        self.assertTrue(sink.queue.empty())

    def test_the_callback_is_told_apart_from_other_threads(self):
        seen = {}
        sink = None

        def on_event(event):
            seen["inside"] = sink.in_callback()
            other = threading.Thread(target=lambda: seen.__setitem__("other", sink.in_callback()))
            other.start()
            other.join()

        sink = varnholt.EventSink(on_event)
        sink.start_handlers()
        sink(0, varnholt.EVENT_SEND_FAILED, None)
        sink.end_handlers(10.0)
        self.assertEqual(seen, {"inside": True, "other": False})
        self.assertFalse(sink.in_callback())


class MacTextTest(unittest.TestCase):
    def test_accepted_forms(self):
        cases = [
            ("02:56:48:00:0A:01", "025648000A01"),
            ("02-56-48-00-0a-01", "025648000A01"),
            ("025648000a01", "025648000A01"),
            (b"\xaa\xbb\xcc\xdd\xee\xff", "AABBCCDDEEFF"),
        ]
        for text, digits in cases:
            with self.subTest(text=text):
                self.assertEqual(varnholt.normalize_mac(text), digits)

    def test_refused_forms(self):
        cases = ["", " AABBCCDDEEFF ", "AABBCCDDEE", "AABBCCDDEEFF00", "AA:BB:CC:DD:EE", "AA:BB-CC:DD:EE:FF",
                 "AAB:BCC:DDE:EFF", "GGBBCCDDEEFF", "00:00:00:00:00:00", "000000000000", b"\x00" * 6,
                 b"\x01" * 5]
        for text in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    varnholt.normalize_mac(text)
        with self.assertRaises(TypeError):
            varnholt.normalize_mac(0x025648000A01)


class ResultCodeTest(unittest.TestCase):
    def test_each_code_becomes_its_exception(self):
        cases = [
            ("Varnholt_Create", -1, varnholt.ArgumentError, "bound to UDP port 10001"),
            ("Varnholt_Create", -5, varnholt.ResourceError, "command queue or worker thread"),
            ("Varnholt_Start", -1, varnholt.ArgumentError, "started before"),
            ("Varnholt_Stop", -2, varnholt.QueueFullError, "forced to end"),
            ("Varnholt_Discovery", -2, varnholt.QueueFullError, "dropped"),
            ("Varnholt_DiscoveryByMAC", -2, varnholt.QueueFullError, "dropped"),
            ("VarnholtReplyACK", -4, varnholt.SendError, "could not be sent"),
            ("Varnholt_Stop", -1, varnholt.ArgumentError, "refused"),
            ("Varnholt_Start", -7, varnholt.VarnholtError, "unexpected result"),
        ]
        for function, code, cls, words in cases:
            with self.subTest(function=function, code=code):
                error = varnholt.error_for(function, code, port=10001)
                self.assertIs(type(error), cls)
                self.assertEqual((error.function, error.code), (function, code))
                self.assertIn("%s failed (%d)" % (function, code), str(error))
                self.assertIn(words, str(error))


class FakeExports:
    """A loaded library as ctypes shows it: functions by exported name."""

    def __init__(self, names):
        self.names = set(names)
        self.asked = []

    def __getitem__(self, name):
        self.asked.append(name)
        if name not in self.names:
            raise AttributeError(name)
        return ctypes.CFUNCTYPE(ctypes.c_int)(lambda: 0)


DEF_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "api",
                        "VarnholtDll.def")


def def_exports(text):
    """The exported names of a .def file's EXPORTS section, in its order."""
    names, exports = [], False
    for line in text.splitlines():
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line == "EXPORTS":
            exports = True
        elif exports:
            names.append(line.split()[0].strip('"'))
    return names


with open(DEF_FILE, encoding="ascii") as f:
    EXPORTED = def_exports(f.read())


class BindingTest(unittest.TestCase):
    # The .def is the one list of the library's exported names.
    DECORATED = EXPORTED

    def test_the_binding_declares_exactly_the_exported_functions(self):
        self.assertEqual(len(EXPORTED), 8)
        declared = ["_%s@%d" % (name, size) for name, size, _ in _native._SIGNATURES]
        self.assertEqual(sorted(declared), sorted(EXPORTED))
        for name, size, argtypes in _native._SIGNATURES:
            with self.subTest(name=name):
                # stdcall: 4 bytes an argument on the 32-bit target.
                self.assertEqual(size, 4 * len(argtypes))
        self.assertEqual(def_exports('LIBRARY "x.dll"\nEXPORTS\n  "_A@4" = A@4 @1 ; note\n  _B@8 @2\n'),
                         ["_A@4", "_B@8"])

    def test_the_dll_is_bound_by_its_decorated_names(self):
        exports = FakeExports(self.DECORATED)
        library = varnholt.Library(exports, "VarnholtDll.dll", windows=True)
        self.assertEqual(sorted(exports.asked), sorted(self.DECORATED))
        self.assertTrue(callable(library.Varnholt_DiscoveryByMAC))

    def test_a_library_without_an_export_is_refused_by_name(self):
        exports = FakeExports([n for n in self.DECORATED if n != "_Varnholt_Stop@4"])
        with self.assertRaises(varnholt.LibraryNotFoundError) as caught:
            varnholt.Library(exports, "Other.dll", windows=True)
        self.assertIn("_Varnholt_Stop@4", str(caught.exception))

    def test_a_named_library_that_is_missing_is_reported_with_its_path(self):
        with self.assertRaises(varnholt.LibraryNotFoundError) as caught:
            varnholt.load_library("/nonexistent/libvarnholt.so.0")
        self.assertIn("/nonexistent/libvarnholt.so.0", str(caught.exception))


@unittest.skipUnless(os.environ.get("VARNHOLT_LIBRARY"), "VARNHOLT_LIBRARY names no built library")
class NativeLibraryTest(unittest.TestCase):
    """The real library, with arguments that it refuses before any network work."""

    def setUp(self):
        self.library = varnholt.load_library()

    def test_refused_arguments(self):
        lib = self.library
        handle = ctypes.c_void_p(0x1234)
        params = varnholt.CreateParams(localPort=10001)
        callback = varnholt.HostCallback(lambda *args: None)
        cases = [
            ("Create without a handle variable", lambda: lib.Varnholt_Create(None, ctypes.byref(params))),
            ("Create without parameters", lambda: lib.Varnholt_Create(ctypes.byref(handle), None)),
            ("Close without a handle variable", lambda: lib.Varnholt_Close(None)),
            ("Close of a null handle", lambda: lib.Varnholt_Close(ctypes.byref(ctypes.c_void_p()))),
            ("SetCallback of a null handle", lambda: lib.Varnholt_SetCallback(None, 0, callback)),
            ("Start of a null handle", lambda: lib.Varnholt_Start(None)),
            ("Stop of a null handle", lambda: lib.Varnholt_Stop(None)),
            ("Discovery of a null handle", lambda: lib.Varnholt_Discovery(None)),
            ("DiscoveryByMAC of a null handle", lambda: lib.Varnholt_DiscoveryByMAC(None, b"025648000A01")),
            ("ReplyACK of a null handle", lambda: lib.VarnholtReplyACK(None, -1, None)),
        ]
        for what, call in cases:
            with self.subTest(what):
                self.assertEqual(call(), varnholt.ERROR_ARGUMENT)
        self.assertEqual(handle.value, 0x1234, "a failed Create leaves the handle variable alone")

    def test_arguments_refused_before_the_library(self):
        for port in (0, 65536, -1, "10001", 10001.0, True):
            with self.subTest(port=port):
                with self.assertRaises(ValueError):
                    varnholt.Instance(port=port, library=self.library)
        for timeout in (0, -1, "3", None, 86401):
            with self.subTest(timeout=timeout):
                with self.assertRaises(ValueError):
                    varnholt.discover(timeout=timeout, library=self.library)
        with self.assertRaises(ValueError):
            varnholt.discover(mac="00:00:00:00:00:00", library=self.library)


if __name__ == "__main__":
    unittest.main()
