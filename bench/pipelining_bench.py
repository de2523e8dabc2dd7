#!/usr/bin/python3
"""Small messages through `tarvex serve` with and without pipelining, against Python smtplib.

Every client sends the same ~1 KB message, a new connection for each, to the same local
discarding server that offers PIPELINING: tests/support/smtp_peer.py --mode discard
--pipelining, or with --sink cpp bench/discard_server --pipelining of a -DTARVEX_BENCH=ON build,
whose own cost per command is small enough for the clients' costs to show. With --delay MS a proxy in front of it holds each piece of the server's output for
MS milliseconds, as a network's round trip would, so the round trips pipelining saves show.
Prints messages per second, the median of --runs runs.

Usage: bench/pipelining_bench.py [--build build-bench] [--sink python|cpp] [--count 300]
                                 [--delay MS]
"""

import argparse
import asyncio
import email.mime.text
import os
import smtplib
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import tarvex  # noqa: E402
from smtp_peer import listening_socket  # noqa: E402

BODY = ("A line of an ordinary short message, for the benchmark.\n" * 18)[:1000]


def start_sink(kind, build):
    if kind == "cpp":
        command = [os.path.join(build, "bench", "discard_server"), "--pipelining"]
    else:
        command = ["/usr/bin/python3", os.path.join(ROOT, "tests/support/smtp_peer.py"),
                   "--mode", "discard", "--pipelining"]
    sink = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = {}
    while "PORT" not in ports:
        key, value = sink.stdout.readline().split()
        ports[key] = int(value)
    return sink, ports["PORT"]


class DelayProxy:
    """Forwards to 127.0.0.1:target; the server's output waits delay seconds on its way."""

    def __init__(self, target, delay):
        self.target, self.delay = target, delay
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(
            asyncio.start_server(self._connection, sock=listening_socket()))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _connection(self, client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target)

        async def pump(reader, writer, delay):
            try:
                while data := await reader.read(65536):
                    if delay:
                        await asyncio.sleep(delay)
                    writer.write(data)
                    await writer.drain()
            except ConnectionError:
                pass
            finally:
                writer.close()

        await asyncio.gather(pump(client_reader, server_writer, 0),
                             pump(server_reader, client_writer, self.delay))


def smtplib_rate(port, count):
    message = email.mime.text.MIMEText(BODY)
    message["From"], message["To"], message["Subject"] = "bench@example.org", "sink@example.org", "B"
    data = message.as_bytes()
    start = time.perf_counter()
    for _ in range(count):
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("bench@example.org", ["sink@example.org"], data)
    return count / (time.perf_counter() - start)


def tarvex_rate(program, port, count, pipelining):
    with tarvex.Server(program, timeout=60) as server:
        mailer = server.create()
        mailer.Server = "127.0.0.1"
        mailer.Port = port
        mailer.FromEmail = "bench@example.org"
        mailer.ToEmail = "sink@example.org"
        mailer.Subject = "B"
        mailer.Pipelining = pipelining
        mailer.PrepareEmail(BODY, "")
        start = time.perf_counter()
        for _ in range(count):
            mailer.send_and_wait(timeout=60)
        return count / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="the build whose tarvex (and discard_server) run")
    parser.add_argument("--sink", choices=["python", "cpp"], default="python")
    parser.add_argument("--count", type=int, default=300, help="messages per run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay", type=float, default=0, metavar="MS",
                        help="hold the server's output this long (default: 0, none)")
    args = parser.parse_args()
    for name in ("all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    program = os.path.join(args.build, "tarvex")
    sink, port = start_sink(args.sink, args.build)
    try:
        if args.delay:
            port = DelayProxy(port, args.delay / 1000).port
        runs = {"smtplib": [], "serve, Pipelining False": [], "serve, Pipelining True": []}
        for _ in range(args.runs):
            runs["smtplib"].append(smtplib_rate(port, args.count))
            runs["serve, Pipelining False"].append(tarvex_rate(program, port, args.count, False))
            runs["serve, Pipelining True"].append(tarvex_rate(program, port, args.count, True))
    finally:
        sink.stdin.close()
        sink.wait()
    base = statistics.median(runs["smtplib"])
    print(f"{args.count} messages of ~1 KB, a new connection each, {args.sink} sink, server "
          f"output delayed {args.delay:g} ms; medians of {args.runs}")
    for name, rates in runs.items():
        rate = statistics.median(rates)
        print(f"{name:26s} {rate:8.0f} messages/s   {rate / base:5.2f}x smtplib")


if __name__ == "__main__":
    main()
