#!/usr/bin/python3
"""Whole-process sending benchmark over TLS: `tarvex send --tls implicit` against curl sending
the same kind of message, prebuilt, and against socat replaying the client's side of the whole
session from a file over TLS (the floor: no building, no waiting for replies). All three go
through one TLS terminator (socat OPENSSL-LISTEN with TCP_NODELAY on both its sockets and a
1 MiB buffer, TLS from the first byte, a certificate of a test authority made for the run) in
front of bench/discard_server --pipelining, which throws the message away. tarvex's time
includes reading the file and its Base64 encoding; curl's message and the replayed session
are built before the clock starts. The three take turns, run after run; medians are printed, and the
ratios are tarvex's median over each reference's.

Usage: bench/tls_bench.py [BUILD_DIR] [--sizes LIST] [--runs N] [--nagle] [--plain]
  BUILD_DIR  configured with -DTARVEX_BENCH=ON, Release; default build-bench
  --sizes    comma-separated: "1k" (a 1 KB body, no attachment) or a number of MiB of
             attachment; default TARVEX_BENCH_MIB or 50
  --runs     runs of each sender, default TARVEX_BENCH_RUNS or 5
  --nagle    the same rows also through the terminator as it was (no nodelay, socat's
             default buffer), for comparison
  --plain    the same rows also without TLS, straight to the sink
Needs curl and socat (Debian packages curl, socat).
"""

import argparse
import email.mime.text
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from smtp_peer import listening_socket  # noqa: E402
from test_certificates import make_certificates  # noqa: E402
from whole_process import (built_message, print_table, session_bytes, small_body,  # noqa: E402
                           start_sink)

MIB = 1 << 20


def free_port():
    sock = listening_socket()
    port = sock.getsockname()[1]
    sock.close()
    return port


def start_terminator(certificate, key, target, nodelay):
    """socat terminating TLS in front of the sink. Without nodelay, on either of its sockets,
    each small reply or command that follows another not yet acknowledged waits for the
    peer's delayed ACK (40 ms and more). With it, socat's own 8 KiB buffer would have each of
    its writes go out as a segment of its own, which slows a large message by a third: the
    buffer is 1 MiB. Without nodelay the terminator is the one of the figures before
    3 January 2027, default buffer and all."""
    port = free_port()
    option = ",nodelay" if nodelay else ""
    buffer = ["-b", str(MIB)] if nodelay else []
    terminator = subprocess.Popen(
        ["socat", *buffer, f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,"
                           f"cert={certificate},key={key},verify=0{option}",
         f"TCP:127.0.0.1:{target}{option}"],
        stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return terminator, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("socat did not start listening")


class Case:
    """One message size: the attachment (or the small body), the prebuilt message and the
    client's side of the session, in files."""

    def __init__(self, folder, size):
        self.small = size == "1k"
        self.name = "1 KB body" if self.small else f"{size} MiB attachment"
        self.folder = os.path.join(folder, size)
        os.mkdir(self.folder)
        if self.small:
            self.body = small_body()
            text = email.mime.text.MIMEText(self.body)
            text["From"], text["To"], text["Subject"] = ("bench@example.org", "sink@example.org",
                                                         "B")
            message = text.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            self.attachment = None
        else:
            self.body = "The file is attached."
            # randbytes takes at most 2**31 bits at a time.
            chunks = random.Random(1)
            data = b"".join(chunks.randbytes(min(64, int(size) - at) * MIB)
                            for at in range(0, int(size), 64))
            self.attachment = os.path.join(self.folder, "big.bin")
            with open(self.attachment, "wb") as out:
                out.write(data)
            message = built_message(data)
            del data
        self.message = os.path.join(self.folder, "message.eml")
        with open(self.message, "wb") as out:
            out.write(message)
        self.wire_bytes = len(message)
        self.session = os.path.join(self.folder, "session.smtp")
        with open(self.session, "wb") as out:
            out.write(session_bytes(message))


def senders(program, case, authority, port, tls):
    """The three commands, over TLS to the terminator's port or plainly to the sink's."""
    host = "localhost" if tls else "127.0.0.1"
    tarvex = [program, "send", "--server", host, "--port", str(port),
              "--tls", "implicit" if tls else "off", "--from", "bench@example.org",
              "--to", "sink@example.org", "--subject", "B", "--body", case.body]
    if tls:
        tarvex += ["--trust-file", authority]
    if case.attachment:
        tarvex += ["--files", case.attachment]
    curl = ["curl", "--silent", "--show-error", "--url",
            f"{'smtps' if tls else 'smtp'}://{host}:{port}", "--mail-from",
            "bench@example.org", "--mail-rcpt", "sink@example.org", "--upload-file",
            case.message]
    if tls:
        curl += ["--cacert", authority]
    peer = (f"OPENSSL:localhost:{port},cafile={authority},nodelay" if tls
            else f"TCP:127.0.0.1:{port},nodelay")
    replay = ["socat", "-b", str(MIB), "-t", "10", "-", peer]
    return [("tarvex send", tarvex, None), ("curl, prebuilt message", curl, None),
            ("socat replay of the session", replay, case.session)]


def run_once(argv, stdin_path):
    """Wall seconds of one whole process, with its input opened before the clock starts."""
    with open(stdin_path or os.devnull, "rb") as stdin:
        start = time.perf_counter()
        proc = subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {proc.returncode}: "
                           f"{proc.stderr.decode(errors='replace')}")
    return seconds


def measure(commands, runs):
    """Medians in ms, the commands taking turns run after run."""
    times = {name: [] for name, _, _ in commands}
    for _ in range(runs):
        for name, argv, stdin_path in commands:
            times[name].append(run_once(argv, stdin_path))
    return {name: statistics.median(runs) * 1000 for name, runs in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--sizes", default=os.environ.get("TARVEX_BENCH_MIB", "50"))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("TARVEX_BENCH_RUNS", "5")))
    parser.add_argument("--nagle", action="store_true")
    parser.add_argument("--plain", action="store_true")
    options = parser.parse_args()
    program = os.path.abspath(os.path.join(options.build, "tarvex"))
    for tool in ("socat", "curl"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (apt-get install curl socat)")
    # curl would take a proxy from the environment.
    for name in ("all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)

    rows = []
    with tempfile.TemporaryDirectory(prefix="tarvex-tls-bench-") as folder:
        files = make_certificates(folder)
        certificate, key = files["right"]
        sink, target = start_sink(options.build)
        routes = [("TLS, terminator with nodelay", True, True)]
        if options.nagle:
            routes.append(("TLS, old terminator (no nodelay)", True, False))
        if options.plain:
            routes.append(("without TLS", False, None))
        terminators = []
        try:
            ports = {}
            for route, tls, nodelay in routes:
                if tls:
                    terminator, ports[route] = start_terminator(certificate, key, target, nodelay)
                    terminators.append(terminator)
                else:
                    ports[route] = target
            for size in options.sizes.split(","):
                case = Case(folder, size.strip().lower())
                for route, tls, _ in routes:
                    medians = measure(senders(program, case, files["authority"], ports[route],
                                              tls), options.runs)
                    rows.append((case.name, case.wire_bytes, route, medians))
                shutil.rmtree(case.folder)
        finally:
            for terminator in terminators:
                terminator.terminate()
                terminator.wait(timeout=10)
            sink.stdin.close()
            sink.wait(timeout=10)

    print(f"medians of {options.runs} runs, the senders taking turns; ratio = tarvex / reference")
    header = ("message", "route", "tarvex send", "curl prebuilt", "ratio", "socat replay",
              "ratio")
    table = []
    for name, wire_bytes, route, medians in rows:
        ours = medians["tarvex send"]
        curl = medians["curl, prebuilt message"]
        replay = medians["socat replay of the session"]
        table.append((f"{name} ({wire_bytes / 1e6:.1f} MB)" if wire_bytes > 1e5 else
                      f"{name} ({wire_bytes} bytes)", route, f"{ours:.1f} ms", f"{curl:.1f} ms",
                      f"{ours / curl:.2f}", f"{replay:.1f} ms", f"{ours / replay:.2f}"))
    print_table(header, table)


if __name__ == "__main__":
    main()
