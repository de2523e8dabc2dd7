#!/usr/bin/python3
"""Whole-process start-up: one plain-text `tarvex send` of a short message per process, to
bench/discard_server on 127.0.0.1, for one or more builds of the program. The programs take
turns, one process each, round after round, so that the machine's load falls on every
program alike; each gets the median and the quartiles of its processes' wall times.

Usage: bench/startup.py [--build DIR] [--rounds N] PROGRAM...
  --build   a build configured with -DTARVEX_BENCH=ON (for discard_server); default build-bench
  --rounds  processes per program; default 300
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def send_args(program, port):
    return [program, "send", "--server", "127.0.0.1", "--port", str(port),
            "--from", "bench@example.org", "--to", "sink@example.org", "--subject", "B",
            "--bypass-password", "--body", "Hello"]


def timed(argv):
    start = time.perf_counter()
    status = subprocess.call(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} exited {status}")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    programs = [os.path.abspath(p) for p in options.programs]

    sink = subprocess.Popen([os.path.join(options.build, "bench", "discard_server"),
                             "--pipelining"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        key, value = sink.stdout.readline().split()
        assert key == "PORT"
        port = int(value)
        times = {program: [] for program in programs}
        for program in programs:  # a first run of each, to have its files in the page cache
            timed(send_args(program, port))
        for _ in range(options.rounds):
            for program in programs:
                times[program].append(timed(send_args(program, port)))
    finally:
        sink.stdin.close()
        sink.wait()

    print("| program | median | lower quartile | upper quartile | processes |")
    print("| --- | --- | --- | --- | --- |")
    for program in programs:
        q1, median, q3 = statistics.quantiles(times[program], n=4)
        print(f"| {os.path.relpath(program, ROOT)} | {median * 1e3:.2f} ms | {q1 * 1e3:.2f} ms "
              f"| {q3 * 1e3:.2f} ms | {len(times[program])} |")


if __name__ == "__main__":
    main()
