"""Drive a tarvex `Mailer` from Python as if it were a Python object.

The package starts `tarvex serve` ($TARVEX_PROGRAM, else `tarvex` on PATH) and talks JSON-RPC
to it over its pipes (standard library only). Properties are attributes, methods are methods,
events are callbacks:

    import tarvex

    with tarvex.Server() as server:
        mailer = server.create()
        mailer.Server = "127.0.0.1"
        mailer.Port = 2525
        mailer.FromEmail = "me@example.org"
        mailer.ToEmail = ["you@example.org", "them@example.org"]
        mailer.Subject = "Hello"
        mailer.PrepareEmail("Hello from Python", ["report.pdf"])
        try:
            mailer.send_and_wait(timeout=60)
        except tarvex.SendError as failure:
            print(failure.text, failure.last_reply)

Callbacks (`mailer.OnTalk = print`, `mailer.OnFinish = ...`, `mailer.OnRecipient = lambda
address, code, text: ...`) run on the calling thread, inside
whichever call is reading from the server when the event arrives (a `Send` that fails at once
raises OnFinish before it returns), or inside `wait_for_finish`, `send_and_wait` or
`Server.pump`. Member names are matched without regard to case, as automation matches them.
Automation errors raise `AutomationError` with the number and description the component gives;
values Python can tell a setting cannot take raise TypeError or ValueError before they go out.

TLS and token sign-in are settings like the others: `mailer.Security = 2` (0 plain TCP, 1
STARTTLS when offered and TLS at once on port 465, the default; 2 STARTTLS required; 3 TLS from
the first byte), `mailer.VerifyServer = False` to accept any certificate, `mailer.TrustFile =
"authority.pem"` for a private authority, and `mailer.AccessToken = token` to sign in with an
OAuth 2.0 token (write-only, like Password).

`mailer.from_account()` (or `from_account("work", config="/path/to/config")`) takes the settings of
an account of the command line's account file, read by the server with the command line's own
reader and checks; `AccountError` says why one cannot be used.
"""

from ._errors import AccountError, AutomationError, ProtocolError, SendError
from ._mailer import Mailer
from ._server import Server, find_program
from ._values import EMPTY, Ref, Typed, typed

__all__ = ["Server", "Mailer", "AccountError", "AutomationError", "ProtocolError", "SendError",
           "Ref", "Typed", "typed", "EMPTY", "find_program"]
