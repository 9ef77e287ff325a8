#!/usr/bin/env python3
"""The generator of large lab configurations: how many devices each link
gets, that every device is distinct, and the limits it refuses."""
import contextlib
import io
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
import lab_config  # noqa: E402


def generate(*argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert lab_config.main(list(argv)) == 0
    return out.getvalue().splitlines()


class LabConfigTest(unittest.TestCase):
    def test_devices_per_link(self):
        cases = [  # arguments, devices on each link, simulator lines
            (("--devices", "1"), {"l0": 1}, 0),
            (("--devices", "5", "--answer", "first"), {"l0": 3, "l1": 2}, 2),
            (("--devices", "1", "--answer", "each"), {"l0": 1}, 1),
            (("--devices", "7", "--links", "3"), {"l0": 3, "l1": 2, "l2": 2}, 0),
            (("--devices", "4", "--per-link", "--answer", "each"), {"l0": 4, "l1": 4}, 2),
            (("--devices", "240", "--per-link", "--links", "1"), {"l0": 240}, 0),
        ]
        for argv, expected, simulators in cases:
            with self.subTest(argv=argv):
                lines = generate(*argv)
                devices = [line.split() for line in lines if line.startswith("device ")]
                found = {}
                for words in devices:
                    found[words[1]] = found.get(words[1], 0) + 1
                self.assertEqual(found, expected)
                for key in ("mac=", "ip=", "name="):
                    values = [next(w for w in words if w.startswith(key)) for words in devices]
                    self.assertEqual(len(set(values)), len(values), key)
                # Each device's address lies in its own link's network.
                links = dict(re.match(r"link (\S+) 198\.18\.(\d+)\.1/24$", l).groups()
                             for l in lines if l.startswith("link "))
                for words in devices:
                    ip = next(w for w in words if w.startswith("ip="))
                    self.assertTrue(ip.startswith("ip=198.18.%s." % links[words[1]]), words)
                sim = [l for l in lines if l.startswith("simulator ")]
                self.assertEqual(len(sim), simulators)

    def test_mac_blocks_keep_sites_apart(self):
        # Labs that stand for the sites of one fleet: the same layout, no
        # MAC address in common; block 0 is the configuration without one.
        macs = lambda *argv: {w for line in generate(*argv) for w in line.split() if w.startswith("mac=")}
        blocks = [macs("--devices", "240", "--per-link", "--links", "2", "--mac-block", str(b)) for b in (0, 1, 255)]
        self.assertEqual([len(b) for b in blocks], [480, 480, 480])
        self.assertEqual(len(set.union(*blocks)), 3 * 480)
        self.assertEqual(generate("--devices", "50"), generate("--devices", "50", "--mac-block", "0"))
        self.assertIn("mac=02:56:48:41:13:00", macs("--devices", "2", "--mac-block", "19"))

    def test_refuses_what_a_link_cannot_hold(self):
        for argv in (["--devices", "481"], ["--devices", "241", "--per-link"], ["--devices", "1", "--links", "0"],
                     ["--devices", "-1"], ["--devices", "2", "--answer", "some"],
                     ["--devices", "2", "--mac-block", "256"], ["--devices", "2", "--mac-block", "-1"]):
            with self.subTest(argv=argv), self.assertRaises(SystemExit) as stop, \
                    contextlib.redirect_stderr(io.StringIO()):
                lab_config.main(argv)
            self.assertEqual(stop.exception.code, 2)


if __name__ == "__main__":
    unittest.main()
