"""The package as installed: where it was imported from, its version against
pyproject.toml and the CMake project, the wheel that its build backend
makes, and the order in which it looks for the library.

bindings/python/tests/package_test.sh installs the package into a fresh
virtual environment and runs these tests from there with
VARNHOLT_EXPECT_INSTALLED=1.
"""
import base64
import csv
import ctypes
import hashlib
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
from importlib import metadata

import varnholt
from varnholt import _native

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ROOT = os.path.dirname(os.path.dirname(PYTHON_DIR))
EXPECT_INSTALLED = os.environ.get("VARNHOLT_EXPECT_INSTALLED") == "1"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(EXPECT_INSTALLED, "VARNHOLT_EXPECT_INSTALLED=1 is not set: not run from the "
                                       "environment that bindings/python/tests/package_test.sh made")
class InstalledTest(unittest.TestCase):
    def test_imported_from_the_environment_not_the_source_tree(self):
        package = os.path.dirname(os.path.abspath(varnholt.__file__))
        self.assertNotEqual(sys.prefix, sys.base_prefix, "not a virtual environment")
        self.assertTrue(package.startswith(os.path.join(sys.prefix, "lib")), package)
        self.assertNotEqual(os.path.realpath(package), os.path.join(os.path.realpath(PYTHON_DIR), "varnholt"))
        self.assertTrue(os.path.isfile(os.path.join(package, "py.typed")))
        self.assertEqual(metadata.version("varnholt"), varnholt.__version__)

    def test_python_m_varnholt_is_the_installed_entry(self):
        run = subprocess.run([sys.executable, "-m", "varnholt", "--help"], capture_output=True,
                             text=True, timeout=60, cwd=tempfile.gettempdir())
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertTrue(run.stdout.startswith("Usage: python -m varnholt [--port N]"), run.stdout)


class VersionTest(unittest.TestCase):
    def test_one_version_everywhere(self):
        cmake = re.search(r"project\(Varnholt VERSION (\d+\.\d+\.\d+)", read(os.path.join(SOURCE_ROOT, "CMakeLists.txt")))
        pyproject = re.search(r'^version = "([^"]+)"', read(os.path.join(PYTHON_DIR, "pyproject.toml")), re.M)
        self.assertIsNotNone(cmake)
        self.assertIsNotNone(pyproject)
        self.assertEqual((pyproject.group(1), varnholt.__version__), (cmake.group(1), cmake.group(1)))


def load_backend():
    location = importlib.util.spec_from_file_location(
        "varnholt_build", os.path.join(PYTHON_DIR, "build_backend", "varnholt_build.py"))
    backend = importlib.util.module_from_spec(location)
    location.loader.exec_module(backend)
    return backend


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.backend = load_backend()
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def test_the_wheel_holds_the_package_and_a_true_record(self):
        name = self.backend.build_wheel(self.work)
        self.assertEqual(name, "varnholt-%s-py3-none-any.whl" % varnholt.__version__)
        with zipfile.ZipFile(os.path.join(self.work, name)) as wheel:
            names = set(wheel.namelist())
            info = "varnholt-%s.dist-info/" % varnholt.__version__
            for member in ("varnholt/__init__.py", "varnholt/__main__.py", "varnholt/py.typed",
                           info + "METADATA", info + "WHEEL", info + "RECORD"):
                self.assertIn(member, names)
            self.assertFalse([n for n in names if "__pycache__" in n or n.endswith(".pyc")])
            sources = {os.path.relpath(os.path.join(d, f), PYTHON_DIR).replace(os.sep, "/")
                       for d, _, files in os.walk(os.path.join(PYTHON_DIR, "varnholt")) for f in files
                       if not f.endswith(".pyc")}
            self.assertEqual({n for n in names if n.startswith("varnholt/")}, sources)
            rows = list(csv.reader(io.StringIO(wheel.read(info + "RECORD").decode())))
            self.assertEqual({r[0] for r in rows}, names)
            for path, digest, size in rows:
                if path == info + "RECORD":
                    self.assertEqual((digest, size), ("", ""))
                    continue
                data = wheel.read(path)
                expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                self.assertEqual((digest, int(size)), ("sha256=" + expected, len(data)), path)
            fields = wheel.read(info + "METADATA").decode().splitlines()
            self.assertIn("Name: varnholt", fields)
            self.assertIn("Version: " + varnholt.__version__, fields)
            self.assertIn("Requires-Python: >=3.8", fields)
            self.assertIn("Root-Is-Purelib: true", wheel.read(info + "WHEEL").decode().splitlines())

    def test_the_sdist_rebuilds_and_the_editable_wheel_points_here(self):
        name = self.backend.build_sdist(self.work)
        base = name[:-len(".tar.gz")]
        with tarfile.open(os.path.join(self.work, name)) as sdist:
            members = set(sdist.getnames())
        for member in ("pyproject.toml", "PKG-INFO", "build_backend/varnholt_build.py", "varnholt/py.typed"):
            self.assertIn(base + "/" + member, members)
        name = self.backend.build_editable(self.work)
        with zipfile.ZipFile(os.path.join(self.work, name)) as wheel:
            self.assertEqual(wheel.read("_varnholt_editable.pth").decode().strip(), PYTHON_DIR)
        self.assertEqual(self.backend.get_requires_for_build_wheel(), [])

    def test_the_platform_wheel_carries_the_library_in_the_package(self):
        library = os.path.join(self.work, "libvarnholt.so.0.1.0")
        with open(library, "wb") as f:
            f.write(b"\x7fELF stand-in")
        name = self.backend.build_wheel(self.work, {"library": library})
        self.assertEqual(name, "varnholt-%s-%s.whl" % (varnholt.__version__, self.backend.platform_tag()))
        self.assertNotIn("-any", name)
        with zipfile.ZipFile(os.path.join(self.work, name)) as wheel:
            info = "varnholt-%s.dist-info/" % varnholt.__version__
            entry = wheel.getinfo("varnholt/libvarnholt.so.0")
            self.assertEqual(wheel.read(entry), b"\x7fELF stand-in")
            self.assertEqual(entry.external_attr >> 16, 0o755)
            self.assertIn("Root-Is-Purelib: false", wheel.read(info + "WHEEL").decode().splitlines())
            self.assertIn("varnholt/libvarnholt.so.0,", wheel.read(info + "RECORD").decode())
        with self.assertRaises(ValueError):
            self.backend.build_wheel(self.work, {"library": os.path.join(self.work, "missing.so")})

    def test_the_metadata_carries_the_readme(self):
        text = self.backend.metadata_text(self.backend._project())
        head, _, body = text.partition("\n\n")
        self.assertIn("Description-Content-Type: text/markdown; charset=UTF-8", head.splitlines())
        self.assertEqual(body, read(os.path.join(PYTHON_DIR, "README.md")))


class TomlReaderTest(unittest.TestCase):
    """The backend reads pyproject.toml itself: Python before 3.11 has no
    TOML parser, and an offline build may fetch none."""

    def setUp(self):
        self.backend = load_backend()

    def test_pyproject_toml_reads_as_a_full_parser_reads_it(self):
        text = read(os.path.join(PYTHON_DIR, "pyproject.toml"))
        project = self.backend.read_toml(text)["project"]
        self.assertEqual(project["requires-python"], ">=3.8")
        self.assertIn("Programming Language :: Python :: 3.8", project["classifiers"])
        self.assertEqual(self.backend.read_toml(text)["build-system"]["requires"], [])
        try:
            import tomllib
        except ImportError:
            return
        self.assertEqual(self.backend.read_toml(text), tomllib.loads(text))

    def test_the_forms_it_reads_and_refuses(self):
        cases = [
            ('[a]\nk = "v" # note\n', {"a": {"k": "v"}}),
            ('[a.b]\nk = ["x", "y,z",\n  "w", # c\n]\n', {"a": {"b": {"k": ["x", "y,z", "w"]}}}),
            ('[a]\n"q" = {name = "n", email = "e"}\nt = true\n',
             {"a": {"q": {"name": "n", "email": "e"}, "t": True}}),
            ('[a]\nk = "#not a comment \\" still"\n', {"a": {"k": '#not a comment " still'}}),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(self.backend.read_toml(text), expected)
        for text in ('[a]\nk = 3\n', '[a]\nk = ["x"\n', 'k\n', "[a]\nk = 'single'\n"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                self.backend.read_toml(text)


class FakeExports:
    """A loaded library as ctypes shows it: every function by its name."""

    def __getitem__(self, name):
        return ctypes.CFUNCTYPE(ctypes.c_int)(lambda: 0)


class LibrarySearchTest(unittest.TestCase):
    """load_library with the folders and the opener replaced."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.folders = [os.path.join(self.work, n) for n in ("package", "prefix", "cmake")]
        for folder in self.folders:
            os.mkdir(folder)
        self.opened = []
        self.loadable = set()
        self.patch(_native, "installed_folders", lambda windows=False: list(self.folders))
        self.patch(_native, "_open", self.open)
        self.environment = {}
        self.patch(_native, "library_places",
                   lambda path=None, environ=None, windows=False, real=_native.library_places:
                   real(path, self.environment, windows))

    def patch(self, owner, name, value):
        saved = getattr(owner, name)
        setattr(owner, name, value)
        self.addCleanup(setattr, owner, name, saved)

    def open(self, path):
        self.opened.append(path)
        if path not in self.loadable:
            raise OSError("cannot open %s" % path)
        return FakeExports()

    def put(self, folder, name="libvarnholt.so.0", loadable=True):
        path = os.path.join(self.folders[folder], name)
        open(path, "w").close()
        if loadable:
            self.loadable.add(path)
        return path

    def test_each_place_in_its_turn(self):
        explicit = self.put(0, "mine.so")
        named = self.put(0, "named.so")
        self.environment[varnholt.LIBRARY_VARIABLE] = named
        # The argument, then the variable, then the installed folders in order.
        self.assertEqual(varnholt.load_library(explicit).path, explicit)
        self.assertEqual(varnholt.load_library().path, named)
        del self.environment[varnholt.LIBRARY_VARIABLE]
        broken = self.put(0, loadable=False)
        in_prefix = self.put(1, "libvarnholt.so")
        self.put(2)
        self.opened.clear()
        self.assertEqual(varnholt.load_library().path, in_prefix)
        self.assertEqual(self.opened, [broken, in_prefix])   # missing files are not opened
        # Nothing installed: the system's loader by name.
        for path in (broken, in_prefix):
            os.remove(path)
        shutil.rmtree(self.folders[2])
        self.loadable.add("libvarnholt.so")
        self.assertEqual(varnholt.load_library().path, "libvarnholt.so")
        self.assertEqual(self.opened[-2:], ["libvarnholt.so.0", "libvarnholt.so"])

    def test_a_library_named_on_purpose_is_not_replaced_by_another(self):
        self.put(1)
        self.environment[varnholt.LIBRARY_VARIABLE] = os.path.join(self.work, "gone.so")
        with self.assertRaises(varnholt.LibraryNotFoundError) as caught:
            varnholt.load_library()
        self.assertEqual(len(caught.exception.tried), 1)
        self.assertIn("gone.so ($VARNHOLT_LIBRARY: no such file)", str(caught.exception))
        with self.assertRaises(varnholt.LibraryNotFoundError) as caught:
            varnholt.load_library(self.put(0, "other.so", loadable=False))
        self.assertIn("other.so (the path given: cannot open", str(caught.exception))

    def test_when_nothing_serves_every_place_is_listed(self):
        broken = self.put(1, loadable=False)
        with self.assertRaises(varnholt.LibraryNotFoundError) as caught:
            varnholt.load_library()
        text = str(caught.exception)
        places = [os.path.join(f, n) for f in self.folders for n in ("libvarnholt.so.0", "libvarnholt.so")]
        self.assertEqual(len(caught.exception.tried), len(places) + 2)
        for place in places:
            self.assertIn(place + " (installed: ", text)
        self.assertIn(broken + " (installed: cannot open", text)
        self.assertIn("libvarnholt.so.0 (the system's loader: cannot open libvarnholt.so.0)", text)
        self.assertIn("VARNHOLT_LIBRARY", text)

    @unittest.skipUnless(os.environ.get("VARNHOLT_LIBRARY"), "VARNHOLT_LIBRARY names no built library")
    def test_the_real_library_from_an_installed_folder(self):
        self.patch(_native, "_open", ctypes.CDLL)
        copy = os.path.join(self.folders[1], "libvarnholt.so.0")
        shutil.copy(os.environ["VARNHOLT_LIBRARY"], copy)
        library = varnholt.load_library()
        self.assertEqual(library.path, copy)
        self.assertEqual(library.Varnholt_Start(None), varnholt.ERROR_ARGUMENT)


class InstalledFoldersTest(unittest.TestCase):
    @unittest.skipIf(sys.platform == "win32", "the Linux folders")
    def test_the_package_then_the_prefix_then_cmake_s_default(self):
        folders = varnholt.installed_folders()
        self.assertEqual(folders[0], os.path.dirname(os.path.abspath(_native.__file__)))
        self.assertEqual(folders[1], os.path.join(sys.prefix, "lib"))
        self.assertLess(folders.index(os.path.join(sys.prefix, "lib")), folders.index("/usr/local/lib"))
        self.assertEqual(varnholt.library_places(environ={})[-2:],
                         [varnholt.Place("loader", "libvarnholt.so.0"), varnholt.Place("loader", "libvarnholt.so")])

    def test_the_windows_folders(self):
        folders = varnholt.installed_folders(windows=True)
        self.assertIn(os.path.join(sys.prefix, "bin"), folders)
        places = varnholt.library_places(environ={}, windows=True)
        self.assertEqual({p.where.rsplit(os.sep, 1)[-1] for p in places}, {"VarnholtDll.dll"})


if __name__ == "__main__":
    unittest.main()
