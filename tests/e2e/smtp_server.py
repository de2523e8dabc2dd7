"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the command-line and client tests, and for
scripts/demo.sh.

It offers AUTH PLAIN and LOGIN over plain TCP, accepts the accounts it is given, records every
logon and every message, and can save each message to a file.

As a program (run it under /usr/bin/python3, which has aiosmtpd):
    smtp_server.py --save-dir DIR [--user NAME --password SECRET]
prints "port=N" once it listens, saves each message as DIR/message-N.eml, and stops on SIGTERM
or SIGINT.
"""

import argparse
import email
import email.policy
import logging
import pathlib
import signal
import socket
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

try:
    import pytest
except ImportError:  # the demo runs without pytest
    pytest = None

HOST = "127.0.0.1"


class _QuietDeprecation(logging.Filter):
    """aiosmtpd warns of its own deprecated field on every logon, which says nothing here."""

    def filter(self, record):
        return "login_data is deprecated" not in record.getMessage()


logging.getLogger("mail.log").addFilter(_QuietDeprecation())


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


class Received:
    """One message as the server received it."""

    def __init__(self, mail_from, rcpt_tos, content, path):
        self.mail_from = mail_from
        self.rcpt_tos = list(rcpt_tos)
        self.content = content  # the bytes between DATA and the end-of-data line
        self.path = path  # where it was saved, or None
        self.message = email.message_from_bytes(content, policy=email.policy.compat32)


class SmtpServer:
    """Starts at once; stop() (or leaving the with block) stops it."""

    def __init__(self, accounts=None, save_dir=None):
        self.accounts = dict(accounts or {})
        self.save_dir = pathlib.Path(save_dir) if save_dir else None
        self.messages = []
        self.logons = []  # (mechanism, login, password, accepted)
        self.arrived = threading.Condition()
        self.controller = None
        for attempt in range(5):
            # The port is free when probed; another process may take it before we bind.
            controller = Controller(
                self,
                hostname=HOST,
                port=free_port(),
                authenticator=self._authenticate,
                auth_require_tls=False,
                auth_required=False,
            )
            try:
                controller.start()
            except (OSError, RuntimeError):
                if attempt == 4:
                    raise
                continue
            self.controller = controller
            break
        self.port = self.controller.port

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        accepted = self.accounts.get(login) == password
        with self.arrived:
            self.logons.append((mechanism, login, password, accepted))
        return AuthResult(success=accepted, handled=False)

    async def handle_DATA(self, server, session, envelope):
        with self.arrived:
            path = None
            if self.save_dir:
                self.save_dir.mkdir(parents=True, exist_ok=True)
                path = self.save_dir / f"message-{len(self.messages) + 1}.eml"
                path.write_bytes(envelope.original_content or envelope.content)
            content = envelope.original_content or envelope.content
            self.messages.append(Received(envelope.mail_from, envelope.rcpt_tos, content, path))
            self.arrived.notify_all()
        return "250 2.0.0 Message accepted for delivery"

    def wait_for_messages(self, count=1, timeout=30):
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.messages) >= count, timeout):
                raise AssertionError(f"{len(self.messages)} messages arrived, not {count}")
            return self.messages[:count]

    def stop(self):
        if self.controller is not None:
            self.controller.stop()
            self.controller = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


ACCOUNT = ("me@example.org", "s3cret pass")

if pytest is not None:

    @pytest.fixture
    def smtp_server(tmp_path):
        """A server that accepts the account ACCOUNT and saves messages under tmp_path."""
        server = SmtpServer({ACCOUNT[0]: ACCOUNT[1]}, save_dir=tmp_path / "received")
        yield server
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--save-dir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()
    accounts = {args.user: args.password} if args.user else {}
    server = SmtpServer(accounts, save_dir=args.save_dir)
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.set())
    print(f"port={server.port}", flush=True)
    try:
        while not stopping.wait(0.2):
            pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
