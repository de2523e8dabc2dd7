#!/usr/bin/python3
"""Whole-process sending benchmark over TLS: `tarvex send` with a large attachment against curl
sending the same kind of message, prebuilt, the same way. Both go through one TLS terminator
(socat OPENSSL-LISTEN, TLS from the first byte, a certificate of a test authority made for the
run) in front of bench/discard_server, which throws the message away. tarvex's time includes
reading the file and its Base64 encoding; curl's message is built before the clock starts.

Usage: bench/tls_bench.py BUILD_DIR   (configured with -DTARVEX_BENCH=ON, Release)
"""

import email.mime.application
import email.mime.multipart
import email.mime.text
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from smtp_peer import listening_socket  # noqa: E402
from test_certificates import make_certificates  # noqa: E402

MIB = int(os.environ.get("TARVEX_BENCH_MIB", "50"))
RUNS = int(os.environ.get("TARVEX_BENCH_RUNS", "5"))


def free_port():
    sock = listening_socket()
    port = sock.getsockname()[1]
    sock.close()
    return port


def start_terminator(certificate, key, target):
    port = free_port()
    terminator = subprocess.Popen(
        ["socat", f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,cert={certificate},"
                  f"key={key},verify=0", f"TCP:127.0.0.1:{target}"],
        stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return terminator, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("socat did not start listening")


def best(command, env=None):
    runs = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True, env=env)
        runs.append(time.perf_counter() - start)
    return min(runs) * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench")
    program = os.path.join(build, "tarvex")
    with tempfile.TemporaryDirectory() as folder:
        files = make_certificates(folder)
        certificate, key = files["right"]
        attachment = os.path.join(folder, "big.bin")
        data = random.Random(1).randbytes(MIB << 20)
        with open(attachment, "wb") as out:
            out.write(data)
        message = email.mime.multipart.MIMEMultipart()
        message["From"], message["To"], message["Subject"] = ("bench@example.org",
                                                              "sink@example.org", "B")
        message.attach(email.mime.text.MIMEText("The file is attached."))
        message.attach(email.mime.application.MIMEApplication(data, Name="big.bin"))
        prebuilt = os.path.join(folder, "message.eml")
        with open(prebuilt, "wb") as out:
            out.write(message.as_bytes().replace(b"\n", b"\r\n"))
        size = os.path.getsize(prebuilt)

        sink = subprocess.Popen([os.path.join(build, "bench", "discard_server")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        target = int(sink.stdout.readline().split()[1])
        terminator, port = start_terminator(certificate, key, target)
        try:
            env = {k: v for k, v in os.environ.items() if k.lower() != "all_proxy"}
            tarvex_ms = best([program, "send", "--server", "localhost", "--port", str(port),
                              "--tls", "implicit", "--trust-file", files["authority"],
                              "--from", "bench@example.org", "--to", "sink@example.org",
                              "--subject", "B", "--body", "The file is attached.",
                              "--files", attachment], env=env)
            curl_ms = best(["curl", "--silent", "--show-error", "--url",
                            f"smtps://localhost:{port}", "--cacert", files["authority"],
                            "--mail-from", "bench@example.org", "--mail-rcpt",
                            "sink@example.org", "--upload-file", prebuilt], env=env)
            # The same without TLS, straight to the sink: what TLS adds to each.
            plain_tarvex_ms = best([program, "send", "--server", "127.0.0.1", "--port",
                                    str(target), "--tls", "off", "--from", "bench@example.org",
                                    "--to", "sink@example.org", "--subject", "B", "--body",
                                    "The file is attached.", "--files", attachment], env=env)
            plain_curl_ms = best(["curl", "--silent", "--show-error", "--url",
                                  f"smtp://127.0.0.1:{target}", "--mail-from",
                                  "bench@example.org", "--mail-rcpt", "sink@example.org",
                                  "--upload-file", prebuilt], env=env)
        finally:
            terminator.terminate()
            terminator.wait(timeout=10)
            sink.stdin.close()
            sink.wait(timeout=10)
    print(f"attachment: {MIB} MiB over TLS (socat terminator, best of {RUNS})")
    print(f"tarvex send, whole process:  {tarvex_ms:8.1f} ms")
    print(f"curl, prebuilt message:      {curl_ms:8.1f} ms   ratio {tarvex_ms / curl_ms:.2f}"
          + f"   ({size} bytes)")
    print(f"without TLS: tarvex {plain_tarvex_ms:.1f} ms, curl {plain_curl_ms:.1f} ms")


if __name__ == "__main__":
    main()
