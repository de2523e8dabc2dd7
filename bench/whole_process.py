#!/usr/bin/python3
"""Whole-process benchmark: the `tarvex` program as a user runs it, against the reference
programs, all in one run on one local discarding SMTP server (bench/discard_server, started
here on 127.0.0.1). Prints one table of medians, ratios and peak memory.

Usage: bench/whole_process.py [--build DIR] [--program TARVEX] [--runs N] [--gib] [--large]
  --build    a build configured with -DTARVEX_BENCH=ON (for discard_server); default build-bench
  --program  the tarvex to measure; default BUILD/tarvex
  --gib      also the peak memory of `tarvex test` with a 1 GiB attachment
  --large    only the large-attachment rows (test and send, and the 1 GiB peak with --gib)
Needs coreutils, curl and socat (Debian packages curl, socat) and Python's smtplib.
"""

import argparse
import email.mime.application
import email.mime.multipart
import email.mime.text
import fcntl
import json
import mmap
import os
import random
import shutil
import smtplib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
ATTACHMENT_MIB = 50
SMALL_COUNT = 300
SERVE_BODY_MIB = 64


def timed(argv, stdin=None, stdout=subprocess.DEVNULL):
    """Runs a program to its end; returns the wall seconds."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
    _, status = os.waitpid(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read()
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {proc.returncode}: {err.decode(errors='replace')}")
    return seconds, 0.0


def peak_of(argv):
    """Peak memory in MiB, taken by /usr/bin/time: a child forked from this process would
    count this process's own memory up to its exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(report.read().split()[-1]) / 1024


def median_of(runs, measure):
    return statistics.median(measure()[0] for _ in range(runs))


def start_sink(build, offer="--pipelining"):
    # A sink that offers PIPELINING, as every real server does, so that tarvex pipelines here;
    # with --chunking CHUNKING too.
    sink = subprocess.Popen([os.path.join(build, "bench", "discard_server"), offer],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    key, value = sink.stdout.readline().split()
    assert key == "PORT"
    return sink, int(value)


def built_message(attachment):
    """The message a mail library builds for the attachment, as the reference clients send it."""
    message = email.mime.multipart.MIMEMultipart()
    message["From"], message["To"], message["Subject"] = "bench@example.org", "sink@example.org", "B"
    message.attach(email.mime.text.MIMEText("The file is attached."))
    message.attach(email.mime.application.MIMEApplication(attachment, Name="big.bin"))
    return message.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def session_bytes(message):
    """The client's side of a whole SMTP session that sends the message."""
    stuffed = message.replace(b"\r\n.", b"\r\n..")
    if not stuffed.endswith(b"\r\n"):
        stuffed += b"\r\n"
    return (b"EHLO bench.test\r\nMAIL FROM:<bench@example.org>\r\nRCPT TO:<sink@example.org>\r\n"
            b"DATA\r\n" + stuffed + b".\r\nQUIT\r\n")


def chunked_session_bytes(message):
    """The same session with the message in one BDAT chunk: no transparency, no "." line."""
    return (b"EHLO bench.test\r\nMAIL FROM:<bench@example.org>\r\nRCPT TO:<sink@example.org>\r\n"
            b"BDAT %d LAST\r\n" % len(message) + message + b"QUIT\r\n")


def socat_replay(session_path, port):
    with open(session_path, "rb") as session:
        return timed(["socat", "-b", str(1 << 20), "-t", "10", "-", f"TCP:127.0.0.1:{port}"],
                     stdin=session)


def tarvex_send_args(program, port, body="Hello", files=None):
    argv = [program, "send", "--server", "127.0.0.1", "--port", str(port),
            "--from", "bench@example.org", "--to", "sink@example.org", "--subject", "B",
            "--bypass-password", "--body", body]
    if files:
        argv += ["--files", files]
    return argv


def smtplib_send(port, data):
    start = time.perf_counter()
    with smtplib.SMTP("127.0.0.1", port) as client:
        client.sendmail("bench@example.org", ["sink@example.org"], data)
    return time.perf_counter() - start, 0.0


class Serve:
    """One `tarvex serve` process driven over its pipes."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program, "serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=1 << 20)
        # Pipes of a megabyte, as a client moving large requests would make them.
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass
        self.next_id = 0

    # One compact encoder for every request, as a client would keep it.
    _encode = json.JSONEncoder(separators=(",", ":")).encode

    def line(self, method, params):
        self.next_id += 1
        return (self._encode({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                              "params": params}) + "\n").encode()

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def response(self):
        """The next response, past any events; the events are counted."""
        events = []
        while True:
            message = json.loads(self.proc.stdout.readline())
            if message.get("method") == "event":
                events.append(message["params"])
                continue
            return message, events

    def event(self):
        return json.loads(self.proc.stdout.readline())

    def request(self, method, params):
        self.write(self.line(method, params))
        message, events = self.response()
        if "error" in message:
            raise RuntimeError(f"{method}: {message['error']}")
        return message["result"], events

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


def serve_small(program, port, count):
    serve = Serve(program)
    try:
        obj = serve.request("create", {"progid": "Tarvex.Mailer"})[0]["object"]
        for member, value in (("Server", "127.0.0.1"), ("Port", port),
                              ("FromEmail", "bench@example.org"), ("ToEmail", "sink@example.org"),
                              ("Subject", "B")):
            serve.request("put", {"object": obj, "member": member, "value": value})
        serve.request("call", {"object": obj, "member": "PrepareEmail",
                               "args": [small_body(), ""]})
        start = time.perf_counter()
        for _ in range(count):
            _, events = serve.request("call", {"object": obj, "member": "Send"})
            finished = [e for e in events if e["name"] == "OnFinish"]
            while not finished:
                message = serve.event()
                if message.get("method") == "event" and message["params"]["name"] == "OnFinish":
                    finished = [message["params"]]
            if finished[0]["args"][0] is not True:
                raise RuntimeError(f"serve send failed: {finished[0]}")
        return count / (time.perf_counter() - start)
    finally:
        serve.close()


def write_all(fd, data):
    """Writes bytes straight from where they are, without the buffered writer's copies."""
    with memoryview(data) as view:
        done = 0
        while done < len(view):
            done += os.write(fd, view[done:])


def read_lines(fd, count):
    """Reads from fd until it has `count` whole lines, as a client taking large responses
    would: into one buffer that only grows by what arrives (a mapping of address space whose
    pages are touched as data lands, in huge pages where the system has them), each byte
    looked at once for the newline. Returns the bytes and where each line ends."""
    # Private: a shared anonymous mapping is shared memory, which the kernel does not back with
    # huge pages.
    room = mmap.mmap(-1, 1 << 30, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        room.madvise(mmap.MADV_HUGEPAGE)
    filled = 0
    ends = []
    with memoryview(room) as view:
        while len(ends) < count:
            with view[filled:] as free:
                received = os.readv(fd, [free])
            if received == 0:
                raise RuntimeError("serve ended its output early")
            at = filled
            filled += received
            while len(ends) < count:
                newline = room.find(b"\n", at, filled)
                if newline < 0:
                    break
                ends.append(newline)
                at = newline + 1
    return room, ends


def serve_large_body(program, megabytes):
    body = ("Dear reader, <p>a line of an ordinary body</p> with = and \"quotes\".\n" *
            (megabytes * MIB // 66 + 1))[:megabytes * MIB]
    serve = Serve(program)
    try:
        obj = serve.request("create", {"progid": "Tarvex.Mailer"})[0]["object"]
        # The requests are made before the clock starts, as the client's own data would be.
        requests = (serve.line("put", {"object": obj, "member": "Subject", "value": "B"}) +
                    serve.line("call", {"object": obj, "member": "PrepareEmail",
                                        "args": [body, ""]}))
        start = time.perf_counter()
        write_all(serve.proc.stdin.fileno(), requests)
        received, ends = read_lines(serve.proc.stdout.fileno(), 2)
        seconds = time.perf_counter() - start
        # Whole and right: both results, the body echoed back.
        put_response = json.loads(received[:ends[0]])
        call_start = b'{"jsonrpc":"2.0","id":%d,"result":{"value":null,"args":["' % serve.next_id
        if ("result" not in put_response or received[ends[0] + 1:ends[1]].find(call_start) != 0
                or ends[1] - ends[0] < len(body)):
            raise RuntimeError("serve answered the large body wrongly")
        received.close()
    finally:
        serve.close()
    return len(body) / seconds / 1e6


def small_body():
    body = ""
    while len(body) < 1000:
        body += "A line of an ordinary short message, for the benchmark.\n"
    return body


def per_second(count, run_one):
    start = time.perf_counter()
    for _ in range(count):
        run_one()
    return count / (time.perf_counter() - start)


def print_table(header, rows):
    """The rows under the header, each column as wide as its widest cell."""
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--program")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--gib", action="store_true")
    parser.add_argument("--large", action="store_true")
    options = parser.parse_args()
    program = os.path.abspath(options.program or os.path.join(options.build, "tarvex"))
    for tool in ("socat", "curl", "base64", "cat"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (apt-get install curl socat)")

    work = tempfile.mkdtemp(prefix="tarvex-bench-")
    rows = []

    def row(work_name, value, unit, reference=None, ref_value=None, peak=None):
        ratio = f"{value / ref_value:.2f}" if ref_value else ""
        rows.append((work_name, f"{value:.3f} {unit}" if unit == "s" else f"{value:.0f} {unit}",
                     reference or "", (f"{ref_value:.3f} s" if unit == "s" else
                                       f"{ref_value:.0f} {unit}") if ref_value else "",
                     ratio, f"{peak:.0f} MiB" if peak else ""))

    sink, port = start_sink(options.build)
    try:
        attachment = random.Random(1).randbytes(ATTACHMENT_MIB * MIB)
        image = os.path.join(work, "big.png")
        with open(image, "wb") as out:
            out.write(attachment)
        folder = os.path.join(work, "test") + "/"
        os.mkdir(folder)

        # tarvex test against base64 of the file and cat of the result.
        test_argv = [program, "test", "--folder", folder, "--html", "--body", "<p>Hi</p>",
                     "--files", image]
        result = os.path.join(folder, "TestEmail.eml")

        def test_once():
            # The references write into an output emptied before their clocks start; so
            # tarvex, whose previous result would otherwise be freed inside its clock.
            if os.path.exists(result):
                os.unlink(result)
            return timed(test_argv)
        test_time = median_of(options.runs, test_once)
        test_peak = peak_of(test_argv)

        def to_file(argv, path):
            with open(path, "wb") as out:
                return timed(argv, stdout=out)
        base64_time = median_of(options.runs, lambda: to_file(
            ["base64", "-w", "76", image], os.path.join(work, "b64.out")))
        cat_time = median_of(options.runs, lambda: to_file(
            ["cat", result], os.path.join(work, "cat.out")))
        row(f"tarvex test, {ATTACHMENT_MIB} MiB image", test_time, "s",
            "base64 -w 76 FILE > OUT", base64_time, test_peak)
        row("", test_time, "s", "cat RESULT > OUT", cat_time)

        # tarvex send against the raw replay, curl with the built message, smtplib.
        message = built_message(attachment)
        message_path = os.path.join(work, "message.eml")
        with open(message_path, "wb") as out:
            out.write(message)
        session_path = os.path.join(work, "session.smtp")
        with open(session_path, "wb") as out:
            out.write(session_bytes(message))
        send_argv = tarvex_send_args(program, port, files=image)
        send_time = median_of(options.runs, lambda: timed(send_argv))
        send_peak = peak_of(send_argv)
        replay_time = median_of(options.runs, lambda: socat_replay(session_path, port))
        curl_time = median_of(options.runs, lambda: timed(
            ["curl", "-s", f"smtp://127.0.0.1:{port}", "--mail-from", "bench@example.org",
             "--mail-rcpt", "sink@example.org", "--upload-file", message_path]))
        smtplib_time = median_of(max(1, options.runs // 2), lambda: smtplib_send(port, message))
        row(f"tarvex send, {ATTACHMENT_MIB} MiB attachment", send_time, "s",
            f"socat replay of the session ({len(message) / 1e6:.1f} MB)", replay_time, send_peak)
        row("", send_time, "s", "curl, message already built", curl_time)
        row("", send_time, "s", "Python smtplib, message already built", smtplib_time)

        # The same with CHUNKING offered: BDAT chunks against the replay of a BDAT session.
        chunk_sink, chunk_port = start_sink(options.build, "--chunking")
        try:
            chunked_path = os.path.join(work, "chunked.smtp")
            with open(chunked_path, "wb") as out:
                out.write(chunked_session_bytes(message))
            chunked_argv = tarvex_send_args(program, chunk_port, files=image)
            chunked_time = median_of(options.runs, lambda: timed(chunked_argv))
            chunked_replay = median_of(options.runs,
                                       lambda: socat_replay(chunked_path, chunk_port))
            row(f"tarvex send, {ATTACHMENT_MIB} MiB attachment, CHUNKING offered", chunked_time,
                "s", "socat replay of the BDAT session", chunked_replay, peak_of(chunked_argv))
        finally:
            chunk_sink.stdin.close()
            chunk_sink.wait()
        del message, attachment

        if not options.large:
            # Small messages.
            small = small_body()
            small_message = (f"From: bench@example.org\r\nTo: sink@example.org\r\nSubject: B\r\n\r\n"
                             + small.replace("\n", "\r\n")).encode()
            small_session = os.path.join(work, "small.smtp")
            with open(small_session, "wb") as out:
                out.write(session_bytes(small_message))
            serve_rate = statistics.median(serve_small(program, port, SMALL_COUNT)
                                           for _ in range(3))
            smtplib_rate = statistics.median(
                per_second(SMALL_COUNT, lambda: smtplib_send(port, small_message))
                for _ in range(3))
            process_count = SMALL_COUNT // 3
            send_rate = statistics.median(
                per_second(process_count, lambda: timed(tarvex_send_args(program, port, small)))
                for _ in range(3))
            socat_rate = statistics.median(
                per_second(process_count, lambda: socat_replay(small_session, port))
                for _ in range(3))
            row("tarvex serve, ~1 KB messages, one object", serve_rate, "msg/s",
                "Python smtplib, a connection each", smtplib_rate)
            row("tarvex send, one process a message", send_rate, "msg/s",
                "socat replay, one process a message", socat_rate)

            # A large body through serve.
            serve_rate = statistics.median(serve_large_body(program, SERVE_BODY_MIB)
                                           for _ in range(3))
            row(f"tarvex serve, put + call PrepareEmail, {SERVE_BODY_MIB} MiB body",
                serve_rate, "MB/s")

        if options.gib:
            os.remove(image)
            with open(image, "wb") as out:
                chunk = random.Random(2).randbytes(64 * MIB)
                for _ in range(16):
                    out.write(chunk)
            gib_peak = peak_of(test_argv)
            rows.append(("tarvex test, 1 GiB image: peak memory", f"{gib_peak:.0f} MiB", "",
                         "", f"{gib_peak / 1024:.2f}x the file", ""))
    finally:
        sink.stdin.close()
        sink.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    print_table(("work", "tarvex (median)", "reference", "reference (median)", "ratio",
                 "tarvex peak"), rows)


if __name__ == "__main__":
    main()
