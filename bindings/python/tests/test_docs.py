"""The Python programs of the package's README and of the hosts guide, as
they stand there, run against the stand-in library of fake_library.py (no
network) with a device whose name holds terminal controls."""
import contextlib
import io
import os
import unittest

import varnholt
from fake_library import FakeLibrary, library_in_use, make_report

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
# An escape sequence that clears a terminal, and a name that is plain.
HOSTILE = make_report(name=b"\x1b[2JPump", mac=b"\x02\x00\x00\x00\x00\x01", ipText=b"198.18.1.2",
                      groupValue6=1)
PLAIN = make_report(name=b"Gauge", mac=b"\x02\x00\x00\x00\x00\x02", ipText=b"198.18.1.1",
                    groupValue6=2)


def program(markdown, name="python", language="python"):
    """The fenced block of language after the line <!-- program: name -->,
    as doc_example.sh takes it."""
    with open(os.path.join(ROOT, markdown), encoding="utf-8") as f:
        lines = f.read().splitlines()
    marker = lines.index("<!-- program: %s -->" % name)
    rest = [line for line in lines[marker + 1:]]
    while rest and not rest[0].strip():
        rest.pop(0)
    assert rest[0] == "```" + language, rest[0]
    return "\n".join(rest[1:rest.index("```", 1)]) + "\n"


class DocProgramTest(unittest.TestCase):
    def test_each_program_lists_the_devices_with_their_controls_escaped(self):
        for markdown in ("bindings/python/README.md", "docs/hosts.md"):
            with self.subTest(markdown=markdown):
                source = program(markdown)
                library = FakeLibrary([(0.01, varnholt.EVENT_DEVICE_FOUND, HOSTILE),
                                       (0.02, varnholt.EVENT_DEVICE_FOUND, PLAIN)])
                out = io.StringIO()
                with library_in_use(library), contextlib.redirect_stdout(out):
                    exec(compile(source, markdown, "exec"), {"__name__": "__main__"})
                lines = out.getvalue().splitlines()
                self.assertEqual(len([line for line in lines if "02:00:00:00:00:0" in line]), 2, lines)
                self.assertNotIn("\x1b", out.getvalue())
                self.assertIn("\\x1B[2JPump", out.getvalue())


if __name__ == "__main__":
    unittest.main()
