"""The cases that every front end of Varnholt shares (tests/cases of the
source tree): the text rule, the MAC address rule, the command lines that
are refused and the outputs of a fixed set of reports, which
varnholt-discover's tests read too. The library is fake_library.py's."""
import ctypes
import io
import json
import os
import unittest

import varnholt
from varnholt import _cli, _output
from fake_library import FakeLibrary, make_report, run_main

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "cases")


def cases(name):
    with open(os.path.join(CASES, name), encoding="utf-8") as f:
        return json.load(f)


def found_devices(outputs):
    """The reports of outputs.json as the search gives them, in their order."""
    found = []
    for d in outputs["devices"]:
        report = make_report(name=bytes.fromhex(d["name"]), mac=bytes.fromhex(d["mac"].replace(":", "")),
                             ipText=d["ip"].encode("ascii"), groupValue6=d["value6"], groupValue7=d["value7"],
                             groupText8=bytes.fromhex(d["text8"]), groupText9=bytes.fromhex(d["text9"]),
                             groupValue16=d["value16"])
        device = varnholt.device_from_report(ctypes.addressof(report))
        found.append(varnholt.FoundDevice(device, d["replies"], d["first_report_ms"]))
    return found


class TextRuleTest(unittest.TestCase):
    def test_texts_are_decoded_and_shown_by_the_one_rule(self):
        for c in cases("texts.json"):
            with self.subTest(c["case"]):
                raw = bytes.fromhex(c["bytes"])
                self.assertEqual(varnholt.decode_text(raw), c["text"])
                self.assertEqual(varnholt.terminal_text(c["text"]), c["terminal"])
                # A device's record: the text decoded, its bytes kept beside
                # it (for the texts that fit a report's field).
                if len(raw) < varnholt.DeviceReport.name.size:
                    report = make_report(name=raw, groupText9=raw)
                    device = varnholt.device_from_report(ctypes.addressof(report))
                    self.assertEqual((device.name, device.group_text9), (c["text"], c["text"]))
                    self.assertEqual((device.name_bytes, device.group_text9_bytes), (raw, raw))


class MacRuleTest(unittest.TestCase):
    def test_mac_addresses_are_accepted_or_refused_with_the_message(self):
        for c in cases("macs.json"):
            with self.subTest(c["input"]):
                if "mac" in c:
                    self.assertEqual(varnholt.parse_mac(c["input"]), c["mac"])
                    self.assertEqual(varnholt.normalize_mac(c["input"]), c["mac"])
                    continue
                for parse in (varnholt.parse_mac, varnholt.normalize_mac):
                    with self.assertRaises(ValueError) as caught:
                        parse(c["input"])
                    self.assertEqual(str(caught.exception), c["error"])
                code, out, err = run_main(["--mac", c["input"]], FakeLibrary())
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err, "varnholt: %s\nTry 'python -m varnholt --help'.\n" % c["error"])

    def test_a_search_refuses_the_all_zero_address_before_asking(self):
        library = FakeLibrary()
        with varnholt.Instance(library=library) as instance:
            instance.start()
            with self.assertRaises(ValueError):
                instance.search(mac="00-00-00-00-00-00", timeout=1)
        self.assertNotIn("Varnholt_DiscoveryByMAC", [call[0] for call in library.calls])


class CommandLineTest(unittest.TestCase):
    def test_refused_command_lines_give_the_tools_status_and_message(self):
        for c in cases("cli.json")["refused"]:
            if c.get("tool_only"):
                continue
            with self.subTest(c["args"]):
                code, out, err = run_main(c["args"], FakeLibrary())
                self.assertEqual((code, out), (c["status"], ""))
                self.assertEqual(err, "varnholt: %s\nTry 'python -m varnholt --help'.\n" % c["message"])


class CreateFailureTest(unittest.TestCase):
    def test_a_failed_creation_names_the_cause_that_the_system_told(self):
        from varnholt import _causes
        for c in cases("create_failures.json")["cases"]:
            with self.subTest(c["case"]):
                count = None if c["count"] is None else _causes.AdapterCount(*c["count"])
                port = c["port"]
                diagnosis = _causes.Diagnosis(
                    None if c["files"] is None else tuple(c["files"]), c["system_files_full"],
                    port is not None, bool(port and port["taken"]), port["pid"] if port else 0,
                    bytes.fromhex(port["name"]) if port else b"")
                self.assertEqual(_causes.cause_text(count, diagnosis), c["cause"])


class OutputsTest(unittest.TestCase):
    def test_the_table_json_and_csv_of_a_fixed_set_of_reports(self):
        outputs = cases("outputs.json")
        found = found_devices(outputs)
        result = varnholt.SearchResult(found, outputs["complete"], outputs["elapsed_ms"])
        self.assertEqual(_output.format_table(found), outputs["table"])
        self.assertEqual(_output.format_json(result), outputs["json"])
        self.assertEqual(_output.format_csv(found), outputs["csv"])

    def test_the_program_writes_them_as_utf_8_bytes(self):
        outputs = cases("outputs.json")
        found = found_devices(outputs)
        for option, key in ((None, "table"), ("--json", "json"), ("--csv", "csv")):
            with self.subTest(option):
                stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii", newline="")
                _cli.write_output(stream, _output.format_csv(found) if option == "--csv"
                                  else _output.format_table(found) if option is None
                                  else _output.format_json(varnholt.SearchResult(found, True, 1051)))
                self.assertEqual(stream.buffer.getvalue(), outputs[key].encode("utf-8"))


if __name__ == "__main__":
    unittest.main()
