#!/usr/bin/env python3
"""Every place that states Varnholt's version states the CMake project's.

  versions_test.py --version X.Y.Z --source DIR [--library FILE]
                   [--program NAME=PATH]... [--runner CMD]

Checks: each program's --version ("NAME X.Y.Z"), run through --runner
(Wine) when given; the shared library's file name and SONAME
(libvarnholt.so.X.Y.Z, libvarnholt.so.X); the header's version macros; the
Python package's version in bindings/python/pyproject.toml and its __version__,
wherever the package keeps them. Nothing here opens a socket.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

failures = []


def check(condition, message):
    print(("ok: " if condition else "FAIL: ") + message)
    if not condition:
        failures.append(message)


def program_version(runner, name, path, version):
    command = ([runner] if runner else []) + [path, "--version"]
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        check(False, "%s --version did not end within 120 s" % name)
        return
    out = result.stdout.decode(errors="replace").replace("\r", "")
    check(result.returncode == 0 and out == "%s %s\n" % (name, version),
          "%s --version prints '%s %s' (got status %d, %r)" % (name, name, version, result.returncode, out))


def library_version(path, version):
    major = version.split(".")[0]
    real = os.path.realpath(path)
    check(os.path.basename(real) == "libvarnholt.so." + version,
          "the shared object is libvarnholt.so.%s (%s)" % (version, os.path.basename(real)))
    dynamic = subprocess.run(["readelf", "-d", real], stdout=subprocess.PIPE, check=True).stdout.decode()
    soname = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", dynamic)
    check(soname is not None and soname.group(1) == "libvarnholt.so." + major,
          "its SONAME is libvarnholt.so.%s (%s)" % (major, soname.group(1) if soname else "none"))


def header_version(source, version):
    with open(os.path.join(source, "include", "varnholt", "varnholt.h"), encoding="utf-8") as f:
        text = f.read()
    parts = [re.search(r"#define VARNHOLT_VERSION_%s (\d+)" % p, text) for p in ("MAJOR", "MINOR", "PATCH")]
    numbers = ".".join(m.group(1) if m else "?" for m in parts)
    quoted = re.search(r'#define VARNHOLT_VERSION_TEXT "([^"]*)"', text)
    check(numbers == version and quoted is not None and quoted.group(1) == version,
          "the header's macros give %s (%s, %r)" % (version, numbers, quoted.group(1) if quoted else None))


def python_versions(source, version):
    """The Python package keeps its version in pyproject.toml and in
    __version__ of its module (bindings/python/varnholt.py) or package
    (bindings/python/varnholt/__init__.py)."""
    found = 0
    pyproject = os.path.join(source, "bindings", "python", "pyproject.toml")
    if os.path.exists(pyproject):
        with open(pyproject, encoding="utf-8") as f:
            project = re.search(r"^\[project\]\s*$(.*?)(^\[|\Z)", f.read(), re.M | re.S)
        stated = re.search(r'^version\s*=\s*"([^"]*)"', project.group(1), re.M) if project else None
        check(stated is not None and stated.group(1) == version,
              "bindings/python/pyproject.toml gives version %s (%s)" % (version, stated.group(1) if stated else "none"))
        found += 1
    for path in glob.glob(os.path.join(source, "bindings", "python", "varnholt.py")) + \
            glob.glob(os.path.join(source, "bindings", "python", "varnholt", "__init__.py")):
        with open(path, encoding="utf-8") as f:
            stated = re.search(r'^__version__\s*=\s*"([^"]*)"', f.read(), re.M)
        check(stated is not None and stated.group(1) == version,
              "%s has __version__ %s (%s)" % (os.path.relpath(path, source), version,
                                              stated.group(1) if stated else "none"))
        found += 1
    check(found > 0, "the Python package states its version somewhere")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--library")
    parser.add_argument("--program", action="append", default=[], help="NAME=PATH")
    parser.add_argument("--runner")
    args = parser.parse_args()

    header_version(args.source, args.version)
    python_versions(args.source, args.version)
    if args.library:
        library_version(args.library, args.version)
    for entry in args.program:
        name, path = entry.split("=", 1)
        program_version(args.runner, name, path, args.version)
    if failures:
        print("%d of the versions differ from the project's %s" % (len(failures), args.version))
        return 1
    print("every version is the project's %s" % args.version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
