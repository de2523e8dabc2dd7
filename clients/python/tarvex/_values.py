"""Values on their way to and from the server, and the checks made before they go."""

from __future__ import annotations

import os
import stat
import warnings
from typing import Any, Iterable, NamedTuple, Union

# What may stand where a list of files is taken: one "*"-separated text, or paths.
FileList = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]


class _Empty:
    """The Empty variant (no value), as a result may carry it."""

    def __repr__(self) -> str:
        return "tarvex.EMPTY"

    def __bool__(self) -> bool:
        return False


EMPTY = _Empty()


class Typed(NamedTuple):
    """A value of an exact variant type, sent as it is given: the component's own conversions
    apply to it, and none of the client's checks."""

    vt: str
    value: Any = None

    def wire(self) -> dict[str, Any]:
        if self.vt == "empty":
            return {"vt": "empty"}
        return {"vt": self.vt, "value": self.value}


def typed(vt: str, value: Any = None) -> Typed:
    """A value of an exact variant type: vt one of empty, null, bool, ui1, i2, i4, r4, r8,
    bstr."""
    return Typed(vt, value)


class Ref:
    """An in-out argument: pass it to a method and read `value` afterwards."""

    def __init__(self, value: Any = "") -> None:
        self.value = value

    def __repr__(self) -> str:
        return f"tarvex.Ref({self.value!r})"


def to_wire(value: Any) -> Any:
    if isinstance(value, Ref):
        value = value.value
    if value is EMPTY:
        return {"vt": "empty"}
    if isinstance(value, Typed):
        return value.wire()
    return value


def from_wire(value: Any) -> Any:
    if isinstance(value, dict) and value.get("vt") == "empty":
        return EMPTY
    return value


# The settings whose values Python can judge before they go out. Any other setting (and a
# Typed value for any of them) goes as given, and the component's own errors come back.
_TEXTS = {"fromemail", "fromname", "server", "subject", "username", "password",
          "testpathfolder", "fixeddate", "idseed", "trustfile", "accesstoken",
          "charset", "envelopefrom", "textbody", "notify", "returncontent", "envelopeid"}
# Texts of "*"-separated entries.
_LISTS = {"toemail", "toname", "ccemail", "ccname", "bccemail", "replyto"}
_LINES = {"headers"}  # texts of CR LF-separated lines
_FILES = {"attachments"}  # "*"-separated files, checked as PrepareEmail's
_PORTS = {"port"}
_SECONDS = {"timeout"}  # whole seconds from 0 up; 0 leaves every wait its standard limit
# Security: 0 plain TCP, 1 STARTTLS when offered (TLS at once on port 465), 2 STARTTLS
# required, 3 TLS from the first byte.
_SECURITY = {"security": range(0, 4)}


def _join_entries(name: str, entries: Iterable[Any]) -> str:
    texts = []
    for entry in entries:
        if not isinstance(entry, str):
            raise TypeError(f"{name} takes texts, not {type(entry).__name__} {entry!r}")
        if "*" in entry:
            raise ValueError(f"{name}: {entry!r} holds '*', which separates the entries")
        texts.append(entry)
    return "*".join(texts)


def _require_whole_number(name: str, value: Any, what: str) -> None:
    # bool is an int to Python, but True is no port or number of seconds.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} takes {what}, not {type(value).__name__} {value!r}")


def checked_setting(name: str, value: Any) -> Any:
    """The value to send for setting name (matched without case), or TypeError / ValueError
    when the setting cannot take it."""
    key = name.lower()
    if isinstance(value, Typed):
        return value
    if key in _PORTS:
        _require_whole_number(name, value, "a whole number")
        if not 1 <= value <= 65535:
            raise ValueError(f"{name} {value} is not a port: 1 to 65535")
        return value
    if key in _SECONDS:
        _require_whole_number(name, value, "a whole number of seconds")
        if not 0 <= value <= 2**31 - 1:
            raise ValueError(f"{name} {value} is not a number of seconds: 0 to {2**31 - 1}")
        return value
    if key in _SECURITY:
        _require_whole_number(name, value, "a whole number")
        if value not in _SECURITY[key]:
            raise ValueError(f"{name} {value} is not one of 0, 1, 2 and 3")
        return value
    if key == "verifyserver" and not isinstance(value, bool):
        raise TypeError(f"{name} takes True or False, not {type(value).__name__} {value!r}")
    if key in _LISTS and isinstance(value, (list, tuple)):
        return _join_entries(name, value)
    if key in _LINES and isinstance(value, (list, tuple)):
        for line in value:
            if not isinstance(line, str):
                raise TypeError(f"{name} takes texts, not {type(line).__name__} {line!r}")
        return "\r\n".join(value)
    if key in _FILES and isinstance(value, (str, os.PathLike, list, tuple)):
        return checked_files(value, False)
    if key in _TEXTS or key in _LISTS or key in _LINES:
        if not isinstance(value, str):
            raise TypeError(f"{name} takes a text, not {type(value).__name__} {value!r}")
    return value


def _entries(files: FileList) -> list[str]:
    if isinstance(files, (str, os.PathLike)):
        return [os.fspath(files)] if isinstance(files, os.PathLike) else files.split("*")
    return [os.fspath(entry) for entry in files]


def _file_problem(path: str) -> OSError | ValueError | None:
    """Why the component could not read path as a file to send, or None."""
    try:
        mode = os.stat(path).st_mode
    except OSError as failure:
        return failure
    if stat.S_ISDIR(mode):
        return ValueError(f"{path}: a folder, not a file")
    if not stat.S_ISREG(mode):
        # Opening a pipe or a device could block or never end.
        return ValueError(f"{path}: not a regular file")
    try:
        with open(path, "rb"):
            pass
    except OSError as failure:
        return failure
    return None


def checked_files(files: FileList, skip_missing: bool) -> str:
    """The "*"-separated list to send. A missing, unreadable or special file raises
    FileNotFoundError, PermissionError or ValueError, or with skip_missing is left out with a
    warning, as the component itself would leave out a missing one silently and send an
    unreadable one as an empty part."""
    kept = []
    for entry in _entries(files):
        path = entry.strip()
        if not path:
            continue
        if "*" in path:
            raise ValueError(f"{path!r} holds '*', which separates the files")
        problem = _file_problem(path)
        if problem is None:
            kept.append(path)
            continue
        if not skip_missing:
            if isinstance(problem, OSError) and problem.filename is None:
                problem.filename = path
            raise problem
        reason = problem.strerror if isinstance(problem, OSError) else problem
        warnings.warn(f"{path} is left out: {reason}", stacklevel=3)
    return "*".join(kept)


__all__ = ["EMPTY", "FileList", "Ref", "Typed", "typed", "to_wire", "from_wire",
           "checked_setting", "checked_files"]
