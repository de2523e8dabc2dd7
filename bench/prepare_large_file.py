#!/usr/bin/python3
"""Whole-process comparison: preparing a large file as an attachment against GNU `base64 -w 76`
on the same file, on the same machine, in the same run, interleaved. Reports wall time and the
peak resident memory of each process (from wait4), and checks that the part's Base64 is what
base64 writes.

Usage: bench/prepare_large_file.py [--build DIR] [--mib N] [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "tarvex_lib", "-j8"], check=True,
                   stdout=subprocess.DEVNULL)
    program = os.path.join(build_dir, "prepare_large_file")
    subprocess.run(["g++", "-std=c++20", "-O2", "-I" + ROOT,
                    os.path.join(ROOT, "bench", "prepare_large_file.cpp"),
                    os.path.join(build_dir, "libtarvex.a"), "-o", program], check=True)
    return program


TIME = "/usr/bin/time"


def run(command, folder):
    """Wall seconds and peak RSS in KiB of one process, its output discarded.

    The peak comes from time(1) where it is installed: a process forked from this interpreter
    would inherit the interpreter's own high-water mark into its rusage."""
    report = os.path.join(folder, "rss")
    if os.access(TIME, os.X_OK):
        command = [TIME, "-f", "%M", "-o", report] + command
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=null)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command} failed")
    if os.access(TIME, os.X_OK):
        with open(report) as f:
            return elapsed, int(f.read().split()[-1])
    return elapsed, usage.ru_maxrss


def chunks(f, size=1 << 20):
    while True:
        block = f.read(size)
        if not block:
            return
        yield block


def verify(program, data, folder):
    """Streams both encodings side by side, so that this process stays small."""
    part_path = os.path.join(folder, "part.eml")
    subprocess.run([program, data, part_path], check=True, stdout=subprocess.DEVNULL)
    reference = subprocess.Popen(["base64", "-w", "76", data], stdout=subprocess.PIPE)
    with open(part_path, "rb") as part:
        head = b""
        while b"\r\n\r\n" not in head:
            head += part.read(1)
        tail = b""
        for block in chunks(part):
            block = tail + block
            # Hold back the last four bytes (the part's final CR LF CR LF) and never split a
            # CR LF between two comparisons.
            cut = len(block) - 4
            if block[cut - 1:cut] == b"\r":
                cut -= 1
            tail = block[cut:]
            piece = block[:cut].replace(b"\r\n", b"\n")
            if reference.stdout.read(len(piece)) != piece:
                sys.exit("the part's Base64 differs from base64 -w 76")
        if tail != b"\r\n\r\n" or reference.stdout.read() != b"\n":
            sys.exit("the part does not end as base64's output does, with CR LF CR LF")
    reference.wait()
    os.remove(part_path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    program = build(os.path.abspath(args.build))
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "large.bin")
        with open(data, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        verify(program, data, folder)  # also leaves the file in the page cache

        results = {"tarvex": [], "base64": []}
        for _ in range(args.runs):
            results["tarvex"].append(run([program, data], folder))
            results["base64"].append(run(["base64", "-w", "76", data], folder))

    print(f"file: {args.mib} MiB of random bytes, {args.runs} interleaved runs each, "
          f"page cache warm; Base64 identical to base64 -w 76")
    for label, rows in results.items():
        times = [t for t, _ in rows]
        peak = max(p for _, p in rows)
        print(f"{label:7} best {min(times) * 1000:6.1f} ms  median "
              f"{statistics.median(times) * 1000:6.1f} ms  peak RSS {peak / 1024:6.1f} MiB "
              f"({peak / 1024 / args.mib:.2f}x the file)")


if __name__ == "__main__":
    main()
