#!/usr/bin/python3
"""Whole-process benchmark of `tarvex test` writing a large file, run many times: the median
and the slowest run of `tarvex test --files IMAGE` against `cat RESULT > OUT` of its own result
and `base64 -w 76 IMAGE > OUT`, all taking turns in one run, so that a run that stalls shows
as the slowest and the ratios compare figures taken side by side.

Usage: bench/test_write.py [--build DIR] [--program TARVEX ...] [--runs N] [--mib N]
  --build    a build (only its tarvex is used); default build-bench
  --program  the tarvex to measure; give it more than once to have several builds take turns
  --runs     runs of each program, default 25
  --mib      size of the attachment in MiB, default 50
Needs coreutils and python3.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from whole_process import print_table  # noqa: E402

MIB = 1 << 20


def timed(argv, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {proc.returncode}: "
                           f"{proc.stderr.decode(errors='replace')}")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--program", action="append")
    parser.add_argument("--runs", type=int, default=25)
    parser.add_argument("--mib", type=int, default=50)
    options = parser.parse_args()
    programs = [os.path.abspath(p) for p in
                (options.program or [os.path.join(options.build, "tarvex")])]
    for tool in ("base64", "cat"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing")

    work = tempfile.mkdtemp(prefix="tarvex-test-write-")
    try:
        image = os.path.join(work, "big.png")
        with open(image, "wb") as out:
            out.write(random.Random(1).randbytes(options.mib * MIB))
        folders = []
        for index in range(len(programs)):
            folder = os.path.join(work, f"test{index}") + "/"
            os.mkdir(folder)
            folders.append(folder)
        out_path = os.path.join(work, "out")

        def test_once(index):
            result = os.path.join(folders[index], "TestEmail.eml")
            # Removed before the clock starts, as the references write into an emptied file.
            if os.path.exists(result):
                os.unlink(result)
            return timed([programs[index], "test", "--folder", folders[index], "--html",
                          "--body", "<p>Hi</p>", "--files", image])

        def to_out(argv):
            if os.path.exists(out_path):
                os.unlink(out_path)
            with open(out_path, "wb") as out:
                return timed(argv, stdout=out)

        result = os.path.join(folders[0], "TestEmail.eml")
        test_once(0)  # a first result for cat, and the caches warm
        times = {name: [] for name in [*programs, "cat", "base64"]}
        for _ in range(options.runs):
            for index, program in enumerate(programs):
                times[program].append(test_once(index))
            times["cat"].append(to_out(["cat", result]))
            times["base64"].append(to_out(["base64", "-w", "76", image]))
        size = os.path.getsize(result)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    cat_median = statistics.median(times["cat"])
    print(f"tarvex test, {options.mib} MiB attachment ({size / 1e6:.1f} MB file), "
          f"{options.runs} runs each, taking turns")
    header = ("program", "median", "slowest", "slowest/median", "median/cat", "runs over 2x")
    rows = []
    for name, runs in times.items():
        median = statistics.median(runs)
        rows.append((name if name in ("cat", "base64") else f"tarvex test ({name})",
                     f"{median * 1000:.1f} ms", f"{max(runs) * 1000:.1f} ms",
                     f"{max(runs) / median:.2f}", f"{median / cat_median:.2f}",
                     str(sum(run > 2 * median for run in runs))))
    print_table(header, rows)


if __name__ == "__main__":
    main()
