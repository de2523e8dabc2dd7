"""Drive a tarvex `Mailer` from Python as if it were a Python object.

The module starts `tarvex serve` and talks JSON-RPC to it over its pipes (standard library
only). Properties are attributes, methods are methods, events are callbacks:

    import tarvex

    with tarvex.Server() as server:
        mailer = server.create()
        mailer.Server = "127.0.0.1"
        mailer.Port = 2525
        mailer.FromEmail = "me@example.org"
        mailer.ToEmail = "you@example.org"
        mailer.Subject = "Hello"
        mailer.OnTalk = lambda text: print(text, end="")
        mailer.Verbose = True
        mailer.PrepareEmail("Hello from Python", "")
        mailer.Send()
        success, error = mailer.wait_for_finish(timeout=60)

Callbacks run on the calling thread, inside whichever call is reading from the server when
the event arrives (a `Send` that fails at once raises OnFinish before it returns), or inside
`wait_for_finish` / `Server.pump`. Member names are matched without regard to case, as
automation matches them. Automation errors raise `AutomationError` with the number and
description the component gives.
"""

import json
import os
import selectors
import shutil
import subprocess
import time

__all__ = ["Server", "Mailer", "AutomationError", "ProtocolError", "Ref", "typed", "EMPTY"]


class AutomationError(Exception):
    """An error of the component: `number` (e.g. 438, 600) and `description`."""

    def __init__(self, number, description):
        super().__init__(f"{description} (error {number})")
        self.number = number
        self.description = description


class ProtocolError(Exception):
    """The server refused a request (a JSON-RPC error code below zero) or stopped talking."""

    def __init__(self, code, message):
        super().__init__(f"{message} ({code})")
        self.code = code
        self.message = message


class _Empty:
    """The Empty variant (no value), as a result may carry it."""

    def __repr__(self):
        return "tarvex.EMPTY"

    def __bool__(self):
        return False


EMPTY = _Empty()


def typed(vt, value=None):
    """A value of an exact variant type: vt one of empty, null, bool, ui1, i2, i4, r4, r8,
    bstr."""
    if vt == "empty":
        return {"vt": "empty"}
    return {"vt": vt, "value": value}


class Ref:
    """An in-out argument: pass it to a method and read `value` afterwards."""

    def __init__(self, value=""):
        self.value = value

    def __repr__(self):
        return f"tarvex.Ref({self.value!r})"


def _to_wire(value):
    if isinstance(value, Ref):
        value = value.value
    if value is EMPTY:
        return {"vt": "empty"}
    return value


def _from_wire(value):
    if isinstance(value, dict) and value.get("vt") == "empty":
        return EMPTY
    return value


def _find_program():
    program = os.environ.get("TARVEX_PROGRAM") or shutil.which("tarvex")
    if not program:
        raise FileNotFoundError("no tarvex program: pass program= or set TARVEX_PROGRAM")
    return program


class Server:
    """One `tarvex serve` process. All its objects share one engine, and so every setting.

    Closing it (or leaving the with block) ends its input; the server then releases every
    object and exits.
    """

    def __init__(self, program=None, *args, env=None, stderr=None, timeout=30):
        self.timeout = timeout
        self._proc = subprocess.Popen(
            [program or _find_program(), "serve", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=env,
            bufsize=0,
        )
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._proc.stdout, selectors.EVENT_READ)
        self._pending = b""
        self._responses = {}
        self._next_id = 0
        self._objects = {}
        self._typelib = None
        self.returncode = None

    # -- the wire ---------------------------------------------------------------------------

    def _write(self, message):
        line = json.dumps(message, separators=(",", ":")).encode() + b"\n"
        try:
            self._proc.stdin.write(line)
        except (BrokenPipeError, ValueError):
            raise ProtocolError(-1, "tarvex serve is not running") from None

    def _read_message(self, deadline):
        """The next message, or None when the deadline passed first."""
        while b"\n" not in self._pending:
            remaining = None if deadline is None else max(deadline - time.monotonic(), 0)
            # Looked at once more even when the time is up, so a zero timeout still reads
            # what has arrived.
            if not self._selector.select(remaining):
                if remaining is not None and remaining <= 0:
                    return None
                continue
            chunk = os.read(self._proc.stdout.fileno(), 65536)
            if not chunk:
                raise ProtocolError(-1, "tarvex serve closed its output")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return json.loads(line)

    def _handle(self, message):
        if message.get("method") == "event":
            params = message["params"]
            target = self._objects.get(params["object"])
            if target is not None:
                target._dispatch(params["name"], [_from_wire(a) for a in params["args"]])
        elif "id" in message:
            self._responses[message["id"]] = message

    def pump(self, timeout=0):
        """Reads and dispatches what the server has written, for up to timeout seconds
        (None: until something arrives). True when something arrived."""
        deadline = None if timeout is None else time.monotonic() + timeout
        message = self._read_message(deadline)
        if message is None:
            return False
        self._handle(message)
        return True

    def request(self, method, params=None):
        """Sends one request and returns its result; events that arrive meanwhile reach
        their callbacks first."""
        self._next_id += 1
        request_id = self._next_id
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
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

    def typelib(self):
        """The type library as the server describes it (cached)."""
        if self._typelib is None:
            self._typelib = self.request("typelib", {})
        return self._typelib

    def create(self, progid="Tarvex.Mailer"):
        """A new object; AutomationError 600 when the component refuses creation."""
        handle = self.request("create", {"progid": progid})["object"]
        mailer = Mailer(self, handle)
        self._objects[handle] = mailer
        return mailer

    def _forget(self, handle):
        self._objects.pop(handle, None)

    def close(self):
        """Ends the server: every object is released. Returns its exit status."""
        if self.returncode is None:
            try:
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.returncode = self._proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self.returncode = self._proc.wait()
            self._selector.close()
            self._proc.stdout.close()
            self._objects.clear()
        return self.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Mailer:
    """A `Mailer` of a server: set properties as attributes, call methods, assign callables
    to OnFinish and OnTalk."""

    def __init__(self, server, handle):
        members = {}
        for member in server.typelib()["class"]["interface"]["members"]:
            members.setdefault(member["name"].lower(), {})[member["kind"]] = member
        events = {e["name"].lower(): e["name"]
                  for e in server.typelib()["class"]["events"]["members"]}
        set_ = object.__setattr__
        set_(self, "_server", server)
        set_(self, "_handle", handle)
        set_(self, "_members", members)
        set_(self, "_events", events)
        set_(self, "_callbacks", {})
        set_(self, "_finish", None)
        set_(self, "_released", False)

    @property
    def handle(self):
        return self._handle

    def _member(self, name):
        found = self._members.get(name.lower())
        if found is None:
            raise AttributeError(f"Mailer has no member {name!r}")
        return found

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        kinds = self._member(name)
        if "method" in kinds:
            member = kinds["method"]
            return lambda *args: self._call(member["name"], args)
        if "propget" not in kinds:
            raise AttributeError(f"{name} is write-only")
        return _from_wire(self._server.request(
            "get", {"object": self._handle, "member": name}))

    def __setattr__(self, name, value):
        if name.lower() in self._events:
            self.on(name, value)
            return
        self._member(name)
        self._server.request("put", {"object": self._handle, "member": name,
                                     "value": _to_wire(value)})

    def _call(self, name, args):
        if name.lower() == "send":
            object.__setattr__(self, "_finish", None)
        result = self._server.request("call", {"object": self._handle, "member": name,
                                               "args": [_to_wire(a) for a in args]})
        for given, after in zip(args, result["args"]):
            if isinstance(given, Ref):
                given.value = _from_wire(after)
        return _from_wire(result["value"])

    def on(self, event, callback):
        """Calls callback(*args) for every event of that name (OnFinish: success, error;
        OnTalk: text); None disconnects it."""
        name = self._events.get(event.lower())
        if name is None:
            raise AttributeError(f"Mailer has no event {event!r}")
        if callback is None:
            self._callbacks.pop(name, None)
        else:
            self._callbacks[name] = callback

    def _dispatch(self, name, args):
        if name == "OnFinish":
            object.__setattr__(self, "_finish", (bool(args[0]), args[1]))
        callback = self._callbacks.get(name)
        if callback is not None:
            callback(*args)

    def wait_for_finish(self, timeout=None):
        """Waits for the OnFinish of the last Send; returns (success, error text).

        Raises TimeoutError when none arrives in time (None: the server's own timeout)."""
        timeout = self._server.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while self._finish is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._server.pump(remaining):
                if self._finish is None:
                    raise TimeoutError(f"no OnFinish within {timeout} s")
        return self._finish

    def release(self):
        """Terminates the object (the engine closes down with the process's last object)."""
        if not self._released:
            object.__setattr__(self, "_released", True)
            self._server._forget(self._handle)
            if self._server.returncode is None:
                self._server.request("release", {"object": self._handle})

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def __repr__(self):
        return f"<tarvex.Mailer {self._handle}>"
