"""The private Postfix peer (tests/support/postfix_peer.py): the real program sends through it,
and what it offers, refuses, hands on and logs is what the tests built on it assert."""

import smtplib
import subprocess

import pytest

from conftest import TIMEOUT, clean_env
from postfix_peer import ACCOUNT

USER, PASSWORD = ACCOUNT
OFFERED = ("PIPELINING", "SIZE", "DSN", "CHUNKING", "AUTH")


def run(program, *args, password=PASSWORD):
    env = clean_env()
    env["MAIL_PASSWORD"] = password
    return subprocess.run([program, *args], capture_output=True, env=env, timeout=TIMEOUT)


def send_args(peer, *extra):
    return ["send", "--server", "127.0.0.1", "--port", str(peer.port), "--from",
            "me@example.org", "--user", USER, "--password-env", "MAIL_PASSWORD", "--to",
            "a@x.org*b@y.org", *extra]


def ehlo_keywords(peer):
    with smtplib.SMTP("127.0.0.1", peer.port, timeout=TIMEOUT) as client:
        code, reply = client.ehlo("client.test")
        assert code == 250
        return [line.split()[0] for line in reply.decode().splitlines()[1:]]


def test_each_send_is_delivered_with_its_envelope_and_logged_as_one_connection(
        program, postfix_server):
    peer = postfix_server
    for subject in ("First", "Second"):
        done = run(program, *send_args(peer, "--subject", subject, "--body", "Hi"))
        assert (done.returncode, done.stderr) == (0, b"")

    delivered = sorted(peer.wait_for_messages(2), key=lambda d: d.message["Subject"])
    assert [d.message["Subject"] for d in delivered] == ["First", "Second"]
    for message in delivered:
        assert message.mail_from == "me@example.org"
        assert message.rcpt_tos == ["a@x.org", "b@y.org"]
        # Nothing asked for notifications, so Postfix has none to pass on.
        assert (message.envid, message.ret) == (None, None)
        assert [r["notify"] for r in message.recipients] == [None, None]
        assert message.path.read_bytes() == message.content
        assert message.content.startswith(b"Received: from ")

    sessions = peer.wait_for_sessions(2)
    assert len(sessions) == 2
    for session in sessions:
        assert {k: session.accepted.get(k) for k in ("ehlo", "auth", "mail", "rcpt")} == {
            "ehlo": 1, "auth": 1, "mail": 1, "rcpt": 2}
        # One message, whichever way its bytes went.
        assert session.accepted.get("data", 0) + min(session.accepted.get("bdat", 0), 1) == 1
        assert session.given == session.accepted


def test_dsn_parameters_reach_the_envelope_as_given(start_postfix):
    peer = start_postfix(mechanisms=(), reject={"no@x.org"})
    with smtplib.SMTP("127.0.0.1", peer.port, timeout=TIMEOUT) as client:
        client.ehlo("client.test")
        refused = client.sendmail(
            "me@example.org", ["a@x.org", "no@x.org"], b"Subject: DSN\r\n\r\nHi\r\n",
            mail_options=["RET=HDRS", "ENVID=batch+2B7+3Dx"],
            rcpt_options=["NOTIFY=SUCCESS,DELAY", "ORCPT=rfc822;A+2Bb@x.org"])
        assert {a: code for a, (code, _) in refused.items()} == {"no@x.org": 550}
        client.sendmail("me@example.org", ["b@y.org"], b"Subject: None\r\n\r\nHi\r\n",
                        rcpt_options=["NOTIFY=NEVER"])

    first, second = sorted(peer.wait_for_messages(2), key=lambda d: d.rcpt_tos)
    assert (first.envid, first.ret) == ("batch+7=x", "HDRS")
    assert first.recipients[0]["notify"] == "SUCCESS,DELAY"
    assert first.recipients[0]["orcpt"] == "rfc822;A+b@x.org"
    assert "ENVID=batch+2B7+3Dx" in first.mail_options
    assert (second.envid, second.ret, second.recipients[0]["notify"]) == (None, None, "NEVER")
    # Without an ORCPT of the client's, Postfix names the recipient as it came.
    assert second.recipients[0]["orcpt"] == "rfc822;b@y.org"


def test_bdat_chunks_are_delivered_whole_and_counted(start_postfix):
    peer = start_postfix(mechanisms=())
    head, tail = b"Subject: Chunks\r\n\r\n", b"A body\r\n.\r\n"
    with smtplib.SMTP("127.0.0.1", peer.port, timeout=TIMEOUT) as client:
        client.ehlo("client.test")
        assert client.docmd("MAIL", "FROM:<me@example.org>")[0] == 250
        assert client.docmd("RCPT", "TO:<a@x.org>")[0] == 250
        for chunk, last in ((head, ""), (tail, ""), (b"", " LAST")):
            client.send(b"BDAT %d%s\r\n" % (len(chunk), last.encode()) + chunk)
            assert client.getreply()[0] == 250
    [delivered] = peer.wait_for_messages()
    assert delivered.content.endswith(head + tail)
    [session] = peer.wait_for_sessions(1)
    assert (session.accepted["bdat"], session.accepted["mail"]) == (3, 1)
    assert "data" not in session.given


@pytest.mark.parametrize("switched_off", [(), ("CHUNKING",), ("DSN",), ("SIZE",),
                                          ("PIPELINING",)])
def test_keywords_switched_off_are_not_offered(start_postfix, switched_off):
    keywords = ehlo_keywords(start_postfix(switched_off=switched_off))
    assert [k for k in OFFERED if k not in keywords] == list(switched_off)


def test_auth_mechanisms_are_offered_as_asked(start_postfix):
    assert "AUTH" not in ehlo_keywords(start_postfix(mechanisms=()))
    with smtplib.SMTP("127.0.0.1", start_postfix(mechanisms=("PLAIN",)).port,
                      timeout=TIMEOUT) as client:
        client.ehlo("client.test")
        assert client.esmtp_features["auth"].split() == ["PLAIN"]


def test_a_refused_password_exits_77_and_is_logged(program, start_postfix):
    peer = start_postfix()
    done = run(program, *send_args(peer, "--body", "Hi"), password="wrong")
    assert done.returncode == 77, done.stderr
    [session] = peer.wait_for_sessions(1)
    assert (session.accepted["auth"], session.given["auth"]) == (0, 1)
    assert "mail" not in session.given


def test_a_message_over_the_size_limit_is_refused_with_552(program, start_postfix, tmp_path):
    limit = 10000
    peer = start_postfix(size_limit=limit)
    with smtplib.SMTP("127.0.0.1", peer.port, timeout=TIMEOUT) as client:
        client.ehlo("client.test")
        assert client.esmtp_features["size"] == str(limit)
        code, reply = client.docmd("MAIL", f"FROM:<me@example.org> SIZE={limit + 1}")
        assert (code, reply[:5]) == (552, b"5.3.4")

    body = tmp_path / "body.txt"
    body.write_text("A line of text to make the message large.\n" * 500)
    done = run(program, *send_args(peer, "--subject", "Large", "--body-file", str(body)))
    assert done.returncode == 65, done.stderr
    sessions = peer.wait_for_sessions(2)
    assert [s.accepted.get("data", 0) + s.accepted.get("bdat", 0) for s in sessions] == [0, 0]
    assert peer.messages == []
