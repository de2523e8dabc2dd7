"""The `tarvex` command line driven as a shell script drives it, against a real SMTP server."""

import base64
import email
import os
import pty
import re
import socket
import subprocess

import pytest

from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT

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
def online(program):
    probe = run(program, "probe")
    if "online=true" not in probe.stdout.decode():
        pytest.skip("no network interface is up, so every send stops at the online check")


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


def test_closed_port_exits_1_with_the_reason(program, online, closed_port):
    done = run(program, "send", "--server", "127.0.0.1", "--port", str(closed_port),
               "--from", "me@example.org", "--to", "you@example.org", "--body", "Hi")
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "tarvex send: Winsock error - Failed to connect to server. Error number: 111\n")
    assert done.stdout == b""


def test_wrong_password_exits_1_with_the_servers_reply(program, online, smtp_server):
    env = clean_env()
    env["MAIL_PASSWORD"] = "not it"
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--password-env",
                                   "MAIL_PASSWORD"), env=env)
    assert done.returncode == 1
    assert done.stderr.decode().startswith("tarvex send: 535")
    assert smtp_server.messages == []


def test_verbose_reports_the_traffic_with_credentials_masked(program, online, smtp_server):
    done = run(program, *send_args(smtp_server, "--body", "Hi", "--password-env",
                                   "MAIL_PASSWORD", "--verbose"), env=password_env())
    assert done.returncode == 0, done.stderr
    report = done.stderr.decode("latin-1")
    # Each OnTalk text as it reads: the item's own line end behind the traffic's.
    assert report.startswith("IN: 220 ")
    assert "OUT: EHLO " in report
    assert "OUT: MAIL FROM: <me@example.org>\r\n\r\n" in report
    assert "OUT: QUIT\r\n\r\n" in report
    assert "********" in report
    secrets = [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
               base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode(),
               base64.b64encode(f"{USER}\0{USER}\0{PASSWORD}".encode()).decode()]
    for secret in secrets:
        assert secret not in report
    assert done.stdout == b""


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
    assert done.returncode == 2
    assert b"hunter2" not in done.stderr + done.stdout
    assert b"--password-env" in done.stderr


@pytest.mark.parametrize("args", [
    ["send", "--no-such-option"],
    ["send", "--body", "a", "--body-file", "b"],
    ["send", "--timeout", "0"],
    ["test"],
    ["probe", "extra"],
    ["no-such-command"],
    [],
])
def test_bad_usage_exits_2(program, args):
    done = run(program, *args)
    assert done.returncode == 2, done.stderr
    assert done.stderr


@pytest.mark.parametrize("args,shows", [
    (["--help"], "send"),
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


def test_timeout_abandons_a_send_nobody_answers(program, online):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        done = run(program, "send", "--server", "127.0.0.1",
                   "--port", str(silent.getsockname()[1]), "--from", "me@example.org",
                   "--to", "you@example.org", "--body", "Hi", "--timeout", "0.5")
    assert done.returncode == 1
    assert b"no outcome within 0.5 seconds; the send was abandoned" in done.stderr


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


def test_test_into_a_missing_folder_exits_1(program, tmp_path):
    done = run(program, "test", "--folder", str(tmp_path / "nope"), "--body", "<p>Hi</p>")
    assert done.returncode == 1
    assert done.stderr.decode() == "tarvex test: Invalid folder path.\n"


def test_probe_prints_both_probes_for_a_script(program):
    done = run(program, "probe")
    assert done.returncode == 0
    assert re.fullmatch(r"online=(true|false)\nproxy=false\n", done.stdout.decode())
    env = clean_env()
    env["ALL_PROXY"] = "socks5://127.0.0.1:1080"
    behind = run(program, "probe", env=env)
    assert behind.stdout.decode().endswith("proxy=true\n")
