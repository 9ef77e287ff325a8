"""The package's build backend (PEP 517, with PEP 660's editable wheel).

It needs nothing beyond Python's standard library, on every Python the
package declares, so that `pip install bindings/python` works on a machine
without a network: pip's isolated build environment then has nothing to
fetch. It reads the PEP 621 metadata of pyproject.toml (the fields this
project uses; any other is refused, not dropped) with a reader of the TOML
that file is written in, since Python before 3.11 has no TOML parser of its
own, and packs the package folder into a wheel.

The wheel is pure Python, and the library is found where it is installed.
Given the library's file, as the config setting `library`
(`pip wheel --config-settings library=PATH`) or in $VARNHOLT_WHEEL_LIBRARY,
it is a platform wheel instead that carries the library inside the package,
where the package looks first.
"""

import ast
import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "varnholt"
TAG = "py3-none-any"
# The environment variable that names the library for a platform wheel.
LIBRARY_VARIABLE = "VARNHOLT_WHEEL_LIBRARY"
# Reproducible archives: one fixed time for every member (zip's epoch).
STAMP = (1980, 1, 1, 0, 0, 0)

_SUPPORTED = {"name", "version", "description", "requires-python", "dependencies",
              "keywords", "classifiers", "urls", "authors", "readme"}

_TABLE = re.compile(r"^\[([A-Za-z0-9_.-]+)\]$")
_KEY = re.compile(r'^("[^"\\]*"|[A-Za-z0-9_-]+)\s*=\s*(.*)$')


def _toml_value(text, where):
    """A TOML value of the kinds pyproject.toml uses: a basic string, an
    array of them, an inline table of strings, true or false. Basic strings
    take the escapes Python's literals take."""
    text = text.strip()
    if text in ("true", "false"):
        return text == "true"
    if text.startswith("{") and text.endswith("}"):
        table = {}
        for item in filter(None, (i.strip() for i in _split(text[1:-1], where))):
            match = _KEY.match(item)
            if not match:
                raise ValueError("pyproject.toml:%s: cannot read %r" % (where, item))
            table[match.group(1).strip('"')] = _toml_value(match.group(2), where)
        return table
    if text.startswith("[") and text.endswith("]"):
        return [_toml_value(i, where) for i in _split(text[1:-1], where) if i.strip()]
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return ast.literal_eval(text)
    raise ValueError("pyproject.toml:%s: this backend reads strings, arrays, inline tables and "
                     "booleans, not %r" % (where, text))


def _split(text, where):
    """The items of an array or inline table, at the commas outside strings
    and brackets."""
    items, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        elif c == "," and depth == 0:
            items.append(text[start:i])
            start = i + 1
        i += 1
    if quoted or depth:
        raise ValueError("pyproject.toml:%s: an unclosed string or bracket" % where)
    return items + [text[start:]]


def _strip_comment(line):
    quoted = False
    for i, c in enumerate(line):
        if c == '"' and (i == 0 or line[i - 1] != "\\"):
            quoted = not quoted
        elif c == "#" and not quoted:
            return line[:i]
    return line


def read_toml(text):
    """The tables of pyproject.toml as nested dicts. Tables, dotted table
    names, keys with the values of _toml_value, and arrays over several
    lines; anything else is refused, never guessed."""
    document = {}
    table = document
    pending, start = None, 0
    for number, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw).strip()
        if pending is not None:
            pending += " " + line
            if pending.count("[") - pending.count("]") <= 0:
                key, value = pending.split("=", 1)
                table[key.strip().strip('"')] = _toml_value(value, start)
                pending = None
            continue
        if not line:
            continue
        header = _TABLE.match(line)
        if header:
            table = document
            for part in header.group(1).split("."):
                table = table.setdefault(part, {})
            continue
        match = _KEY.match(line)
        if not match:
            raise ValueError("pyproject.toml:%d: cannot read %r" % (number, raw))
        value = match.group(2)
        if value.startswith("[") and value.count("[") > value.count("]"):
            pending, start = line, number
            continue
        table[match.group(1).strip('"')] = _toml_value(value, number)
    if pending is not None:
        raise ValueError("pyproject.toml:%d: an array that does not end" % start)
    return document


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        project = read_toml(f.read())["project"]
    unknown = sorted(set(project) - _SUPPORTED)
    if unknown:
        raise ValueError("pyproject.toml: this backend does not write %s into the metadata"
                         % ", ".join(unknown))
    if project.get("dependencies"):
        # None so far; Requires-Dist lines would go here.
        raise ValueError("pyproject.toml: dependencies are not written by this backend")
    return project


def metadata_text(project):
    """The core metadata (METADATA and PKG-INFO) of the [project] table."""
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"]]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    for author in project.get("authors", []):
        if "email" in author:
            lines.append("Author-email: %s <%s>" % (author.get("name", ""), author["email"]))
        else:
            lines.append("Author: " + author["name"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines += ["Project-URL: %s, %s" % item for item in project.get("urls", {}).items()]
    readme = project.get("readme")
    if readme is None:
        return "\n".join(lines) + "\n"
    if not isinstance(readme, str) or not readme.endswith(".md"):
        raise ValueError("pyproject.toml: readme is the name of a Markdown file here")
    lines.append("Description-Content-Type: text/markdown; charset=UTF-8")
    # The description is the message body, after a blank line.
    return "\n".join(lines) + "\n\n" + _read(os.path.join(ROOT, readme)).decode("utf-8")


def _dist_info(project):
    return "%s-%s.dist-info" % (project["name"].replace("-", "_"), project["version"])


def _wheel_name(project, tag=TAG):
    return "%s-%s-%s.whl" % (project["name"].replace("-", "_"), project["version"], tag)


def glibc_needed(data):
    """The highest glibc symbol version that a Linux library's bytes name
    (its version needs, GLIBC_2.34 and the like, are texts of its dynamic
    string table), as (major, minor); None when it names none."""
    versions = [(int(major), int(minor))
                for major, minor in re.findall(rb"GLIBC_([0-9]+)\.([0-9]+)(?![0-9.])", data)]
    return max(versions) if versions else None


def platform_tag(library=None):
    """The wheel tag for a package with a native library and no extension
    module: any Python 3, no ABI, this platform. On Linux it is the
    manylinux tag of the glibc that the library needs (the highest version
    of its glibc symbols), so that pip installs it wherever that glibc is
    and nowhere older."""
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    if platform.startswith("linux_") and library is not None:
        needed = glibc_needed(_read(library))
        if needed is not None:
            return "py3-none-manylinux_%d_%d_%s" % (needed[0], needed[1], platform[len("linux_"):])
    return "py3-none-" + platform


def library_setting(config_settings):
    """The library's file for a platform wheel, or None for the pure one. A
    relative path is taken from the folder of the command that asked for
    the wheel ($PWD, as pip runs the backend in the package's folder), or
    from the package's folder when it is not there."""
    path = (config_settings or {}).get("library") or os.environ.get(LIBRARY_VARIABLE)
    if not path:
        return None
    tried = [path]
    if not os.path.isabs(path):
        caller = os.environ.get("PWD")
        tried = ([os.path.join(caller, path)] if caller else []) + [os.path.abspath(path)]
    for place in tried:
        if os.path.isfile(place):
            return place
    raise ValueError("the library for the platform wheel, %s, is no file (tried %s)"
                     % (path, ", ".join(tried)))


def library_member(path):
    """The library's place in the wheel: in the package's folder, under the
    name the package loads first (the soname, or the DLL's name)."""
    name = "VarnholtDll.dll" if path.lower().endswith(".dll") else "libvarnholt.so.0"
    return "%s/%s" % (PACKAGE, name)


def _package_files():
    """(path in the archive, path on disk) of the package's files, sorted;
    no byte code and no native library."""
    files = []
    top = os.path.join(ROOT, PACKAGE)
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            # A library left in the folder goes only where it is asked for.
            if name.endswith((".pyc", ".pyo", ".dll")) or ".so" in name:
                continue
            path = os.path.join(folder, name)
            files.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(wheel_directory, members, tag=TAG, executables=()):
    """Writes the wheel of (name, bytes) members plus its dist-info; returns
    the wheel's file name. executables: members installed executable."""
    project = _project()
    info = _dist_info(project)
    members = list(members) + [
        (info + "/METADATA", metadata_text(project).encode()),
        (info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: varnholt_build\n"
                           "Root-Is-Purelib: %s\nTag: %s\n"
                           % ("true" if tag == TAG else "false", tag)).encode()),
    ]
    record = "".join(_record_line(n, d) + "\n" for n, d in members) + info + "/RECORD,,\n"
    members.append((info + "/RECORD", record.encode()))
    name = _wheel_name(project, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in members:
            entry = zipfile.ZipInfo(member, STAMP)
            entry.external_attr = (0o755 if member in executables else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# --- the hooks ----------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata_text(project))
    return os.path.basename(info)


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    members = [(n, _read(p)) for n, p in _package_files()]
    library = library_setting(config_settings)
    if library is None:
        return _write_wheel(wheel_directory, members)
    member = library_member(library)
    members = [m for m in members if m[0] != member] + [(member, _read(library))]
    return _write_wheel(wheel_directory, members, platform_tag(library), executables=(member,))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry for this source folder: the package is imported from here.
    return _write_wheel(wheel_directory, [("_varnholt_editable.pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (project["name"].replace("-", "_"), project["version"])
    name = base + ".tar.gz"
    sources = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml"))] + _package_files()
    if project.get("readme"):
        sources.append((project["readme"], os.path.join(ROOT, project["readme"])))
    backend = os.path.join(ROOT, "build_backend", "varnholt_build.py")
    sources.append(("build_backend/varnholt_build.py", backend))
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(member, data):
            entry = tarfile.TarInfo("%s/%s" % (base, member))
            entry.size = len(data)
            entry.mode = 0o644
            entry.mtime = 315532800  # 1980-01-01, as in the wheel
            tar.addfile(entry, io.BytesIO(data))
        for member, path in sources:
            add(member, _read(path))
        add("PKG-INFO", metadata_text(project).encode())
    return name
