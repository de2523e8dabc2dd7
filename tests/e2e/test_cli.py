"""The `tarvex` command line driven as a shell script drives it, against a real SMTP server."""

import base64
import email
import email.policy
import json
import os
import pty
import re
import socket
import subprocess
import threading

import pytest

from conftest import ROOT, TIMEOUT, FullBacklog, clean_env
from smtp_peer import ACCOUNT, RealPeer

USER, PASSWORD = ACCOUNT
PNG = bytes(range(256)) * 12 + b"\x89PNG tail"


def run(program, *args, env=None, input=None, **kwargs):
    return subprocess.run(
        [program, *args],
        input=input,
        capture_output=True,
        env=env if env is not None else clean_env(),
        timeout=TIMEOUT,
        **kwargs,
    )


@pytest.fixture
def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def send_args(server, *extra):
    return [
        "send", "--server", "127.0.0.1", "--port", str(server.port),
        "--from", "me@example.org", "--from-name", "Me Myself", "--user", USER,
        "--to", "a@x.org*b@y.org", "--subject", "Hi there", *extra,
    ]


def password_env():
    env = clean_env()
    env["MAIL_PASSWORD"] = PASSWORD
    return env


def test_html_with_inline_image_is_delivered(program, online, smtp_server, tmp_path):
    page = tmp_path / "page.html"
    page.write_text('<html><body><p>Hello <img src="logo.png"></p></body></html>\n')
    (tmp_path / "logo.png").write_bytes(PNG)
    done = run(program, *send_args(smtp_server, "--html", "--body-file", str(page),
                                   "--files", "logo.png", "--password-env", "MAIL_PASSWORD"),
               env=password_env(), cwd=tmp_path)
    assert (done.returncode, done.stderr, done.stdout) == (0, b"", b"")

    [received] = smtp_server.wait_for_messages()
    assert received.mail_from == "me@example.org"
    assert received.rcpt_tos == ["a@x.org", "b@y.org"]
    assert [logon[1:] for logon in smtp_server.logons] == [(USER, PASSWORD, True)]
    message = received.message
    assert message["Subject"] == "Hi there"
    assert message.get_content_type() == "multipart/related"
    parts = {part.get_content_type(): part for part in message.walk()}
    html = parts["text/html"].get_payload(decode=True).decode("latin-1")
    cid = re.search(r'SRC="cid:([^"]+)"', html).group(1)
    image = parts["image/png"]
    assert image["Content-ID"] == f"<{cid}>"
    assert image.get_payload(decode=True) == PNG
    assert received.path.read_bytes() == received.content


def test_plain_text_with_attachment_and_line_ends_made_crlf(program, online, smtp_server,
                                                             tmp_path):
    report = tmp_path / "report.csv"
    report.write_bytes(b"a,b\n1,2\n")
    password = tmp_path / "password"
    password.write_text(PASSWORD + "\nanything after the first line\n")
    done = run(program, *send_args(smtp_server, "--body-file", "-", "--files", str(report),
                                   "--password-file", str(password)),
               input=b"line one\nline two\rline three\r\n")
    assert done.returncode == 0, done.stderr

    [received] = smtp_server.wait_for_messages()
    assert b"line one\r\nline two\r\nline three\r\n" in received.content
    attachments = [p for p in received.message.walk() if p.get_filename()]
    assert [a.get_filename() for a in attachments] == ["report.csv"]
    assert attachments[0].get_payload(decode=True) == b"a,b\n1,2\n"


def test_verbose_reports_the_traffic_with_credentials_masked(program, online, smtp_server):
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--password-env",
                                   "MAIL_PASSWORD", "--verbose"), env=password_env())
    assert done.returncode == 0, done.stderr
    report = done.stderr.decode("latin-1")
    # Each item once, on lines of its own, with no blank line between.
    assert report.startswith("IN: 220 ")
    assert "\nOUT: EHLO " in report
    assert "\nOUT: MAIL FROM: <me@example.org>\n" in report
    assert "\nOUT: QUIT\n" in report
    assert "\n\n" not in report and "\r" not in report
    assert report.count("OUT: MAIL FROM:") == 1
    assert "********" in report
    secrets = [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
               base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode(),
               base64.b64encode(f"{USER}\0{USER}\0{PASSWORD}".encode()).decode()]
    for secret in secrets:
        assert secret not in report
    assert done.stdout == b""


def test_verbose_time_puts_the_milliseconds_before_each_item(program, online, smtp_server):
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--password-env",
                                   "MAIL_PASSWORD", "--verbose=time"), env=password_env())
    assert done.returncode == 0, done.stderr
    items = [line for line in done.stderr.decode("latin-1").splitlines()
             if re.match(r"\[\d+ ms\] ", line)]
    assert items[0].split("] ", 1)[1].startswith("IN: 220 ")
    assert any(item.split("] ", 1)[1].startswith("OUT: QUIT") for item in items)
    times = [int(item[1:].split(" ", 1)[0]) for item in items]
    assert times == sorted(times)
    assert run(program, "send", "--verbose=loud").returncode == 64


def test_password_typed_at_a_terminal_prompt(program, online, smtp_server):
    typist, terminal = pty.openpty()
    try:
        proc = subprocess.Popen([program, *send_args(smtp_server, "--body", "Hi")],
                                stdin=terminal, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=clean_env())
        os.write(typist, PASSWORD.encode() + b"\n")
        _, err = proc.communicate(timeout=TIMEOUT)
    finally:
        os.close(typist)
        os.close(terminal)
    assert proc.returncode == 0, err
    assert [logon[1:] for logon in smtp_server.logons] == [(USER, PASSWORD, True)]


@pytest.mark.parametrize("args", [
    ["--password", "hunter2"],
    ["--password=hunter2"],
])
def test_password_as_an_option_value_is_refused(program, args):
    done = run(program, "send", "--server", "127.0.0.1", *args)
    assert done.returncode == 64
    assert b"hunter2" not in done.stderr + done.stdout
    assert b"--password-env" in done.stderr


@pytest.mark.parametrize("args", [
    ["send", "--no-such-option"],
    ["send", "--body", "a", "--body-file", "b"],
    ["send", "--timeout", "0"],
    ["test"],
    ["probe", "extra"],
    ["serve", "--no-such-option"],
    ["no-such-command"],
    [],
])
def test_bad_usage_exits_64(program, args):
    done = run(program, *args)
    assert done.returncode == 64, done.stderr
    assert done.stderr


@pytest.mark.parametrize("args,shows", [
    (["--help"], "send"),
    (["--help"], "75  temporary failure"),
    (["send", "--help"], "77  authentication refused or required"),
    (["send", "--help"], "--password-env"),
    (["test", "--help"], "--folder"),
    (["probe", "--help"], "online="),
    (["serve", "--help"], "JSON-RPC"),
    (["typelib", "--help"], "IDL"),
])
def test_help(program, args, shows):
    done = run(program, *args)
    assert done.returncode == 0
    assert shows in done.stdout.decode()


def test_test_writes_the_message_file(program, tmp_path):
    (tmp_path / "logo.png").write_bytes(PNG)
    done = run(program, "test", "--folder", str(tmp_path), "--subject", "Preview",
               "--body", '<p><img src="logo.png"></p>', "--files", "logo.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    path = tmp_path / "TestEmail.eml"
    assert done.stdout.decode() == f"{path}\n"
    message = email.message_from_bytes(path.read_bytes())
    assert message["Subject"] == "Preview"
    parts = {p.get_content_type(): p for p in message.walk()}
    assert parts["image/png"].get_payload(decode=True) == PNG


def test_probe_prints_both_probes_for_a_script(program):
    done = run(program, "probe")
    assert done.returncode == 0
    assert re.fullmatch(r"online=(true|false)\nproxy=false\n", done.stdout.decode())
    env = clean_env()
    env["ALL_PROXY"] = "socks5://127.0.0.1:1080"
    behind = run(program, "probe", env=env)
    assert behind.stdout.decode().endswith("proxy=true\n")


# ---- exit codes: one row a situation, against real servers ----

class StrictServer(RealPeer):
    """The test server with replies of our choosing: a logon demanded before MAIL FROM, a
    reply to every RCPT TO, a reply to the end of data."""

    def __init__(self, require_logon=False, rcpt_reply=None, data_reply=None):
        self.require_logon = require_logon
        self.rcpt_reply = rcpt_reply
        self.data_reply = data_reply
        super().__init__()

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.require_logon and not session.authenticated:
            return "530 5.7.0 Authentication required"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.rcpt_reply and not self.rcpt_reply.startswith("2"):
            return self.rcpt_reply
        envelope.rcpt_tos.append(address)
        return self.rcpt_reply or "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.data_reply:
            return self.data_reply
        return await super().handle_DATA(server, session, envelope)


class RawServer:
    """A listener that greets each connection with fixed bytes, or stays silent."""

    def __init__(self, greeting=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.greeting = greeting
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        if self.greeting is None:
            return  # connections wait in the backlog, unanswered
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.sendall(self.greeting)
            conn.recv(1024)

    def stop(self):
        self.sock.close()


def has_last_reply(program):
    return "LastReply" in run(program, "typelib").stdout.decode()


ROWS = {
    # name: (server, extra args ("!--x" leaves --x out), environment changes, status, stderr
    # lines expected)
    "sent": ("plain", ["--password-env", "MAIL_PASSWORD"], {}, 0, []),
    "no sender": ("plain", ["!--from"], {}, 64, ["--from is needed"]),
    "port out of range": ("none", ["--port", "68061"], {}, 64, ["from 1 to 65535"]),
    "to past the component's form": ("plain", ["--to", "Bob <bob"], {}, 64, ["--to Bob <bob:"]),
    "data refused": ("data 554", ["--password-env", "MAIL_PASSWORD"], {}, 65,
                     ["tarvex send: 554 5.6.0 Message refused"]),
    "attachment missing": ("plain", ["--files", "nope.png"], {}, 66,
                           ["--files: nope.png: No such file or directory"]),
    "body file a device": ("plain", ["!--body", "--body-file", "/dev/zero"], {}, 66,
                           ["--body-file: /dev/zero: is a device, not a file"]),
    "recipient refused": ("rcpt 550", ["--password-env", "MAIL_PASSWORD"], {}, 67,
                          ["tarvex send: 550"]),
    "connection refused": ("closed", [], {}, 69,
                           ["Error number: 111", "port {port}: connection refused"]),
    "service closing": ("greet 421", [], {}, 69, ["tarvex send: 421"]),
    "behind a proxy": ("none", ["--server", "relay.example"],
                       {"ALL_PROXY": "socks5://127.0.0.1:9"}, 69,
                       ["tarvex send: not sent: a proxy is set",
                        "the environment variable ALL_PROXY is set"]),
    "a loopback relay behind a proxy": ("plain", ["--password-env", "MAIL_PASSWORD"],
                                        {"ALL_PROXY": "socks5://127.0.0.1:9"}, 0, []),
    "recipient later": ("rcpt 450", ["--password-env", "MAIL_PASSWORD"], {}, 75,
                        ["tarvex send: 450"]),
    "no answer": ("silent", ["--timeout", "1"], {}, 75,
                  ["tarvex send: no greeting from 127.0.0.1 port {port} within 1 seconds",
                   "tarvex send: No greeting from the server within 1 seconds.",
                   "--tls implicit"]),
    "TLS where the greeting should be": ("greet tls", [], {}, 78,
                                         ["port {port} expects TLS from the first byte: use "
                                          "--tls implicit"]),
    "connect unanswered": ("full backlog", ["--timeout", "2"], {}, 75,
                           ["tarvex send: No connection to the server within 2 seconds.",
                            "port {port}: no answer"]),
    "wrong password": ("plain", ["--password-env", "WRONG"], {"WRONG": "not it"}, 77,
                       [f"refused the sign-in as `{USER}` (--user)", "tarvex send: 535"]),
    "wrong password, the name from --from": (
        "plain", ["!--user", "--password-env", "WRONG"], {"WRONG": "not it"}, 77,
        ["refused the sign-in as `me` (the part of --from before the @; --user gives another)"]),
    "password required": ("plain", [], {}, 77,
                          ["tarvex send: Password required.", "--password-env VAR"]),
    "logon demanded": ("logon 530", ["--bypass-password"], {}, 77, ["tarvex send: 530"]),
    "loose account file": ("plain", ["--config", "{loose}"], {}, 78, ["chmod 600"]),
    "malformed account file": ("plain", ["--config", "{malformed}"], {}, 78,
                               ["malformed:2: unknown key servr (did you mean server?)"]),
}


def start_server(kind):
    if kind == "plain":
        return StrictServer()
    if kind == "data 554":
        return StrictServer(data_reply="554 5.6.0 Message refused")
    if kind == "rcpt 550":
        return StrictServer(rcpt_reply="550 5.1.1 Mailbox unavailable")
    if kind == "rcpt 450":
        return StrictServer(rcpt_reply="450 4.2.0 Try again later")
    if kind == "logon 530":
        return StrictServer(require_logon=True)
    if kind == "greet 421":
        return RawServer(b"421 4.3.2 Service shutting down\r\n")
    if kind == "greet tls":
        # A TLS alert record, as a server that expects a handshake may send at once.
        return RawServer(b"\x15\x03\x03\x00\x02\x02\x32")
    if kind == "silent":
        return RawServer()
    if kind == "full backlog":
        return FullBacklog()
    return None


@pytest.mark.parametrize("name", ROWS)
def test_exit_status_names_the_situation(program, online, closed_port, tmp_path, name):
    kind, extra, changes, status, lines = ROWS[name]
    server = start_server(kind)
    port = server.port if server else closed_port
    loose = tmp_path / "loose"
    loose.write_text(f"[account default]\npassword-file = {tmp_path / 'pw'}\n")
    loose.chmod(0o644)
    (tmp_path / "malformed").write_text("[account default]\nservr = x\n")
    extra = [arg.format(loose=loose, malformed=tmp_path / "malformed") for arg in extra]
    env = password_env()
    env.update(changes)
    base = {"--server": "127.0.0.1", "--port": str(port), "--from": "me@example.org",
            "--user": USER, "--to": "you@example.org", "--body": "Hi"}
    for arg in extra:
        if arg.startswith("!"):
            del base[arg[1:]]
        elif arg in base:
            del base[arg]
    args = [part for option in base.items() for part in option]
    args += [arg for arg in extra if not arg.startswith("!")]
    try:
        done = run(program, "send", *args, env=env, cwd=tmp_path)
    finally:
        if server:
            server.stop()
    err = done.stderr.decode()
    assert done.returncode == status, err
    for line in lines:
        assert line.format(port=port) in err
    assert done.stdout == b""


@pytest.mark.parametrize("kind,code,words", [
    ("logon 530", "530", "530 5.7.0 Authentication required"),
    ("rcpt 550", "550", "550 5.1.1 Mailbox unavailable"),
])
def test_a_bare_code_is_followed_by_the_servers_words(program, online, kind, code, words):
    if not has_last_reply(program):
        pytest.skip("this component keeps no LastReply yet")
    server = start_server(kind)
    try:
        extra = ["--bypass-password"] if kind == "logon 530" else ["--password-env",
                                                                   "MAIL_PASSWORD"]
        done = run(program, *send_args(server, "--body", "Hi", *extra), env=password_env())
    finally:
        server.stop()
    first, *rest = done.stderr.decode().splitlines()
    assert first == f"tarvex send: 127.0.0.1 port {server.port} " + (
        "wants a sign-in before it takes the message" if code == "530"
        else "refused the recipient `a@x.org` (--to)")
    assert rest == [f"tarvex send: {code}", f"tarvex send: the server replied: {words}"]


def test_skip_missing_sends_without_the_files_that_cannot_be_read(program, online,
                                                                   smtp_server, tmp_path):
    (tmp_path / "report.csv").write_bytes(b"a,b\n")
    (tmp_path / "folder").mkdir()
    done = run(program, *send_args(smtp_server, "--body", "Hi",
                                   "--files", "nope.png*folder*report.csv", "--skip-missing",
                                   "--password-env", "MAIL_PASSWORD"),
               env=password_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode().splitlines() == [
        "tarvex send: warning: nope.png: No such file or directory; it is left out",
        "tarvex send: warning: folder: is a folder, not a file; it is left out"]
    [received] = smtp_server.wait_for_messages()
    assert [p.get_filename() for p in received.message.walk() if p.get_filename()] == [
        "report.csv"]


def test_test_into_a_missing_folder_exits_73(program, tmp_path):
    done = run(program, "test", "--folder", str(tmp_path / "nope"), "--body", "<p>Hi</p>")
    assert done.returncode == 73
    assert done.stderr.decode() == "tarvex test: Invalid folder path.\n"


def test_misspelt_commands_and_options_get_a_suggestion(program):
    assert b"did you mean send?" in run(program, "sned").stderr
    assert b"--serer: did you mean --server?" in run(program, "send", "--serer", "x").stderr
    version = run(program, "-V")
    assert version.returncode == 0 and version.stdout.startswith(b"tarvex ")


# ---- recipients in header forms ----

def test_to_repeats_and_takes_header_forms(program, online, smtp_server):
    done = run(program, "send", "--server", "127.0.0.1", "--port", str(smtp_server.port),
               "--from", "me@example.org", "--user", USER, "--password-env", "MAIL_PASSWORD",
               "--to", "Bob <b@example.org>, plain@example.org",
               "--to", '"Smith, John" <j@example.org>', "--body", "Hi", env=password_env())
    assert done.returncode == 0, done.stderr
    [received] = smtp_server.wait_for_messages()
    assert received.rcpt_tos == ["b@example.org", "plain@example.org", "j@example.org"]
    to = " ".join(received.message["To"].split())
    assert to == 'Bob <b@example.org>, <plain@example.org>, "Smith, John" <j@example.org>'


# ---- accounts ----

def test_an_account_gives_what_the_command_line_leaves_out(program, online, smtp_server,
                                                            tmp_path):
    config = tmp_path / "xdg" / "tarvex" / "config"
    config.parent.mkdir(parents=True)
    (tmp_path / "pw").write_text(PASSWORD + "\n")
    config.write_text(
        "[defaults]\nserver = 127.0.0.1\n"
        f"[account default]\nport = 1\nfrom = wrong@example.org\n"
        f"[account work]\nport = {smtp_server.port}\nfrom = me@example.org\nuser = {USER}\n"
        f"password-command = cat {tmp_path / 'pw'}\n")
    config.chmod(0o600)
    env = clean_env()
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    done = run(program, "send", "--account", "work", "--from", "cli@example.org",
               "--to", "you@example.org", "--body", "Hi", env=env)
    assert done.returncode == 0, done.stderr
    [received] = smtp_server.wait_for_messages()
    assert received.mail_from == "cli@example.org"
    assert [logon[1:] for logon in smtp_server.logons] == [(USER, PASSWORD, True)]


# ---- the outcome as JSON ----

def test_json_reports_the_outcome(program, online, smtp_server, closed_port):
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--json", "--password-env",
                                   "MAIL_PASSWORD"), env=password_env())
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["success"] is True and report["exit_code"] == 0 and report["error"] == ""
    assert (report["server"], report["port"]) == ("127.0.0.1", smtp_server.port)
    assert report["recipients"] == [
        {"address": "a@x.org", "code": 250, "text": report["recipients"][0]["text"],
         "accepted": True},
        {"address": "b@y.org", "code": 250, "text": report["recipients"][1]["text"],
         "accepted": True}]
    assert all(r["text"].startswith("250") for r in report["recipients"])
    [received] = smtp_server.wait_for_messages()
    assert report["queued_as"].startswith("250 ") and report["queued_as"].endswith("\r\n")
    assert report["message_id"] == received.message["Message-ID"]
    assert report["size"] == len(received.content) or report["size"] > len("Hi")
    assert report["auth"] == "PLAIN" or report["auth"] == "LOGIN"
    assert report["tls"] is None
    assert report["bytes_sent"] > len("Hi") and report["seconds"] >= 0
    assert done.stdout.count(b"\n") == 1
    # The server's answer to QUIT was its last.
    assert report["last_reply"].startswith("221 ") and report["last_reply"].endswith("\r\n")

    failed = run(program, "send", "--server", "127.0.0.1", "--port", str(closed_port),
                 "--from", "me@example.org", "--to", "you@example.org", "--body", "Hi",
                 "--json")
    report = json.loads(failed.stdout)
    assert (failed.returncode, report["exit_code"], report["success"]) == (69, 69, False)
    assert report["error"].endswith("Error number: 111")
    assert report["last_reply"] == ""  # no server ever answered
    assert report["causes"] == ["nothing listens there: check --server and --port (25, 587 for "
                                "submission, 465 for TLS from the first byte)"]
    assert (report["queued_as"], report["message_id"], report["auth"], report["size"],
            report["tls"]) == (None, None, None, None, None)
    assert report["recipients"] == [{"address": "you@example.org", "code": None, "text": None,
                                     "accepted": False}]
    assert failed.stderr.decode().splitlines()[:2] == [
        f"tarvex send: could not connect to 127.0.0.1 port {closed_port}: connection refused",
        "tarvex send: Winsock error - Failed to connect to server. Error number: 111"]


def test_json_reports_a_refusal_recipient_by_recipient(program, online, start_smtp_server):
    server = start_smtp_server(reject={"b@y.org"})
    done = run(program, *send_args(server, "--body", "Hi", "--password-env", "MAIL_PASSWORD",
                                   "--json"), env=password_env())
    assert done.returncode == 67, done.stderr
    report = json.loads(done.stdout)
    assert (report["success"], report["queued_as"], report["size"]) == (False, None, None)
    assert [(r["address"], r["accepted"]) for r in report["recipients"]] == [
        ("a@x.org", True), ("b@y.org", False)]
    assert report["recipients"][1]["code"] == 550
    assert report["recipients"][1]["text"].startswith("550")
    assert report["auth"] in ("PLAIN", "LOGIN")


# ---- the log ----

LOG_LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)((?: [a-z_]+=(?:\"(?:[^\"\\\\]|\\\\.)*\"|\S+))+)")


def log_fields(line):
    """The key=value pairs of one log line, quoted values read as JSON strings."""
    match = LOG_LINE.fullmatch(line)
    assert match, line
    fields = {}
    for key, value in re.findall(r' ([a-z_]+)=("(?:[^"\\]|\\.)*"|\S+)', match.group(2)):
        fields[key] = json.loads(value) if value.startswith('"') else value
    return fields


def test_the_log_has_a_line_for_each_message_and_no_secret(program, online, start_smtp_server,
                                                            tmp_path, closed_port):
    server = start_smtp_server()
    config = tmp_path / "xdg" / "tarvex" / "config"
    config.parent.mkdir(parents=True)
    log = tmp_path / "sent.log"
    config.write_text(f"[account work]\nserver = 127.0.0.1\nport = {server.port}\n"
                      f"from = me@example.org\nuser = {USER}\nlogfile = {log}\n")
    config.chmod(0o600)
    env = password_env()
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    sent = run(program, "send", "--account", "work", "--to", "a@x.org*b@y.org", "--body", "Hi",
               "--password-env", "MAIL_PASSWORD", env=env)
    assert sent.returncode == 0, sent.stderr
    refused = run(program, "send", "--server", "127.0.0.1", "--port", str(closed_port),
                  "--from", "me@example.org", "--to", "you@example.org", "--body", "Hi",
                  "--log", str(log), env=env)
    assert refused.returncode == 69
    # Bad usage is no message: no line.
    assert run(program, "send", "--log", str(log), "--server", "x", env=env).returncode == 64

    text = log.read_text()
    assert text.endswith("\n") and PASSWORD not in text
    assert base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode() not in text
    assert oct(log.stat().st_mode & 0o777) == "0o600"
    first, second = [log_fields(line) for line in text.splitlines()]
    [received] = server.wait_for_messages()
    assert first == {"account": "work", "server": "127.0.0.1", "port": str(server.port),
                     "tls": "off", "auth": first["auth"], "from": "me@example.org",
                     "recipients": "a@x.org,b@y.org", "size": first["size"],
                     "reply": first["reply"], "exit": "0"}
    assert first["auth"] in ("PLAIN", "LOGIN") and first["reply"].startswith("250")
    assert int(first["size"]) > len("Hi")
    assert second == {"account": "-", "server": "127.0.0.1", "port": str(closed_port),
                      "tls": "off", "auth": "none", "from": "me@example.org",
                      "recipients": "you@example.org", "size": "-",
                      "failure": "connect_failed",
                      "error": f"could not connect to 127.0.0.1 port {closed_port}: "
                               "connection refused",
                      "exit": "69"}


def test_a_log_that_cannot_be_written_stops_the_send_before_it_begins(program, online,
                                                                      smtp_server, tmp_path):
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--password-env",
                                   "MAIL_PASSWORD", "--log", str(tmp_path / "no" / "log")),
               env=password_env())
    assert done.returncode == 73, done.stderr
    assert f"--log {tmp_path / 'no' / 'log'}: cannot be appended to" in done.stderr.decode()
    assert smtp_server.messages == []
    bad = run(program, "send", "--syslog=kern", "--server", "x")
    assert bad.returncode == 64 and b"--syslog" in bad.stderr


# ---- texts from the server on a terminal ----

def test_verbose_escapes_control_characters_on_a_terminal_only(program, online, tmp_path):
    server = StrictServer(rcpt_reply="250 2.1.5 ok\x1b]0;owned\x07")
    try:
        args = send_args(server, "--body", "Hi", "--verbose", "--password-env", "MAIL_PASSWORD")
        piped = run(program, *args, env=password_env())
        reader, terminal = pty.openpty()
        try:
            proc = subprocess.Popen([program, *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=terminal, env=password_env())
            os.close(terminal)
            shown = b""
            while True:
                try:
                    chunk = os.read(reader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            proc.wait(timeout=TIMEOUT)
        finally:
            os.close(reader)
    finally:
        server.stop()
    assert piped.returncode == 0, piped.stderr
    assert b"\nIN: 250 2.1.5 ok\x1b]0;owned\x07\n" in piped.stderr
    assert proc.returncode == 0
    assert b"\x1b]0;owned" not in shown
    assert b"IN: 250 2.1.5 ok\\x1b]0;owned\\x07" in shown


# ---- the man page and the completion keep up with the options ----

@pytest.mark.parametrize("command", ["send", "batch", "test", "serve"])
def test_man_page_and_completion_name_every_option(program, command):
    shown = run(program, command, "--help").stdout.decode()
    options = set(re.findall(r"^\s+(?:-h,)?(--[a-z-]+)", shown, re.M))
    assert "--help" in options and len(options) > 1
    manual = (ROOT / "docs" / "tarvex.1").read_text().replace("\\-", "-")
    completion = (ROOT / "host" / "completion" / "tarvex.bash").read_text()
    for option in options - {"--help"}:
        assert option in manual, option
        assert option in completion, option


def test_completion_offers_commands_options_and_accounts(tmp_path):
    config = tmp_path / "tarvex" / "config"
    config.parent.mkdir()
    config.write_text("[account work]\nserver = x\n[account home]\n")
    script = ROOT / "host" / "completion" / "tarvex.bash"

    def complete(*words):
        line = " ".join(f"'{w}'" for w in words)
        done = subprocess.run(
            ["bash", "-c", f"source '{script}'; COMP_WORDS=(tarvex {line}); "
                           f"COMP_CWORD={len(words)}; _tarvex; printf '%s\\n' \"${{COMPREPLY[@]}}\""],
            capture_output=True, env={**clean_env(), "XDG_CONFIG_HOME": str(tmp_path)},
            timeout=TIMEOUT)
        return done.stdout.decode().split()

    assert complete("se") == ["send", "serve", "sendmail"]
    assert complete("send", "--js") == ["--json"]
    assert sorted(complete("send", "--account", "")) == ["home", "work"]


@pytest.mark.parametrize("pipelining", [False, True])
def test_a_refused_recipient_exits_67_whether_or_not_commands_go_together(
        program, online, start_smtp_server, pipelining):
    server = start_smtp_server(reject={"b@y.org"}, pipelining=pipelining)
    done = run(program, *send_args(server, "--body", "Hi", "--password-env", "MAIL_PASSWORD"),
               env=password_env())
    assert done.returncode == 67, done.stderr
    assert done.stderr.decode().splitlines()[:2] == [
        f"tarvex send: 127.0.0.1 port {server.port} refused the recipient `b@y.org` (--to)",
        "tarvex send: 550"]
    assert server.messages == []


def test_error_lines_show_the_servers_control_characters_escaped(program, online):
    server = StrictServer(data_reply="554 5.6.0 no\x1b[2J\x07 thanks")
    try:
        done = run(program, *send_args(server, "--body", "Hi", "--password-env",
                                       "MAIL_PASSWORD"), env=password_env())
    finally:
        server.stop()
    assert done.returncode == 65
    assert done.stderr == (f"tarvex send: 127.0.0.1 port {server.port} refused the message after "
                           "it was sent\n").encode() + b"tarvex send: 554 5.6.0 no\\x1b[2J\\x07 thanks\n"


# ---- the charset ----

@pytest.mark.parametrize("subject, charset", [
    ("Gr\u00fc\u00dfe \u2014 5 \u20ac", "utf-8"),  # fits Windows-1252, and is not ASCII
    ("Gr\u00fc\u00dfe \u2014 5 \u20ac \U0001F600", "utf-8"),
    ("\u041f\u0440\u0438\u0432\u0435\u0442", "utf-8"),
])
def test_charset_auto_takes_utf8_for_any_text_beyond_ascii(program, online, smtp_server,
                                                           subject, charset):
    done = run(program, "send", "--server", "127.0.0.1", "--port", str(smtp_server.port),
               "--from", "me@example.org", "--to", "you@example.org", "--bypass-password",
               "--subject", subject, "--body", "caf\u00e9")
    assert done.returncode == 0, done.stderr
    [received] = smtp_server.wait_for_messages()
    message = email.message_from_bytes(received.content, policy=email.policy.default)
    assert message["Subject"] == subject
    assert message.get_content_charset() == charset
    assert message.get_content().rstrip("\r\n") == "caf\u00e9"


def test_charset_utf8_needs_smtputf8_for_a_unicode_local_part(program, online,
                                                              start_smtp_server):
    plain = start_smtp_server()
    done = run(program, "send", "--server", "127.0.0.1", "--port", str(plain.port),
               "--from", "me@example.org", "--bypass-password", "--to", "zo\u00eb@example.org",
               "--body", "Hi")
    assert done.returncode != 0
    assert "<zo\u00eb@example.org>" in done.stderr.decode()
    assert "SMTPUTF8" in done.stderr.decode()
    assert plain.messages == []

    offering = start_smtp_server(smtputf8=True)
    done = run(program, "send", "--server", "127.0.0.1", "--port", str(offering.port),
               "--from", "me@example.org", "--bypass-password",
               "--to", "Zo\u00eb <zo\u00eb@b\u00fccher.example>", "--body", "Hi")
    assert done.returncode == 0, done.stderr
    [received] = offering.wait_for_messages()
    assert received.rcpt_tos == ["zo\u00eb@b\u00fccher.example"]
    assert received.mail_options == ["SMTPUTF8"]


def test_charset_is_an_option_and_an_account_key(program, tmp_path, online, smtp_server):
    assert run(program, "send", "--charset", "latin2", "--server", "x").returncode == 64
    config = tmp_path / "xdg" / "tarvex" / "config"
    config.parent.mkdir(parents=True)
    env = clean_env()
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    env["MAIL_PASSWORD"] = PASSWORD

    config.write_text("[defaults]\ncharset = latin2\n")
    done = run(program, *send_args(smtp_server, "--password-env", "MAIL_PASSWORD",
                                   "--body", "Hi"), env=env)
    assert done.returncode == 78
    assert "charset = latin2: Invalid property value" in done.stderr.decode()

    config.write_text("[defaults]\ncharset = UTF-8\n")
    done = run(program, *send_args(smtp_server, "--password-env", "MAIL_PASSWORD",
                                   "--body", "Hi"), env=env)
    assert done.returncode == 0, done.stderr
    # The command line overrides the account.
    done = run(program, *send_args(smtp_server, "--password-env", "MAIL_PASSWORD",
                                   "--body", "Hi", "--charset", "iso-8859-1"), env=env)
    assert done.returncode == 0, done.stderr
    first, second = smtp_server.wait_for_messages(2)
    assert b'charset="utf-8"' in first.content
    assert b'charset="iso-8859-1"' in second.content


def test_test_writes_the_charset_auto_chooses(program, tmp_path):
    done = run(program, "test", "--folder", str(tmp_path), "--subject", "\u4f60\u597d",
               "--body", "<p>\u00e9</p>")
    assert done.returncode == 0, done.stderr
    message = email.message_from_bytes((tmp_path / "TestEmail.eml").read_bytes(),
                                       policy=email.policy.default)
    assert message["Subject"] == "\u4f60\u597d"
    html = next(p for p in message.walk() if p.get_content_type() == "text/html")
    assert html.get_content_charset() == "utf-8"
    assert "<p>\u00e9</p>" in html.get_content()


# ---- the dry run ----

def identifiers_aside(message):
    """The message with what each build makes anew (the Date, the Message-ID, the boundaries
    and the inline images' content ids) replaced by placeholders."""
    message = re.sub(rb"(?m)^Date: [^\r\n]*", b"Date: (date)", message)
    message = re.sub(rb"(?m)^Message-ID: [^\r\n]*", b"Message-ID: (id)", message)
    message = re.sub(rb"Boundary_[A-Za-z0-9_]+", b"(boundary)", message)
    return re.sub(rb"cid:[^\"'>\s]+|Content-ID: <[^>]*>", b"(content id)", message)


DRY_RUNS = {
    "plain": ["--body", "Hello\n.a line that begins with a period\n"],
    "header forms and an attachment": [
        "--to", "Bob <b@example.org>, c@example.org", "--to", '"Smith, John" <j@example.org>',
        "--body", "See the file", "--files", "report.csv"],
    "html with an inline image": ["--html", "--body-file", "page.html", "--files", "logo.png"],
}


@pytest.mark.parametrize("name", DRY_RUNS)
def test_dry_run_prints_what_the_server_receives(program, online, smtp_server, tmp_path, name):
    (tmp_path / "report.csv").write_bytes(b"a,b\n1,2\n")
    (tmp_path / "page.html").write_text('<p>Hi <img src="logo.png"></p>\n')
    (tmp_path / "logo.png").write_bytes(PNG)
    args = send_args(smtp_server, "--password-env", "MAIL_PASSWORD", *DRY_RUNS[name])
    dry = run(program, *args, "--dry-run", env=password_env(), cwd=tmp_path)
    assert (dry.returncode, dry.stderr) == (0, b"")
    sent = run(program, *args, env=password_env(), cwd=tmp_path)
    assert sent.returncode == 0, sent.stderr
    [received] = smtp_server.wait_for_messages()

    envelope, message = dry.stdout.split(b"\r\n\r\n", 1)
    assert envelope.decode().split("\r\n") == [
        f"MAIL FROM: <{received.mail_from}>", *[f"RCPT TO: <{r}>" for r in received.rcpt_tos]]
    assert identifiers_aside(message) == identifiers_aside(received.content)
    # Only the real send logged on; the dry run shows nothing of the password.
    assert len(smtp_server.logons) == 1
    for secret in (PASSWORD.encode(), base64.b64encode(PASSWORD.encode())):
        assert secret not in dry.stdout


@pytest.mark.parametrize("given,named", [
    (["--to", "a@example.org b@example.org"], "--to `a@example.org b@example.org`: a space"),
    (["--to", "Bob <bob@example..org>, c@example.org"], "--to `bob@example..org`: "),
    (["--from", "me@example.org>"], "--from `me@example.org>`: "),
])
def test_an_address_that_is_no_mailbox_is_refused_before_anything_is_sent(
        program, online, start_smtp_server, given, named):
    server = start_smtp_server()
    for dry_run in ([], ["--dry-run"]):
        args = {"--server": "127.0.0.1", "--port": str(server.port), "--from": "me@example.org",
                "--to": "you@example.org", "--body": "Hi"}
        args.update(zip(given[::2], given[1::2]))
        done = run(program, "send", "--bypass-password", *dry_run,
                   *[part for option in args.items() for part in option])
        assert (done.returncode, done.stdout) == (64, b""), done.stderr
        assert done.stderr.decode().startswith("tarvex send: " + named)
    assert server.messages == []


def test_an_accounts_sender_that_is_no_mailbox_is_a_configuration_error(program, tmp_path):
    config = tmp_path / "config"
    config.write_text("[account default]\nserver = 127.0.0.1\nfrom = me.example.org\n")
    config.chmod(0o600)
    done = run(program, "send", "--config", str(config), "--to", "you@example.org",
               "--body", "Hi", "--dry-run")
    assert (done.returncode, done.stdout) == (78, b""), done.stderr
    assert done.stderr.decode() == (f"tarvex send: {config} [account default]: from = "
                                    "`me.example.org`: it has no @ followed by a domain\n")


def test_dry_run_refuses_what_a_send_would_and_connects_to_nothing(program, closed_port):
    base = ["send", "--server", "127.0.0.1", "--port", str(closed_port), "--to", "a@x.org",
            "--dry-run"]
    done = run(program, *base, "--from", "me", "--body", "Hi")
    assert (done.returncode, done.stdout) == (64, b"")
    assert done.stderr == b"tarvex send: --from `me`: it has no @ followed by a domain\n"
    # Nothing listens on the port, and no password is asked for.
    done = run(program, *base, "--from", "me@example.org", "--user", "me", "--body", "Hi")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(b"MAIL FROM: <me@example.org>\r\nRCPT TO: <a@x.org>\r\n\r\n")


# ---- secrets kept where they belong ----

def account_env(tmp_path, text):
    """An environment whose usual account file holds text, private to the user."""
    config = tmp_path / "xdg" / "tarvex" / "config"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(text)
    config.chmod(0o600)
    env = clean_env()
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    return env


@pytest.mark.parametrize("account_server, named, status, signed_in, words", [
    # The account's password is for its own server: another one gets none of it, and asks for
    # a logon in vain; named together with the account, the mix is refused.
    ("mail.invalid", ["--server", "127.0.0.1"], 77, False,
     "note: --server names another server than"),
    ("mail.invalid", ["--server", "127.0.0.1", "--account", "default"], 64, False,
     "cannot use both --server and --account"),
    ("127.0.0.1", ["--port", "{port}"], 77, False, "note: --port names another server than"),
    ("127.0.0.1", ["--port", "{port}", "--account", "default"], 64, False,
     "cannot use both --port and --account"),
    # Its own server and port: its credentials, as ever.
    ("127.0.0.1", [], 0, True, None),
], ids=["another server", "another server and --account", "another port",
        "another port and --account", "the account's own server"])
def test_an_accounts_password_goes_to_its_own_server_alone(program, online, smtp_server,
                                                          closed_port, tmp_path, account_server,
                                                          named, status, signed_in, words):
    (tmp_path / "pw").write_text(PASSWORD + "\n")
    own_port = closed_port if "--port" in named else smtp_server.port
    env = account_env(tmp_path, f"[account default]\nserver = {account_server}\n"
                                f"port = {own_port}\nuser = {USER}\n"
                                f"password-command = cat {tmp_path / 'pw'}\n")
    named = [arg.format(port=smtp_server.port) for arg in named]
    done = run(program, "send", *named, "--from", "me@example.org", "--to", "you@example.org",
               "--body", "Hi", env=env)
    assert done.returncode == status, done.stderr
    assert bool(smtp_server.logons) == signed_in
    if words:
        assert words in done.stderr.decode()


def test_a_password_command_that_lingers_is_stopped_at_the_timeout(program, online, smtp_server,
                                                                   tmp_path):
    # Its line is taken at once; the send's own limit bounds how long it may stay.
    env = account_env(tmp_path, f"[account default]\nserver = 127.0.0.1\nport = {smtp_server.port}\n"
                                f"user = {USER}\npassword-command = echo '{PASSWORD}'; exec sleep 40\n")
    done = run(program, "send", "--from", "me@example.org", "--to", "you@example.org",
               "--body", "Hi", "--timeout", "1", env=env)
    assert done.returncode == 0, done.stderr
    assert [logon[1:] for logon in smtp_server.logons] == [(USER, PASSWORD, True)]

    failing = account_env(tmp_path, "[account default]\nserver = 127.0.0.1\n"
                                    "password-command = echo 'vault locked' >&2; exit 2\n")
    done = run(program, "send", "--from", "me@example.org", "--to", "you@example.org",
               "--body", "Hi", env=failing)
    assert done.returncode == 78
    assert 'exited with status 2: "vault locked"' in done.stderr.decode()


def test_no_core_file_while_a_password_is_held(program, online, smtp_server, tmp_path):
    # The password command is the program's child: it sees the limits its parent holds.
    seen = tmp_path / "limits"
    env = account_env(tmp_path, f"[account default]\nserver = 127.0.0.1\nport = {smtp_server.port}\n"
                                f"user = {USER}\npassword-command = grep 'core file' "
                                f"/proc/$PPID/limits > {seen}; echo '{PASSWORD}'\n")
    done = run(program, "send", "--from", "me@example.org", "--to", "you@example.org",
               "--body", "Hi", env=env)
    assert done.returncode == 0, done.stderr
    assert seen.read_text().split()[-3:] == ["0", "0", "bytes"]


def test_a_plain_text_server_off_loopback_is_not_signed_in_to_but_this_machine_is(
        program, online, smtp_server):
    # 127.0.0.1 needs no leave; the refusal itself is covered over fake sockets, since these
    # tests talk to loopback addresses alone.
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--password-env",
                                   "MAIL_PASSWORD"), env=password_env())
    assert done.returncode == 0, done.stderr
    assert smtp_server.logons
    assert "--allow-plain-auth" in run(program, "send", "--help").stdout.decode()


# ---- standard output that cannot be written ----

@pytest.mark.parametrize("name", ["probe", "typelib", "test", "dry-run", "json"])
def test_standard_output_that_cannot_be_written_is_exit_74(program, online, smtp_server, tmp_path,
                                                          name):
    sending = send_args(smtp_server, "--body", "Hi", "--password-env", "MAIL_PASSWORD")
    args = {
        "probe": ["probe"],
        "typelib": ["typelib"],
        "test": ["test", "--folder", str(tmp_path), "--body", "<p>Hi</p>"],
        "dry-run": [*sending, "--dry-run"],
        "json": [*sending, "--json"],
    }[name]
    with open("/dev/full", "wb") as full:
        done = subprocess.run([program, *args], stdout=full, stderr=subprocess.PIPE,
                              env=password_env(), timeout=TIMEOUT)
    assert done.returncode == 74, done.stderr
    assert b"standard output could not be written: No space left on device" in done.stderr
