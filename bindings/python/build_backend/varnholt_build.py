"""The package's build backend (PEP 517, with PEP 660's editable wheel).

It needs nothing beyond Python's standard library, so that `pip install
./python` works on a machine without a network: pip's isolated build
environment then has nothing to fetch. It reads the PEP 621 metadata of
pyproject.toml (the fields this project uses; any other is refused, not
dropped) and packs the package folder into a pure-Python wheel.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11: pyproject.toml requires tomli there
    import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "varnholt"
TAG = "py3-none-any"
# Reproducible archives: one fixed time for every member (zip's epoch).
STAMP = (1980, 1, 1, 0, 0, 0)

_SUPPORTED = {"name", "version", "description", "requires-python", "dependencies",
              "keywords", "classifiers", "urls", "authors"}


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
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
    return "\n".join(lines) + "\n"


def _dist_info(project):
    return "%s-%s.dist-info" % (project["name"].replace("-", "_"), project["version"])


def _wheel_name(project):
    return "%s-%s-%s.whl" % (project["name"].replace("-", "_"), project["version"], TAG)


def _package_files():
    """(path in the archive, path on disk) of the package's files, sorted;
    no byte code."""
    files = []
    top = os.path.join(ROOT, PACKAGE)
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            files.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(wheel_directory, members):
    """Writes the wheel of (name, bytes) members plus its dist-info; returns
    the wheel's file name."""
    project = _project()
    info = _dist_info(project)
    members = list(members) + [
        (info + "/METADATA", metadata_text(project).encode()),
        (info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: varnholt_build\n"
                           "Root-Is-Purelib: true\nTag: %s\n" % TAG).encode()),
    ]
    record = "".join(_record_line(n, d) + "\n" for n, d in members) + info + "/RECORD,,\n"
    members.append((info + "/RECORD", record.encode()))
    name = _wheel_name(project)
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in members:
            entry = zipfile.ZipInfo(member, STAMP)
            entry.external_attr = 0o644 << 16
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
    return _write_wheel(wheel_directory, [(n, _read(p)) for n, p in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry for this source folder: the package is imported from here.
    return _write_wheel(wheel_directory, [("_varnholt_editable.pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (project["name"].replace("-", "_"), project["version"])
    name = base + ".tar.gz"
    sources = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml"))] + _package_files()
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
