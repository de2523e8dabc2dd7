"""SMTP peers on 127.0.0.1 for the tests and benchmarks; run with Debian's /usr/bin/python3.

--mode real     aiosmtpd with AUTH PLAIN and LOGIN (user USER, password PASSWORD), saving each
                message as N.eml and its envelope as N.json in --dir.
  --slow        in front of it, a proxy that reads from the client in small pieces with pauses
                through a small receive buffer, so the client's sends are accepted in part.
  --mechanisms  the mechanisms offered, e.g. PLAIN (default: LOGIN PLAIN).
--mode discard  a minimal server that answers every command and throws the message away, as
                fast as it can read; with a second port that reads raw bytes to the end and
                answers "OK", for a raw TCP copy of the same bytes.

Prints "PORT n" (and "RAW n") on one line each, then runs until standard input ends.
"""

import argparse
import asyncio
import json
import os
import socket
import sys

USER = "someone@example.com"
PASSWORD = "Secr3t!"


def listening_socket(receive_buffer=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.setblocking(False)
    return sock


async def real_server(args):
    from aiosmtpd.smtp import SMTP, AuthResult

    counter = {"n": 0}

    class Saver:
        async def handle_DATA(self, server, session, envelope):
            counter["n"] += 1
            base = os.path.join(args.dir, str(counter["n"]))
            with open(base + ".eml", "wb") as out:
                out.write(envelope.original_content)
            with open(base + ".json", "w") as out:
                json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                           "authenticated": bool(session.authenticated),
                           "login": getattr(session, "peer_login", None),
                           "mechanism": getattr(session, "peer_mechanism", None),
                           "helo": session.host_name}, out)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        session.peer_mechanism = mechanism
        session.peer_login = auth_data.login.decode("latin-1")
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok, handled=False)

    excluded = [m for m in ("LOGIN", "PLAIN") if m not in args.mechanisms.split()]
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Saver(), authenticator=authenticator, auth_require_tls=False,
                     auth_exclude_mechanism=excluded, data_size_limit=None,
                     hostname="peer.test"),
        sock=listening_socket())
    port = server.sockets[0].getsockname()[1]
    if args.slow:
        proxy = await slow_proxy(port)
        port = proxy.sockets[0].getsockname()[1]
    return [f"PORT {port}"]


async def slow_proxy(target_port):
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
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        await asyncio.gather(pump(client_reader, server_writer, 16384, 0.001),
                             pump(server_reader, client_writer, 65536, 0))

    return await asyncio.start_server(connection, sock=listening_socket(16384), limit=16384)


class DiscardProtocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.pending = b""
        self.in_data = False
        self.tail = b""
        transport.write(b"220 discard.test ESMTP\r\n")

    def data_received(self, data):
        if self.in_data:
            # A client that waits for the reply before its next command stops right after the
            # end of the data, so the end can only be the last bytes read; looking only there
            # keeps the sink as cheap as the raw reader. The tail covers a split marker.
            joined = self.tail + data[-5:]
            if not joined.endswith(b"\r\n.\r\n"):
                self.tail = joined[-4:]
                return
            self.in_data = False
            self.tail = b""
            self.transport.write(b"250 2.0.0 Ok: discarded\r\n")
            return
        self.pending += data
        while not self.in_data:
            end = self.pending.find(b"\r\n")
            if end < 0:
                return
            line, self.pending = self.pending[:end], self.pending[end + 2:]
            verb = line[:4].upper()
            if verb == b"DATA":
                self.transport.write(b"354 go ahead\r\n")
                self.in_data = True
                rest, self.pending = self.pending, b""
                # The data may end at once with the line ".".
                self.tail = b"\r\n"
                if rest:
                    self.data_received(rest)
                return
            if verb == b"QUIT":
                self.transport.write(b"221 bye\r\n")
                self.transport.close()
                return
            if verb in (b"EHLO", b"HELO"):
                self.transport.write(b"250-discard.test\r\n250 8BITMIME\r\n")
            else:
                self.transport.write(b"250 ok\r\n")


class RawProtocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        pass

    def eof_received(self):
        self.transport.write(b"OK")
        self.transport.close()
        return True


async def discard_server(args):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(DiscardProtocol, sock=listening_socket())
    raw = await loop.create_server(RawProtocol, sock=listening_socket())
    return [f"PORT {server.sockets[0].getsockname()[1]}",
            f"RAW {raw.sockets[0].getsockname()[1]}"]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["real", "discard"], default="real")
    parser.add_argument("--dir", default=".")
    parser.add_argument("--slow", action="store_true")
    parser.add_argument("--mechanisms", default="LOGIN PLAIN")
    args = parser.parse_args()
    lines = await (real_server(args) if args.mode == "real" else discard_server(args))
    for line in lines:
        print(line)
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    # Standard input ending is the signal to stop.
    await loop.run_in_executor(None, sys.stdin.buffer.read)


if __name__ == "__main__":
    asyncio.run(main())
