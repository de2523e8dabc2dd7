#!/usr/bin/python3
"""Whole-process sending benchmark: tarvex's engine against Python's smtplib, both sending to
the same local discarding SMTP server (tests/support/smtp_peer.py --mode discard), plus a raw
TCP copy of the same bytes. Small messages are measured once more against bench/discard_server,
a C++ sink whose own cost per command is small enough for the clients' costs to show.

Usage: bench/send_bench.py BUILD_DIR   (configured with -DTARVEX_BENCH=ON, Release)
"""

import email.mime.application
import email.mime.multipart
import email.mime.text
import json
import os
import random
import resource
import smtplib
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = int(os.environ.get("TARVEX_BENCH_MIB", "50"))


def start_sink():
    sink = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/support/smtp_peer.py"),
                             "--mode", "discard"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = {}
    while len(ports) < 2:
        key, value = sink.stdout.readline().split()
        ports[key] = int(value)
    return sink, ports["PORT"], ports["RAW"]


def start_cpp_sink(build):
    sink = subprocess.Popen([os.path.join(build, "bench", "discard_server")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    key, value = sink.stdout.readline().split()
    return sink, int(value)


def tarvex_small(program, port):
    env = dict(os.environ, TARVEX_BENCH_PORT=str(port))
    run = subprocess.run([program, "--benchmark_filter=^BM_SendSmallMessages/",
                          "--benchmark_format=json"], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(run.stdout)["benchmarks"][0]["items_per_second"]


def smtplib_large(port):
    attachment = random.Random(1).randbytes(MIB << 20)
    message = email.mime.multipart.MIMEMultipart()
    message["From"], message["To"], message["Subject"] = "bench@example.org", "sink@example.org", "B"
    message.attach(email.mime.text.MIMEText("The file is attached."))
    message.attach(email.mime.application.MIMEApplication(attachment, Name="big.bin"))
    data = message.as_bytes()
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("bench@example.org", ["sink@example.org"], data)
        runs.append(time.perf_counter() - start)
    return min(runs) * 1000, len(data)


def smtplib_small(port, seconds=3.0):
    body = ""
    while len(body) < 1000:
        body += "A line of an ordinary short message, for the benchmark.\n"
    message = email.mime.text.MIMEText(body)
    message["From"], message["To"], message["Subject"] = "bench@example.org", "sink@example.org", "B"
    data = message.as_bytes()
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        with smtplib.SMTP("127.0.0.1", port) as client:
            client.sendmail("bench@example.org", ["sink@example.org"], data)
        count += 1
    return count / (time.perf_counter() - start)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench")
    program = os.path.join(build, "bench", "send_bench")
    sink, port, raw = start_sink()
    try:
        env = dict(os.environ, TARVEX_BENCH_PORT=str(port), TARVEX_BENCH_RAW_PORT=str(raw),
                   TARVEX_BENCH_MIB=str(MIB))
        results = {}
        peaks = {}
        for name in ("BM_SendLargeAttachment", "BM_RawTcpCopy", "BM_SendSmallMessages"):
            run = subprocess.run([program, f"--benchmark_filter=^{name}/",
                                  "--benchmark_format=json"], env=env, capture_output=True,
                                 text=True, check=True)
            results[name] = json.loads(run.stdout)["benchmarks"][0]
            peaks[name] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        py_large_ms, py_bytes = smtplib_large(port)
        py_small = smtplib_small(port)
    finally:
        sink.stdin.close()
        sink.wait(timeout=10)

    cpp_sink, cpp_port = start_cpp_sink(build)
    try:
        cpp_tarvex = tarvex_small(program, cpp_port)
        cpp_smtplib = smtplib_small(cpp_port)
    finally:
        cpp_sink.stdin.close()
        cpp_sink.wait(timeout=10)

    large = results["BM_SendLargeAttachment"]
    copy = results["BM_RawTcpCopy"]
    small = results["BM_SendSmallMessages"]
    print(f"attachment: {MIB} MiB ({int(large['wire_bytes'])} bytes of Base64 on the wire)")
    print(f"tarvex send, large:      {large['real_time']:8.1f} ms")
    print(f"raw TCP copy, same bytes:{copy['real_time']:8.1f} ms   ratio {large['real_time'] / copy['real_time']:.2f}")
    print(f"smtplib send, large:     {py_large_ms:8.1f} ms   ({py_bytes} bytes)")
    print(f"peak memory of the large send process: {peaks['BM_SendLargeAttachment']:.0f} MiB"
          f" ({peaks['BM_SendLargeAttachment'] / MIB:.1f}x the attachment; includes the copy"
          f" on disk made for preparation)")
    print(f"tarvex small messages:   {small['items_per_second']:8.0f} /s")
    print(f"smtplib small messages:  {py_small:8.0f} /s   ratio {small['items_per_second'] / py_small:.2f}")
    print("small messages to the C++ discarding server:")
    print(f"tarvex small messages:   {cpp_tarvex:8.0f} /s")
    print(f"smtplib small messages:  {cpp_smtplib:8.0f} /s   ratio {cpp_tarvex / cpp_smtplib:.2f}")


if __name__ == "__main__":
    main()
