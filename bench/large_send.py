#!/usr/bin/python3
"""Large sends, whole processes: `tarvex send` of one large attachment against socat replaying
the client's side of the same session, taking turns run by run, in a light run and in one that
touches and frees 1 GiB of memory between rounds (as neighbours do on a busy machine); and the
peak memory of `tarvex send`, of `tarvex test` and of the component keeping a prepared part
(bench/prepare_large_file) with a 1 GiB attachment. Prints medians and ratios; ratios compare figures of one run.

Usage: bench/large_send.py [--build DIR] [--program TARVEX] [--runs N] [--sizes 50,500] [--no-gib]
Needs socat and /usr/bin/time (Debian packages socat, time), and bench/discard_server, built
with -DTARVEX_BENCH=ON.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_process as wp  # noqa: E402

CHURN = [sys.executable, "-c", "b = bytearray(b'\\x01') * (1 << 30); del b"]


def write_file(path, mib, seed):
    chunk = random.Random(seed).randbytes(64 * wp.MIB)
    with open(path, "wb") as out:
        left = mib * wp.MIB
        while left > 0:
            out.write(chunk[:min(left, len(chunk))])
            left -= min(left, len(chunk))


def session_for(path):
    with open(path, "rb") as attachment:
        return wp.session_bytes(wp.built_message(attachment.read()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(wp.ROOT, "build-bench"))
    parser.add_argument("--program")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", default="50,500")
    parser.add_argument("--no-gib", action="store_true")
    options = parser.parse_args()
    program = os.path.abspath(options.program or os.path.join(options.build, "tarvex"))
    work = tempfile.mkdtemp(prefix="tarvex-large-")
    sink, port = wp.start_sink(options.build)
    rows = []
    try:
        for mib in (int(size) for size in options.sizes.split(",")):
            image = os.path.join(work, f"big{mib}.bin")
            write_file(image, mib, mib)
            session_path = os.path.join(work, f"session{mib}.smtp")
            with open(session_path, "wb") as out:
                out.write(session_for(image))
            send_argv = wp.tarvex_send_args(program, port, files=image)
            peak = wp.peak_of(send_argv)
            for churn in (False, True):
                ours, replays = [], []
                for _ in range(options.runs):
                    if churn:
                        subprocess.run(CHURN, check=True)
                    ours.append(wp.timed(send_argv)[0])
                    if churn:
                        subprocess.run(CHURN, check=True)
                    replays.append(wp.socat_replay(session_path, port)[0])
                ours_median, replay_median = statistics.median(ours), statistics.median(replays)
                rows.append((f"{mib} MiB{', 1 GiB churned between' if churn else ''}",
                             f"{ours_median:.3f} s", f"{replay_median:.3f} s",
                             f"{ours_median / replay_median:.2f}",
                             f"{max(ours) / ours_median:.2f}", f"{peak:.0f} MiB"))
            os.remove(image)
            os.remove(session_path)
        if not options.no_gib:
            image = os.path.join(work, "gib.bin")
            write_file(image, 1024, 3)
            send_peak = wp.peak_of(wp.tarvex_send_args(program, port, files=image))
            folder = os.path.join(work, "test") + "/"
            os.mkdir(folder)
            test_peak = wp.peak_of([program, "test", "--folder", folder, "--html", "--body",
                                    "<p>Hi</p>", "--files", image])
            # The component keeping a prepared part, as PrepareEmail does without StreamFiles.
            kept_peak = wp.peak_of([os.path.join(options.build, "bench", "prepare_large_file"),
                                    image])
            part_mib = (1 << 30) * 78 / 57 / wp.MIB
            rows.append(("1 GiB, tarvex send: peak", "", "", "", "", f"{send_peak:.0f} MiB"))
            rows.append(("1 GiB, tarvex test: peak", "", "", "", "", f"{test_peak:.0f} MiB"))
            rows.append(("1 GiB, the part kept (prepare_large_file): peak", "", "", "",
                         f"part {part_mib:.0f} MiB", f"{kept_peak:.0f} MiB"))
    finally:
        sink.stdin.close()
        sink.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    wp.print_table(("attachment", "tarvex send", "socat replay", "ratio", "slowest/median",
                    "tarvex peak"), rows)


if __name__ == "__main__":
    main()
