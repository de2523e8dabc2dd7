"""A Mailer of a server, as a Python object."""

from __future__ import annotations

import os
import time
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence

from ._errors import AccountError, AutomationError, ProtocolError, SendError
from ._values import FileList, Ref, checked_files, checked_setting, from_wire, to_wire

if TYPE_CHECKING:
    from ._server import Server

# The error the component gives for a member it does not have.
_NO_SUCH_MEMBER = 438
# The server's answer to an account file it cannot use.
_ACCOUNT_REFUSED = -32001


class Mailer:
    """A `Mailer` of a server: set properties as attributes, call methods, assign callables
    to OnFinish, OnTalk and OnRecipient.

    Member names match without regard to case, as automation matches them. A value Python
    can tell a setting cannot take is refused before it goes out (TypeError, ValueError: a
    port that is not a whole number from 1 to 65535, a text setting given something else); a
    list or tuple for a "*"-list (ToEmail, ToName, CcEmail, CcName, BccEmail, ReplyTo) is
    joined with "*", one for Headers with CR LF; Attachments takes a "*"-separated text or a
    list of paths, each checked as PrepareEmail's files are.
    """

    _server: Server
    _handle: int
    _members: dict[str, dict[str, dict[str, Any]]]
    _events: dict[str, str]
    _callbacks: dict[str, Callable[..., Any]]
    _finish: Optional[tuple[bool, str]]
    _outcome: dict[str, Any]
    _released: bool

    def __init__(self, server: Server, handle: int) -> None:
        members: dict[str, dict[str, dict[str, Any]]] = {}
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
        set_(self, "_outcome", {})
        set_(self, "_released", False)

    def from_account(self, name: Optional[str] = None,
                     config: Optional[str] = None) -> Mailer:
        """Applies an account of the account file as `tarvex send` reads it, and returns the
        mailer. `config` is the file (default $XDG_CONFIG_HOME/tarvex/config, else
        ~/.config/tarvex/config), `name` the account (default: the one named "default" when
        there is one, else the [defaults] section). The server reads the file, with the same
        checks as the command line (it must be the user's or root's and private when it names
        a password source), puts server, port, from, from-name, user, tls (as Security),
        trust-file, charset and timeout on the object, and the password of password-file or
        password-command as Password, which never crosses the pipe. logfile, syslog and
        allow-plain-auth are the command line's alone. Set members afterwards to override.
        Raises AccountError naming the file (and the line) when the account cannot be used."""
        params: dict[str, Any] = {"object": self._handle}
        if name is not None:
            params["name"] = name
        if config is not None:
            params["config"] = os.fspath(config)
        try:
            self._server.request("account", params)
        except ProtocolError as refused:
            if refused.code == _ACCOUNT_REFUSED:
                raise AccountError(refused.message) from None
            raise
        return self

    @property
    def handle(self) -> int:
        """The server's handle of this object."""
        return self._handle

    def _member(self, name: str) -> dict[str, dict[str, Any]]:
        found = self._members.get(name.lower())
        if found is None:
            raise AttributeError(f"Mailer has no member {name!r}")
        return found

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        # The methods with more to them than the call, under any spelling.
        own = {"prepareemail": self.PrepareEmail}.get(name.lower())
        if own is not None:
            return own
        kinds = self._member(name)
        if "method" in kinds:
            member = kinds["method"]
            return lambda *args: self._call(member["name"], args)
        if "propget" not in kinds:
            raise AttributeError(f"{name} is write-only")
        return from_wire(self._server.request("get", {"object": self._handle, "member": name}))

    def __setattr__(self, name: str, value: Any) -> None:
        if name.lower() in self._events:
            self.on(name, value)
            return
        self._member(name)
        self._server.request("put", {"object": self._handle, "member": name,
                                     "value": to_wire(checked_setting(name, value))})

    def _call(self, name: str, args: Sequence[Any]) -> Any:
        if name.lower() in ("send", "sendmessage"):
            object.__setattr__(self, "_finish", None)
        result = self._server.request("call", {"object": self._handle, "member": name,
                                               "args": [to_wire(a) for a in args]})
        for given, after in zip(args, result["args"]):
            if isinstance(given, Ref):
                given.value = from_wire(after)
        return from_wire(result["value"])

    def PrepareEmail(self, body: Any, files: FileList | Ref = "", *,
                     skip_missing: bool = False) -> None:
        """Prepares the body and the files (a "*"-separated text, or a list of paths) for
        every later send.

        Each listed file is checked first, as the command line checks them: a missing one
        raises FileNotFoundError, an unreadable one PermissionError, a folder or a device
        ValueError, and nothing goes out. With skip_missing=True such a file is left out
        with a warning. Relative paths are taken from the current folder."""
        listed = files.value if isinstance(files, Ref) else files
        checked = checked_files(listed, skip_missing)
        if isinstance(files, Ref):
            files.value = checked
            self._call("PrepareEmail", [body, files])
        else:
            self._call("PrepareEmail", [body, checked])

    def on(self, event: str, callback: Optional[Callable[..., Any]]) -> None:
        """Calls callback(*args) for every event of that name (OnFinish: success, error;
        OnTalk: text; OnRecipient: address, code, text, once for each recipient's reply);
        None disconnects it."""
        name = self._events.get(event.lower())
        if name is None:
            raise AttributeError(f"Mailer has no event {event!r}")
        if callback is None:
            self._callbacks.pop(name, None)
        else:
            self._callbacks[name] = callback

    def _dispatch(self, name: str, wire_args: Sequence[Any],
                  fields: Optional[dict[str, Any]] = None) -> None:
        args = [from_wire(a) for a in wire_args]
        if name == "OnFinish":
            object.__setattr__(self, "_finish", (bool(args[0]), args[1]))
            # The kind of outcome and its exit-status equivalent, where the server tells them.
            fields = fields or {}
            object.__setattr__(self, "_outcome", {key: fields[key] for key in
                                                  ("kind", "disposition", "exit_status")
                                                  if key in fields})
        callback = self._callbacks.get(name)
        if callback is not None:
            callback(*args)

    def wait_for_finish(self, timeout: Optional[float] = None) -> tuple[bool, str]:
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

    def last_reply(self) -> str:
        """The whole last reply the server sent in the latest send (LastReply), or "" from a
        component that does not report it."""
        try:
            reply = self._server.request("get", {"object": self._handle,
                                                 "member": "LastReply"})
        except AutomationError as error:
            if error.number != _NO_SUCH_MEMBER:
                raise
            return ""
        return reply if isinstance(reply, str) else ""

    def send_and_wait(self, timeout: Optional[float] = None) -> None:
        """Sends and waits for the outcome: returns when the server took the message, raises
        SendError (with the error text and the server's last reply) when the send failed,
        and TimeoutError when no outcome came within timeout seconds (None: the server's own
        timeout). The events reach their callbacks as with Send."""
        self._call("Send", [])
        success, text = self.wait_for_finish(timeout)
        if not success:
            raise SendError(text, self.last_reply(), **self._outcome)

    def send_message_and_wait(self, message: str, timeout: Optional[float] = None) -> None:
        """SendMessage and waits for its outcome, as send_and_wait does: message is a whole
        RFC 5322 message (header lines, a blank line, the body), sent as it stands to the
        recipients of ToEmail; what PrepareEmail prepared stays for the next Send."""
        self._call("SendMessage", [message])
        success, text = self.wait_for_finish(timeout)
        if not success:
            raise SendError(text, self.last_reply())

    def release(self) -> None:
        """Terminates the object (the engine closes down with the process's last object)."""
        if not self._released:
            object.__setattr__(self, "_released", True)
            self._server._forget(self._handle)
            if self._server.returncode is None:
                self._server.request("release", {"object": self._handle})

    def __enter__(self) -> Mailer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def __repr__(self) -> str:
        return f"<tarvex.Mailer {self._handle}>"
