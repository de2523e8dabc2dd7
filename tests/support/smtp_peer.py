"""The SMTP peers every kind of test and the demo talk to, on 127.0.0.1 (or ::1).

Run it under Debian's /usr/bin/python3, which has aiosmtpd. One account, ACCOUNT, is accepted
everywhere: by the C++ tests, the end-to-end tests and scripts/demo.sh.

In Python (a pytest fixture, or a with block):

    with RealPeer(PeerOptions(reject={"nobody@example.org"}), save_dir=folder) as peer:
        ...  # send to 127.0.0.1:peer.port
        [received] = peer.wait_for_messages()

As a program (tests/support/smtp_peer.h starts it so):

  --mode real     aiosmtpd with AUTH PLAIN and LOGIN over plain TCP, saving each message as
                  N.eml and its envelope as N.json in --dir.
    --mechanisms  the mechanisms offered, e.g. PLAIN (default: LOGIN PLAIN).
    --reject ADDR a recipient refused with 550 (may repeat).
    --smtputf8    offer SMTPUTF8 and take UTF-8 addresses.
    --pipelining  offer PIPELINING (RFC 2920) in the EHLO reply; aiosmtpd reads commands
                  that come together one after another either way.
    --slow        in front of it, a proxy that reads from the client in small pieces with
                  pauses through a small receive buffer, so the client's sends are accepted in
                  part.
    --tls starttls|required|implicit
                  STARTTLS offered, STARTTLS required before anything else, or TLS from the
                  first byte, with --certificate FILE and --key FILE (PEM).
    --mechanisms  may name XOAUTH2 too: it takes TOKEN_ACCOUNT's token, and answers any other
                  with a 334 error challenge in JSON and then 535.
  --mode discard  a minimal server that answers every command and throws the message away, as
                  fast as it can read; with a second port that reads raw bytes to the end and
                  answers "OK", for a raw TCP copy of the same bytes. With --pipelining it
                  offers PIPELINING as well.
  --host ::1      listen on IPv6 loopback.

Prints "PORT n" (and "RAW n") on one line each once it listens, then runs until standard input
ends, or with --keep-running until SIGTERM or SIGINT (for a peer started in the background).

A new kind of peer is a field of PeerOptions, read in RealPeer and given a command-line option
in main(): SMTPUTF8 (enable_SMTPUTF8) in RealPeer._smtp_arguments, as the TLS options are.
"""

import argparse
import asyncio
import base64
import dataclasses
import email
import email.policy
import json
import logging
import pathlib
import signal
import socket
import ssl
import sys
import threading

USER = "me@example.org"
PASSWORD = "s3cret pass"
ACCOUNT = (USER, PASSWORD)
TOKEN = "ya29.test-access-token"
TOKEN_ACCOUNT = (USER, TOKEN)
# What a refused token gets back: the 334 challenge's JSON, then the final reply.
TOKEN_ERROR = '{"status":"401","schemes":"Bearer","scope":"https://mail.example.org/"}'
TOKEN_REFUSAL = "535 5.7.8 Username and Password not accepted"

TIMEOUT = 30  # seconds a test waits for messages to arrive


class _QuietDeprecation(logging.Filter):
    """aiosmtpd warns of its own deprecated field on every logon, which says nothing here."""

    def filter(self, record):
        return "login_data is deprecated" not in record.getMessage()


logging.getLogger("mail.log").addFilter(_QuietDeprecation())


@dataclasses.dataclass(frozen=True)
class PeerOptions:
    """What kind of real server to be."""

    host: str = "127.0.0.1"  # or "::1"
    mechanisms: tuple = ("LOGIN", "PLAIN")
    accounts: tuple = (ACCOUNT,)  # (login, password) pairs that may log on
    reject: frozenset = frozenset()  # recipients refused with 550, matched without case
    slow: bool = False  # a proxy in front that takes the client's bytes in small pieces
    smtputf8: bool = False  # offers SMTPUTF8 (RFC 6531) and takes UTF-8 addresses
    tokens: tuple = (TOKEN_ACCOUNT,)  # (login, token) pairs that may sign in with XOAUTH2
    # TLS: "" none, "starttls" offered, "required" before anything else, "implicit" from the
    # first byte; certificate and key are PEM files.
    tls: str = ""
    certificate: str = None
    key: str = None
    pipelining: bool = False  # PIPELINING offered in the EHLO reply

    def __post_init__(self):
        object.__setattr__(self, "reject", frozenset(a.lower() for a in self.reject))
        object.__setattr__(self, "mechanisms", tuple(m.upper() for m in self.mechanisms))


@dataclasses.dataclass
class Received:
    """One message as the server received it."""

    mail_from: str
    rcpt_tos: list
    content: bytes  # the bytes between DATA and the end-of-data line
    path: pathlib.Path  # where it was saved, or None
    authenticated: bool = False
    login: str = None
    mechanism: str = None
    helo: str = None
    mail_options: list = dataclasses.field(default_factory=list)  # MAIL FROM's parameters

    @property
    def message(self):
        return email.message_from_bytes(self.content, policy=email.policy.compat32)

    def envelope(self):
        """The envelope as saved beside the message (N.json)."""
        return {"mail_from": self.mail_from, "rcpt_tos": self.rcpt_tos,
                "authenticated": self.authenticated, "login": self.login,
                "mechanism": self.mechanism, "helo": self.helo,
                "mail_options": self.mail_options}


def listening_socket(host="127.0.0.1", receive_buffer=0):
    """A socket already listening on a free port, so no other process can take the port
    between choosing and binding it."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Named as TCP, asyncio turns Nagle's algorithm off on each connection, as it does for a
    # server it opens itself; otherwise replies written one after another wait for the
    # client's delayed acknowledgement.
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((host, 0))
    sock.listen(16)
    sock.setblocking(False)
    return sock


class _LoopThread:
    """An asyncio loop on a thread of its own, where the servers run; start() and stop() are
    called from any other thread."""

    def __init__(self):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._servers = []

    def run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(TIMEOUT)

    def start(self):
        self._thread.start()
        try:
            self.run(self._serve())
        except BaseException:
            self.stop()
            raise
        return self

    async def _serve(self):
        raise NotImplementedError

    async def _close(self):
        for server in self._servers:
            server.close()
        for server in self._servers:
            await server.wait_closed()
        # Connections still open end here, not with the loop.
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def stop(self):
        if self._thread.is_alive():
            self.run(self._close())
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(TIMEOUT)
        self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RealPeer(_LoopThread):
    """aiosmtpd with the options given: records every logon and message, and saves each
    message as save_dir/N.eml with its envelope as N.json. Starts at once."""

    def __init__(self, options=PeerOptions(), save_dir=None):
        super().__init__()
        self.options = options
        self.save_dir = pathlib.Path(save_dir) if save_dir else None
        self.messages = []
        self.logons = []  # (mechanism, login, password, accepted)
        self.refused = []  # recipients refused
        self.ehlos = 0  # EHLO commands, one per connection without STARTTLS
        self.quits = 0  # QUIT commands
        self.arrived = threading.Condition()
        self.port = 0
        self.start()

    async def _serve(self):
        from aiosmtpd.smtp import SMTP

        sock = listening_socket(self.options.host)
        implicit = self._tls_context() if self.options.tls == "implicit" else None
        server = await asyncio.get_running_loop().create_server(
            lambda: SMTP(self, **self._smtp_arguments()), sock=sock, ssl=implicit)
        self._servers.append(server)
        self.port = server.sockets[0].getsockname()[1]
        if self.options.slow:
            proxy = await _slow_proxy(self.options.host, self.port)
            self._servers.append(proxy)
            self.port = proxy.sockets[0].getsockname()[1]

    def _tls_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.options.certificate, self.options.key)
        return context

    def _smtp_arguments(self):
        excluded = [m for m in ("LOGIN", "PLAIN", "XOAUTH2") if m not in self.options.mechanisms]
        arguments = {"authenticator": self._authenticate, "auth_require_tls": False,
                     "auth_required": False, "auth_exclude_mechanism": excluded,
                     "data_size_limit": None, "hostname": "peer.test",
                     "enable_SMTPUTF8": self.options.smtputf8}
        if self.options.tls in ("starttls", "required"):
            arguments["tls_context"] = self._tls_context()
            arguments["require_starttls"] = self.options.tls == "required"
        return arguments

    async def auth_XOAUTH2(self, server, args):
        """XOAUTH2: user=LOGIN ^A auth=Bearer TOKEN ^A ^A in the AUTH command."""
        from aiosmtpd.smtp import AuthResult, LoginPassword

        try:
            fields = base64.b64decode(args[1], validate=True).decode().split("\x01")
            login = fields[0].removeprefix("user=")
            token = fields[1].removeprefix("auth=Bearer ")
        except (IndexError, ValueError):
            return AuthResult(success=False, handled=False)
        accepted = (login, token) in self.options.tokens
        with self.arrived:
            self.logons.append(("XOAUTH2", login, token, accepted))
        if not accepted:
            # The client answers the error challenge with an empty line (RFC 7628 3.2.3).
            await server.challenge_auth(TOKEN_ERROR.encode())
            return AuthResult(success=False, handled=False, message=TOKEN_REFUSAL)
        server.session.peer_login = login
        server.session.peer_mechanism = "XOAUTH2"
        return AuthResult(success=True, auth_data=LoginPassword(login.encode(), b""))

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        from aiosmtpd.smtp import AuthResult, LoginPassword

        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        accepted = (login, password) in self.options.accounts
        session.peer_login = login
        session.peer_mechanism = mechanism
        with self.arrived:
            self.logons.append((mechanism, login, password, accepted))
        return AuthResult(success=accepted, handled=False)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        with self.arrived:
            self.ehlos += 1
        if self.options.pipelining:
            # Among the keyword lines, before the last, which ends the reply.
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.options.reject:
            with self.arrived:
                self.refused.append(address)
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or envelope.content
        with self.arrived:
            received = Received(envelope.mail_from, list(envelope.rcpt_tos), content, None,
                                bool(session.authenticated),
                                getattr(session, "peer_login", None),
                                getattr(session, "peer_mechanism", None), session.host_name,
                                list(envelope.mail_options))
            if self.save_dir:
                self.save_dir.mkdir(parents=True, exist_ok=True)
                received.path = self.save_dir / f"{len(self.messages) + 1}.eml"
                received.path.write_bytes(content)
                received.path.with_suffix(".json").write_text(json.dumps(received.envelope()))
            self.messages.append(received)
            self.arrived.notify_all()
        return "250 2.0.0 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        with self.arrived:
            self.quits += 1
            self.arrived.notify_all()
        return "221 Bye"

    def wait_for_quits(self, count=1, timeout=TIMEOUT):
        with self.arrived:
            if not self.arrived.wait_for(lambda: self.quits >= count, timeout):
                raise AssertionError(f"{self.quits} QUITs arrived, not {count}")

    def wait_for_messages(self, count=1, timeout=TIMEOUT):
        """The first count messages, once they have arrived."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.messages) >= count, timeout):
                raise AssertionError(f"{len(self.messages)} messages arrived, not {count}")
            return self.messages[:count]

    def announce(self):
        return [f"PORT {self.port}"]


async def _slow_proxy(host, target_port):
    async def pump(reader, writer, piece, pause):
        try:
            while True:
                data = await reader.read(piece)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
                if pause:
                    await asyncio.sleep(pause)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def connection(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection(host, target_port)
        await asyncio.gather(pump(client_reader, server_writer, 16384, 0.001),
                             pump(server_reader, client_writer, 65536, 0))

    return await asyncio.start_server(connection, sock=listening_socket(host, 16384),
                                      limit=16384)


class _DiscardProtocol(asyncio.Protocol):
    pipelining = False

    def connection_made(self, transport):
        self.transport = transport
        self.pending = b""
        self.in_data = False
        self.tail = b""
        self.replies = []
        transport.write(b"220 discard.test ESMTP\r\n")

    def data_received(self, data):
        # The replies to commands that came together go out together, as a pipelining server
        # sends them (RFC 2920 3.1): one small write after another would wait on the
        # client's delayed acknowledgement.
        self._take(data)
        self._flush()

    def _flush(self):
        if self.replies:
            self.transport.write(b"".join(self.replies))
            self.replies = []

    def _take(self, data):
        if self.in_data:
            # A client that waits for the reply before its next command stops right after the
            # end of the data, so the end can only be the last bytes read; looking only there
            # keeps the sink as cheap as the raw reader. The tail covers a split marker.
            # A pipelining client follows the end with QUIT in the same write, so the end may
            # also stand just before the last line.
            joined = self.tail + data if len(data) < 16 else data[-16:]
            end = joined.rfind(b"\r\n.\r\n") if self.pipelining else -1
            if end < 0:
                if not joined.endswith(b"\r\n.\r\n"):
                    self.tail = joined[-15:] if self.pipelining else joined[-4:]
                    return
                end = len(joined) - 5
            self.in_data = False
            self.tail = b""
            self.replies.append(b"250 2.0.0 Ok: discarded\r\n")
            rest = joined[end + 5:]
            if not rest:
                return
            data = rest
        self.pending += data
        while not self.in_data:
            end = self.pending.find(b"\r\n")
            if end < 0:
                return
            line, self.pending = self.pending[:end], self.pending[end + 2:]
            verb = line[:4].upper()
            if verb == b"DATA":
                self.replies.append(b"354 go ahead\r\n")
                self.in_data = True
                rest, self.pending = self.pending, b""
                # The data may end at once with the line ".".
                self.tail = b"\r\n"
                if rest:
                    self._take(rest)
                return
            if verb == b"QUIT":
                self.replies.append(b"221 bye\r\n")
                self._flush()
                self.transport.close()
                return
            if verb in (b"EHLO", b"HELO"):
                offer = b"250-PIPELINING\r\n" if self.pipelining else b""
                self.replies.append(b"250-discard.test\r\n" + offer + b"250 8BITMIME\r\n")
            else:
                self.replies.append(b"250 ok\r\n")


class _RawProtocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        pass

    def eof_received(self):
        self.transport.write(b"OK")
        self.transport.close()
        return True


class DiscardPeer(_LoopThread):
    """The benchmarks' sink: SMTP on port, raw bytes on raw_port."""

    def __init__(self, host="127.0.0.1", pipelining=False):
        super().__init__()
        self.host = host
        self.pipelining = pipelining
        self.port = self.raw_port = 0
        self.start()

    async def _serve(self):
        loop = asyncio.get_running_loop()
        protocol = type("Discard", (_DiscardProtocol,), {"pipelining": self.pipelining})
        server = await loop.create_server(protocol, sock=listening_socket(self.host))
        raw = await loop.create_server(_RawProtocol, sock=listening_socket(self.host))
        self._servers += [server, raw]
        self.port = server.sockets[0].getsockname()[1]
        self.raw_port = raw.sockets[0].getsockname()[1]

    def announce(self):
        return [f"PORT {self.port}", f"RAW {self.raw_port}"]


try:
    import pytest
except ImportError:  # the C++ tests and the demo run it without pytest
    pytest = None

if pytest is not None:

    @pytest.fixture
    def start_smtp_server(tmp_path):
        """Starts real servers, start_smtp_server(reject={...}, host="::1", ...) taking
        PeerOptions' fields; each saves under tmp_path and is stopped after the test."""
        peers = []

        def start(**options):
            folder = tmp_path / f"received-{len(peers) + 1}"
            peers.append(RealPeer(PeerOptions(**options), save_dir=folder))
            return peers[-1]

        yield start
        for peer in peers:
            peer.stop()

    @pytest.fixture
    def smtp_server(start_smtp_server):
        """A real server on 127.0.0.1 that accepts ACCOUNT."""
        return start_smtp_server()


def main():
    parser = argparse.ArgumentParser(
        description=f"{__doc__.splitlines()[0]} Prints PORT n (and RAW n) once it listens.")
    parser.add_argument("--mode", choices=["real", "discard"], default="real",
                        help="aiosmtpd, or the benchmarks' discarding sink (default: real)")
    parser.add_argument("--dir", default=".", help="where real saves N.eml and N.json")
    parser.add_argument("--host", default="127.0.0.1", help="127.0.0.1 (default) or ::1")
    parser.add_argument("--slow", action="store_true",
                        help="take the client's bytes in small pieces with pauses")
    parser.add_argument("--smtputf8", action="store_true",
                        help="offer SMTPUTF8 and take UTF-8 addresses")
    parser.add_argument("--mechanisms", default="LOGIN PLAIN",
                        help="the AUTH mechanisms offered (default: LOGIN PLAIN)")
    parser.add_argument("--reject", action="append", default=[], metavar="ADDRESS",
                        help="a recipient refused with 550 (may repeat)")
    parser.add_argument("--tls", choices=["starttls", "required", "implicit"], default="",
                        help="STARTTLS offered or required, or TLS from the first byte")
    parser.add_argument("--certificate", help="the server's certificate (PEM), with --tls")
    parser.add_argument("--key", help="its key (PEM), with --tls")
    parser.add_argument("--pipelining", action="store_true",
                        help="offer PIPELINING in the EHLO reply")
    parser.add_argument("--keep-running", action="store_true",
                        help="ignore standard input; stop at SIGTERM or SIGINT")
    args = parser.parse_args()
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.set())
    if args.mode == "real":
        options = PeerOptions(host=args.host, mechanisms=tuple(args.mechanisms.split()),
                              reject=frozenset(args.reject), slow=args.slow,
                              smtputf8=args.smtputf8, pipelining=args.pipelining, tls=args.tls,
                              certificate=args.certificate, key=args.key)
        peer = RealPeer(options, save_dir=args.dir)
    else:
        peer = DiscardPeer(args.host, pipelining=args.pipelining)
    with peer:
        print("\n".join(peer.announce()), flush=True)
        if not args.keep_running:
            # Standard input ending is the signal to stop.
            threading.Thread(target=lambda: (sys.stdin.buffer.read(), stopping.set()),
                             daemon=True).start()
        while not stopping.wait(0.2):
            pass


if __name__ == "__main__":
    main()
