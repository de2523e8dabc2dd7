"""One `tarvex serve` process and the JSON-RPC wire to it."""

from __future__ import annotations

import collections
import json
import math
import os
import select
import shutil
import subprocess
import time
from typing import IO, TYPE_CHECKING, Any, Mapping, Optional, Union

from ._errors import AutomationError, ProtocolError

if TYPE_CHECKING:
    from ._mailer import Mailer

# One encoder and one decoder for every message: json.dumps with options makes a new encoder
# at each call.
_encode = json.JSONEncoder(separators=(",", ":")).encode
_decode = json.JSONDecoder().decode


def find_program() -> str:
    """The tarvex program: $TARVEX_PROGRAM when set, else `tarvex` on PATH."""
    program = os.environ.get("TARVEX_PROGRAM") or shutil.which("tarvex")
    if not program:
        raise FileNotFoundError(
            "no tarvex program: install it on PATH, set TARVEX_PROGRAM, or pass program=")
    return program


class Server:
    """One `tarvex serve` process. All its objects share one engine, and so every setting.

    program is the tarvex program (default: find_program()), args more options of `serve`.
    timeout bounds the wait for each answer, in seconds. Closing it (or leaving the with
    block) ends its input; the server then lets a send under way finish (bounded by its
    time-outs), writes its events, releases every object and exits.
    """

    def __init__(self, program: Optional[str] = None, *args: str,
                 env: Optional[Mapping[str, str]] = None,
                 stderr: Union[None, int, IO[Any]] = None, timeout: float = 30) -> None:
        self.timeout = timeout
        self._proc = subprocess.Popen(
            [program or find_program(), "serve", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=env,
            bufsize=0,
        )
        self._output = self._proc.stdout.fileno()  # type: ignore[union-attr]
        self._ready = select.poll()
        self._ready.register(self._output, select.POLLIN)
        # Bytes read that do not yet end a line, and whole lines read but not yet taken.
        self._pending = b""
        self._lines: collections.deque[bytes] = collections.deque()
        self._responses: dict[Any, dict[str, Any]] = {}
        self._next_id = 0
        self._objects: dict[int, Mailer] = {}
        self._typelib: Optional[dict[str, Any]] = None
        self.returncode: Optional[int] = None

    # -- the wire ---------------------------------------------------------------------------

    @property
    def pid(self) -> int:
        """The process id of the server program."""
        return self._proc.pid

    def write_line(self, line: Union[bytes, str]) -> None:
        """Writes one line to the server as it is (the newline is added): for a message the
        methods here do not make."""
        if isinstance(line, str):
            line = line.encode()
        try:
            self._proc.stdin.write(line + b"\n")  # type: ignore[union-attr]
        except (BrokenPipeError, ValueError):
            raise ProtocolError(-1, "tarvex serve is not running") from None

    def _write(self, message: Mapping[str, Any]) -> None:
        self.write_line(_encode(message))

    def read_message(self, timeout: Optional[float] = None) -> Optional[dict[str, Any]]:
        """The next message the server writes, as it is, without dispatching it; None when
        none arrives within timeout seconds (None: wait as long as it takes)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        return self._read_message(deadline)

    def _read_message(self, deadline: Optional[float]) -> Optional[dict[str, Any]]:
        while not self._lines:
            remaining = None if deadline is None else max(deadline - time.monotonic(), 0)
            # Looked at once more even when the time is up, so a zero timeout still reads
            # what has arrived.
            wait_ms = None if remaining is None else math.ceil(remaining * 1000)
            if not self._ready.poll(wait_ms):
                if remaining is not None and remaining <= 0:
                    return None
                continue
            chunk = os.read(self._output, 65536)
            if not chunk:
                raise ProtocolError(-1, "tarvex serve closed its output")
            # Every whole line of what has come is split off at once; a partial one waits.
            *lines, self._pending = (self._pending + chunk).split(b"\n")
            self._lines.extend(lines)
        message: dict[str, Any] = _decode(self._lines.popleft().decode("utf-8", "surrogatepass"))
        return message

    def _handle(self, message: dict[str, Any]) -> None:
        if message.get("method") == "event":
            params = message["params"]
            target = self._objects.get(params["object"])
            if target is not None:
                target._dispatch(params["name"], params["args"], params)
        elif "id" in message:
            self._responses[message["id"]] = message

    def pump(self, timeout: Optional[float] = 0) -> bool:
        """Reads and dispatches what the server has written, for up to timeout seconds
        (None: until something arrives). True when something arrived."""
        deadline = None if timeout is None else time.monotonic() + timeout
        message = self._read_message(deadline)
        if message is None:
            return False
        self._handle(message)
        return True

    def notify(self, method: str, params: Optional[Mapping[str, Any]] = None) -> None:
        """Sends a notification: a request the server serves without answering."""
        message: dict[str, Any] = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self._write(message)

    def request(self, method: str, params: Optional[Mapping[str, Any]] = None) -> Any:
        """Sends one request and returns its result; events that arrive meanwhile reach
        their callbacks first. Raises AutomationError for the component's errors and
        ProtocolError for the wire's."""
        self._next_id += 1
        request_id = self._next_id
        message: dict[str, Any] = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self._write(message)
        deadline = time.monotonic() + self.timeout
        # A callback may make requests of its own; responses are kept until claimed.
        while request_id not in self._responses:
            incoming = self._read_message(deadline)
            if incoming is None:
                raise ProtocolError(-1, f"no answer to {method} within {self.timeout} s")
            self._handle(incoming)
        response = self._responses.pop(request_id)
        if "error" in response:
            error = response["error"]
            if error["code"] > 0:
                raise AutomationError(error["code"], error["message"])
            raise ProtocolError(error["code"], error["message"])
        return response["result"]

    # -- objects ----------------------------------------------------------------------------

    def typelib(self) -> dict[str, Any]:
        """The type library as the server describes it (cached)."""
        if self._typelib is None:
            self._typelib = self.request("typelib", {})
        return self._typelib

    def create(self, progid: str = "Tarvex.Mailer") -> Mailer:
        """A new object; AutomationError 600 when the component refuses creation."""
        from ._mailer import Mailer

        handle = self.request("create", {"progid": progid})["object"]
        mailer = Mailer(self, handle)
        self._objects[handle] = mailer
        return mailer

    def _forget(self, handle: int) -> None:
        self._objects.pop(handle, None)

    def close(self) -> Optional[int]:
        """Ends the server: sends under way finish and their events reach their callbacks,
        then every object is released. Returns the server's exit status."""
        if self.returncode is None:
            try:
                self._proc.stdin.close()  # type: ignore[union-attr]
            except BrokenPipeError:
                pass
            deadline = time.monotonic() + self.timeout
            try:
                while (message := self._read_message(deadline)) is not None:
                    self._handle(message)
            except ProtocolError:
                pass  # the server closed its output: all is read
            try:
                self.returncode = self._proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self.returncode = self._proc.wait()
            self._proc.stdout.close()  # type: ignore[union-attr]
            self._objects.clear()
        return self.returncode

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
