"""A build backend (PEP 517, PEP 660) for the tarvex client, from the standard library only:
it writes the pure-Python wheel, the editable wheel and the source archive itself, so that
installing needs no build tools from a package index."""

import base64
import hashlib
import io
import os
import pathlib
import tarfile
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = "tarvex"
TAG = "py3-none-any"


def _project():
    with open(ROOT / "pyproject.toml", "rb") as source:
        return tomllib.load(source)["project"]


def _metadata():
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    readme = ROOT / project["readme"]
    if readme.is_file():
        lines += ["Description-Content-Type: text/markdown", "", readme.read_text("utf-8")]
    return "\n".join(lines) + "\n"


def _dist_name():
    project = _project()
    return f"{project['name']}-{project['version']}"


def _package_files():
    return sorted(p for p in (ROOT / PACKAGE).rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files):
    """files: (name in the wheel, bytes). Adds the dist-info and returns the wheel's name."""
    dist_info = f"{_dist_name()}.dist-info"
    files = list(files) + [
        (f"{dist_info}/METADATA", _metadata().encode()),
        (f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: tarvex_build\n"
                                f"Root-Is-Purelib: true\nTag: {TAG}\n").encode()),
    ]
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    wheel_name = f"{_dist_name()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(p.relative_to(ROOT).as_posix(), p.read_bytes())
                                          for p in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts this folder on sys.path, so edits here take effect at once.
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", f"{ROOT}\n".encode())])


def build_sdist(sdist_directory, config_settings=None):
    name = f"{_dist_name()}.tar.gz"
    members = [ROOT / "pyproject.toml", ROOT / "README.md", *_package_files(),
               *sorted((ROOT / "build_backend").glob("*.py"))]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as archive:
        for path in members:
            if path.is_file():
                archive.add(path, f"{_dist_name()}/{path.relative_to(ROOT).as_posix()}")
        info = tarfile.TarInfo(f"{_dist_name()}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return name
