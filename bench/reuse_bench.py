#!/usr/bin/env python3
"""Many small messages over connections kept open: `tarvex batch` and `tarvex serve` with
KeepOpen against Python's smtplib, in one run, to a local discarding server.

    bench/reuse_bench.py [--program build/tarvex] [--sink build/discard_server] [--count 1000]
                         [--chunking | --postfix] [--compare OTHER_BUILD/tarvex] [--cpu N]

Prints messages per second for each case and the ratios the targets name."""

import argparse
import json
import os
import smtplib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

import tarvex  # noqa: E402

OFFER = "--pipelining"  # what the sink offers: --pipelining, --chunking or --postfix

BODY = ("A small message of about a kilobyte, as a notification or a receipt is. " * 13)[:900]


def start_sink(sink, *args):
    process = subprocess.Popen([sink, OFFER, *args], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    key, value = process.stdout.readline().split()
    assert key == "PORT"
    return process, int(value)


def message_bytes(n):
    return (f"From: bench@example.org\r\nTo: sink@example.org\r\nSubject: B {n}\r\n\r\n"
            f"{BODY}\r\n").encode()


def smtplib_reusing(port, count):
    start = time.perf_counter()
    with smtplib.SMTP("127.0.0.1", port) as client:
        for n in range(count):
            client.sendmail("bench@example.org", ["sink@example.org"], message_bytes(n))
    return count / (time.perf_counter() - start)


def smtplib_new_each(port, count):
    start = time.perf_counter()
    for n in range(count):
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("bench@example.org", ["sink@example.org"], message_bytes(n))
    return count / (time.perf_counter() - start)


def batch_file(count):
    handle, path = tempfile.mkstemp(suffix=".jsonl")
    with os.fdopen(handle, "w") as out:
        for n in range(count):
            out.write(json.dumps({"from": "bench@example.org", "to": "sink@example.org",
                                  "subject": f"B {n}", "body": BODY}) + "\n")
    return path


def tarvex_batch(program, port, path, count, connections):
    start = time.perf_counter()
    done = subprocess.run([program, "batch", "--server", "127.0.0.1", "--port", str(port),
                           "--connections", str(connections), path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    seconds = time.perf_counter() - start
    lines = done.stdout.splitlines()
    if done.returncode != 0 or len(lines) != count:
        raise RuntimeError(f"batch: status {done.returncode}, {len(lines)} results: "
                           f"{done.stderr.decode()[:400]}")
    return count / seconds


def tarvex_serve(program, port, count, keep_open=30):
    with tarvex.Server(program) as server:
        mailer = server.create("Tarvex.Mailer")
        mailer.Server, mailer.Port = "127.0.0.1", port
        mailer.FromEmail, mailer.ToEmail, mailer.Subject = "bench@example.org", \
            "sink@example.org", "B"
        mailer.KeepOpen = keep_open
        mailer.PrepareEmail(BODY, "")
        start = time.perf_counter()
        for _ in range(count):
            mailer.send_and_wait()
        return count / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tarvex"))
    parser.add_argument("--sink", default=os.path.join(ROOT, "build", "discard_server"))
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--new-each", type=int, default=300,
                        help="messages for smtplib with a new connection each")
    parser.add_argument("--delayed", default="160,3200",
                        help="messages for the server that waits 20 ms before each reply, a "
                             "comma list: a batch in line on one connection sends 32 a round "
                             "trip, so a short one measures the connections' set-up")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--chunking", action="store_const", dest="offer", const="--chunking",
                        default="--pipelining",
                        help="the sink offers CHUNKING as well as PIPELINING")
    parser.add_argument("--postfix", action="store_const", dest="offer", const="--postfix",
                        help="the sink offers what Debian's Postfix offers by default: "
                             "PIPELINING, CHUNKING, SIZE, DSN, SMTPUTF8 and the rest")
    parser.add_argument("--compare", metavar="PROGRAM",
                        help="another build of tarvex whose batch and KeepOpen rows take turns "
                             "with the others")
    parser.add_argument("--cpu", type=int, metavar="N",
                        help="every process on processor N alone, where the figures hold still "
                             "and a message costs the sum of the processes' times")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # the sink, tarvex and smtplib inherit it
    global OFFER
    OFFER = args.offer

    sink, port = start_sink(args.sink)
    path = batch_file(args.count)
    cases = {
        "batch --connections 1": lambda: tarvex_batch(args.program, port, path, args.count, 1),
        "serve, KeepOpen": lambda: tarvex_serve(args.program, port, args.count),
        "serve, a new connection each": lambda: tarvex_serve(args.program, port,
                                                             args.new_each, 0),
        "smtplib, one connection": lambda: smtplib_reusing(port, args.count),
        "smtplib, new connection each": lambda: smtplib_new_each(port, args.new_each),
    }
    if args.compare:
        # Another build's tarvex rows, taking turns with the rest.
        cases["batch --connections 1 (compared)"] = lambda: tarvex_batch(
            args.compare, port, path, args.count, 1)
        cases["serve, KeepOpen (compared)"] = lambda: tarvex_serve(args.compare, port,
                                                                   args.count)
    try:
        # The cases take turns, a run of each at a time, so that the machine's load, which
        # moves over minutes, weighs on all of them alike.
        measured = {name: [] for name in cases}
        for _ in range(args.runs):
            for name, measure in cases.items():
                measured[name].append(measure())
        rates = {name: statistics.median(values) for name, values in measured.items()}
    finally:
        sink.stdin.close()
        sink.wait()
        os.unlink(path)

    slow, slow_port = start_sink(args.sink, "--delay-ms", "20")
    delayed = [int(n) for n in args.delayed.split(",")]
    try:
        for count in delayed:
            path = batch_file(count)
            try:
                for connections in (1, 8):
                    runs = [tarvex_batch(args.program, slow_port, path, count, connections)
                            for _ in range(min(args.runs, 3))]
                    rates[f"batch --connections {connections}, 20 ms server, {count}"] = (
                        statistics.median(runs))
            finally:
                os.unlink(path)
    finally:
        slow.stdin.close()
        slow.wait()

    for name, rate in rates.items():
        print(f"{name:48} {rate:10.0f} messages/s")
    ratio = lambda a, b: rates[a] / rates[b]  # noqa: E731
    print()
    print(f"batch / smtplib one connection      {ratio('batch --connections 1', 'smtplib, one connection'):6.2f}  (target 3)")
    print(f"batch / smtplib new connection each {ratio('batch --connections 1', 'smtplib, new connection each'):6.2f}  (target 15)")
    print(f"serve / smtplib new connection each {ratio('serve, KeepOpen', 'smtplib, new connection each'):6.2f}  (target 4)")
    print(f"serve / smtplib one connection      {ratio('serve, KeepOpen', 'smtplib, one connection'):6.2f}  (target 1)")
    if args.compare:
        print(f"compared build: batch / smtplib one connection "
              f"{ratio('batch --connections 1 (compared)', 'smtplib, one connection'):6.2f}, "
              f"serve / smtplib new connection each "
              f"{ratio('serve, KeepOpen (compared)', 'smtplib, new connection each'):6.2f}")
    for count in delayed:
        print(f"20 ms server, {count:5} messages: 8 / 1 connections "
              f"{ratio(f'batch --connections 8, 20 ms server, {count}', f'batch --connections 1, 20 ms server, {count}'):6.2f}  (target 6)")


if __name__ == "__main__":
    main()
