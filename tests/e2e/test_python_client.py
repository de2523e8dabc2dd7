"""The Python client of `tarvex serve` (clients/python), against the real program and a real
SMTP server."""

import os
import pathlib
import selectors
import socket
import subprocess
import sys

import pytest

from conftest import ROOT, TIMEOUT, clean_env
from smtp_server import ACCOUNT, smtp_server  # noqa: F401 (a fixture)

sys.path.insert(0, str(ROOT / "clients" / "python"))
import tarvex  # noqa: E402

USER, PASSWORD = ACCOUNT


@pytest.fixture
def server(program):
    with tarvex.Server(program, env=clean_env(), timeout=TIMEOUT) as running:
        yield running


@pytest.fixture
def mailer(server):
    created = server.create()
    if not created.IsOnline:
        pytest.skip("no network interface is up, so every send stops at the online check")
    return created


def test_properties_are_attributes(mailer):
    assert mailer.Busy is False
    assert mailer.isconnectionproxy is False  # names match without regard to case
    mailer.Server = "127.0.0.1"
    mailer.port = 2525
    with pytest.raises(AttributeError, match="write-only"):
        mailer.Server
    with pytest.raises(AttributeError):
        mailer.Sever = "typo"
    with pytest.raises(AttributeError):
        mailer.NoSuchMember


def test_a_conversion_error_raises_the_automation_error(mailer):
    with pytest.raises(tarvex.AutomationError) as raised:
        mailer.Verbose = "neither"
    assert (raised.value.number, raised.value.description) == (13, "Type mismatch")


def test_a_send_that_cannot_start_calls_back_before_send_returns(mailer):
    finishes = []
    mailer.OnFinish = lambda success, error: finishes.append((success, error))
    mailer.Send()
    assert finishes == [(False, "Server address string missing.")]
    assert mailer.wait_for_finish(timeout=1) == (False, "Server address string missing.")
    assert mailer.Busy is False


def test_in_out_arguments_come_back_through_ref(mailer, tmp_path):
    mailer.PlainText = False
    mailer.TestPathFolder = str(tmp_path)
    mailer.PrepareEmail("<p>Hi</p>", "")
    info = tarvex.Ref("")
    assert mailer.SendTest(info) == 0
    assert info.value == ""
    assert (tmp_path / "TestEmail.eml").exists()
    mailer.PlainText = True
    assert mailer.SendTest(info) == 2
    assert info.value.startswith("Test email is only for HTML.")


def test_a_real_send_with_event_callbacks(mailer, smtp_server):
    talk = []
    mailer.OnTalk = talk.append
    mailer.Verbose = True
    mailer.Server = "127.0.0.1"
    mailer.Port = smtp_server.port
    mailer.FromEmail = "me@example.org"
    mailer.UserName = USER
    mailer.Password = PASSWORD
    mailer.ToEmail = "you@example.org"
    mailer.Subject = "From Python"
    mailer.PrepareEmail("Hello from Python", "")
    mailer.Send()
    assert mailer.wait_for_finish() == (True, "")
    [received] = smtp_server.wait_for_messages()
    assert received.message["Subject"] == "From Python"
    assert talk[0].startswith("IN: 220")
    assert talk[-1].startswith("IN: 221")
    assert not any(PASSWORD in text for text in talk)


def test_pump_without_a_wait_dispatches_what_has_arrived(server, mailer):
    finishes = []
    mailer.OnFinish = lambda success, error: finishes.append((success, error))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        mailer.Server = "127.0.0.1"
        mailer.Port = listener.getsockname()[1]
        mailer.FromEmail = "me@example.org"
        mailer.ToEmail = "you@example.org"
        mailer.PrepareEmail("Hello", "")
        mailer.Send()
        conn, _ = listener.accept()
        with conn:
            conn.sendall(b"554 not today\r\n")
            # The outcome is on its way without a request: wait until it can be read.
            with selectors.DefaultSelector() as ready:
                ready.register(server._proc.stdout, selectors.EVENT_READ)
                assert ready.select(TIMEOUT)
            assert server.pump() is True
    assert finishes and finishes[0][0] is False


def test_wait_for_finish_times_out_when_nothing_comes(mailer):
    with pytest.raises(TimeoutError):
        mailer.wait_for_finish(timeout=0.2)


def test_leaving_the_with_block_ends_the_server(program):
    with tarvex.Server(program, env=clean_env()) as server:
        with server.create() as first:
            assert first.handle == 1
        second = server.create()
        assert second.handle == 2  # handles are never reused
    assert server.returncode == 0


def test_the_example_sends_through_a_real_server(program, smtp_server, tmp_path):
    probe = subprocess.run([program, "probe"], capture_output=True, env=clean_env())
    if b"online=true" not in probe.stdout:
        pytest.skip("no network interface is up, so every send stops at the online check")
    page = tmp_path / "page.html"
    page.write_text('<p>Caf\u00e9: <img src="dot.gif"></p>', encoding="utf-8")
    (tmp_path / "dot.gif").write_bytes(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
    env = clean_env()
    env["MAIL_PASSWORD"] = PASSWORD
    env["TARVEX_PROGRAM"] = program
    # A body file is UTF-8 whatever the locale says (here plain ASCII).
    env.update(LC_ALL="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0")
    done = subprocess.run(
        [sys.executable, str(ROOT / "clients" / "python" / "example.py"),
         "--server", "127.0.0.1", "--port", str(smtp_server.port),
         "--from", "me@example.org", "--to", "you@example.org", "--user", USER,
         "--password-env", "MAIL_PASSWORD", "--html", "--body-file", str(page),
         "--files", "dot.gif"],
        capture_output=True, env=env, cwd=tmp_path, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == "sent\n"
    assert b"OUT: DATA" in done.stderr
    [received] = smtp_server.wait_for_messages()
    parts = {part.get_content_type(): part for part in received.message.walk()}
    assert "image/gif" in parts
    assert "Caf\u00e9" in parts["text/html"].get_payload(decode=True).decode("latin-1")
