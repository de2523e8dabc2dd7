"""The failures the client raises."""

from __future__ import annotations

from typing import Optional


class AutomationError(Exception):
    """An error of the component: `number` (e.g. 438, 600) and `description`."""

    def __init__(self, number: int, description: str) -> None:
        super().__init__(f"{description} (error {number})")
        self.number = number
        self.description = description


class ProtocolError(Exception):
    """The server refused a request (a JSON-RPC error code below zero) or stopped talking."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(f"{message} ({code})")
        self.code = code
        self.message = message


class AccountError(Exception):
    """An account file that cannot be used (missing, loose, malformed, no such account, a
    password-command that failed) or a value of it the component refuses; `text` says which,
    naming the file and, for a parse error, the line."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text


class SendError(Exception):
    """A send that ended in failure: `text` is OnFinish's error text, `last_reply` the whole
    last reply the server sent (all its lines, CR LF kept; empty when there was none, or when
    the component does not report it). `kind` names the kind of failure ("refused",
    "connect_failed", "timed_out", "unverified", ...), `disposition` what can be done about it
    ("temporary", "permanent", "configuration" or "usage") and `exit_status` the status
    `tarvex send` would exit with (75 for a temporary failure, 77 for a refused sign-in, ...);
    each is None from a server that does not report it. Decide by these, not by the text."""

    def __init__(self, text: str, last_reply: str = "", kind: Optional[str] = None,
                 disposition: Optional[str] = None,
                 exit_status: Optional[int] = None) -> None:
        reply = last_reply.strip()
        super().__init__(f"{text.strip()} (the server said: {reply})" if reply else text.strip())
        self.text = text
        self.last_reply = last_reply
        self.kind = kind
        self.disposition = disposition
        self.exit_status = exit_status
