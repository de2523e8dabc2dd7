"""DSN, SIZE and CHUNKING from the real program to the private Postfix
(tests/support/postfix_peer.py): what reaches the envelope, how the message's bytes went, and
what is refused before any of them go."""

import base64
import subprocess

import pytest

import tarvex
from conftest import TIMEOUT, clean_env
from test_sendmail import Setup, free_port


def send(program, peer, *extra):
    return subprocess.run(
        [program, "send", "--server", "127.0.0.1", "--port", str(peer.port), "--from",
         "me@example.org", "--to", "a@x.org*b@y.org", "--subject", "Notes", *extra],
        capture_output=True, env=clean_env(), timeout=TIMEOUT)


def test_notifications_asked_for_reach_the_envelope_and_the_message_goes_in_chunks(
        program, start_postfix):
    peer = start_postfix(mechanisms=())
    done = send(program, peer, "--body", "Hi", "--notify", "success, DELAY",
                "--return-content", "headers", "--envelope-id", "run+7=x")
    assert (done.returncode, done.stderr) == (0, b"")
    [delivered] = peer.wait_for_messages()
    assert (delivered.envid, delivered.ret) == ("run+7=x", "HDRS")
    assert [r["notify"] for r in delivered.recipients] == ["SUCCESS,DELAY"] * 2
    assert [r["orcpt"] for r in delivered.recipients] == ["rfc822;a@x.org", "rfc822;b@y.org"]
    assert delivered.message["Subject"] == "Notes"
    [session] = peer.wait_for_sessions(1)
    # Postfix offers CHUNKING: the message went in BDAT, not after DATA.
    assert session.accepted["bdat"] == 1 and "data" not in session.given
    assert session.given == session.accepted


@pytest.mark.parametrize("switched_off, command", [
    (("CHUNKING",), "data"),
    ((), "bdat"),
])
def test_a_large_attachment_arrives_whole_either_way(program, start_postfix, tmp_path,
                                                     switched_off, command):
    peer = start_postfix(mechanisms=(), switched_off=switched_off)
    # Lines that begin with a period, which DATA stuffs and BDAT does not, and some 3 MiB of
    # attachment, which takes several chunks.
    body = tmp_path / "body.txt"
    body.write_text(".first\n..second\n.\nlast\n")
    payload = bytes(range(256)) * (3 * 4096 + 7)
    attachment = tmp_path / "data.bin"
    attachment.write_bytes(payload)
    done = send(program, peer, "--body-file", str(body), "--files", str(attachment))
    assert (done.returncode, done.stderr) == (0, b"")
    [delivered] = peer.wait_for_messages()
    parts = list(delivered.message.walk())
    text = next(p for p in parts if p.get_content_type() == "text/plain")
    assert text.get_payload(decode=True).replace(b"\r\n", b"\n").startswith(
        b".first\n..second\n.\nlast\n")
    [file_part] = [p for p in parts if p.get_filename() == "data.bin"]
    assert base64.b64decode(file_part.get_payload()) == payload
    [session] = peer.wait_for_sessions(1)
    if command == "bdat":
        # 1 MiB of body in every chunk but the last.
        assert session.accepted["bdat"] == 5 and "data" not in session.given
    else:
        assert session.accepted["data"] == 1 and "bdat" not in session.given


def test_without_dsn_the_send_goes_on_and_the_traffic_report_says_so(program, start_postfix):
    peer = start_postfix(mechanisms=(), switched_off=("DSN",))
    done = send(program, peer, "--body", "Hi", "--notify", "failure", "--verbose")
    assert done.returncode == 0, done.stderr
    assert (b"DSN: the server does not offer delivery status notifications, so the message "
            b"goes without NOTIFY, RET and ENVID.") in done.stderr
    assert b"NOTIFY=" not in done.stderr
    [delivered] = peer.wait_for_messages()
    assert [r["notify"] for r in delivered.recipients] == [None, None]


def test_a_message_over_the_size_limit_goes_nowhere(program, start_postfix, tmp_path):
    peer = start_postfix(mechanisms=(), size_limit=20000)
    attachment = tmp_path / "big.bin"
    attachment.write_bytes(b"\xff" * 30000)
    done = send(program, peer, "--body", "Hi", "--files", str(attachment))
    assert done.returncode == 65, done.stderr
    assert b"the server takes at most 20000." in done.stderr
    [session] = peer.wait_for_sessions(1)
    assert "mail" not in session.given
    assert peer.messages == []


@pytest.mark.parametrize("arguments, shown", [
    (["--notify", "sometimes"], b"--notify sometimes: use never, or a comma list"),
    (["--notify", "never,success"], b"--notify never,success: use never"),
    (["--return-content", "body"], b"--return-content"),
    (["--envelope-id", "x" * 101], b"--envelope-id"),
])
def test_values_the_members_cannot_take_are_bad_usage(program, arguments, shown):
    done = subprocess.run(
        [program, "send", "--server", "127.0.0.1", "--port", "1", "--from", "me@example.org",
         "--to", "a@x.org", "--body", "Hi", *arguments],
        capture_output=True, env=clean_env(), timeout=TIMEOUT)
    assert done.returncode == 64, done.stderr
    assert shown in done.stderr


def test_the_python_client_sets_the_members_through_serve(program, start_postfix):
    peer = start_postfix(mechanisms=())
    with tarvex.Server(program, env=clean_env(), timeout=TIMEOUT) as server:
        mailer = server.create()
        with pytest.raises(TypeError):
            mailer.Notify = 3
        with pytest.raises(tarvex.AutomationError):
            mailer.ReturnContent = "everything"
        mailer.Server, mailer.Port = "127.0.0.1", peer.port
        mailer.FromEmail, mailer.ToEmail = "me@example.org", "a@x.org"
        mailer.Notify, mailer.ReturnContent, mailer.EnvelopeId = "FAILURE", "full", "py-1"
        mailer.Chunking = False
        assert (mailer.Notify, mailer.Chunking) == ("failure", False)
        mailer.PrepareEmail("Hello", "")
        assert mailer.send_and_wait(timeout=TIMEOUT) is None
    [delivered] = peer.wait_for_messages()
    assert (delivered.envid, delivered.ret) == ("py-1", "FULL")
    assert delivered.recipients[0]["notify"] == "FAILURE"
    [session] = peer.wait_for_sessions(1)
    assert session.accepted["data"] == 1 and "bdat" not in session.given


def test_a_queued_send_asks_for_the_same_notifications_when_it_is_tried_again(
        program, start_postfix, tmp_path):
    setup = Setup(program, tmp_path, free_port())
    done = setup.tarvex("send", "--queue", "--to", "a@x.org", "--subject", "Later", "--body",
                        "B", "--notify", "failure,delay", "--return-content", "headers",
                        "--envelope-id", "q-1")
    assert done.returncode == 0, done.stderr
    assert len(setup.entries()) == 1
    peer = start_postfix(mechanisms=())
    setup.point_at(peer.port)
    ran = setup.tarvex("queue", "run")
    assert ran.returncode == 0, ran.stderr
    [delivered] = peer.wait_for_messages()
    assert (delivered.envid, delivered.ret) == ("q-1", "HDRS")
    assert delivered.recipients[0]["notify"] == "FAILURE,DELAY"
    assert setup.entries() == []
