"""Reproducible test files, the envelope beside them, and sends over IPv6, through the real
program and a real SMTP server."""

import datetime
import email
import email.utils
import re
import socket
import subprocess

import pytest

import tarvex
from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT

USER, PASSWORD = ACCOUNT
PNG = bytes(range(256)) * 4 + b"\x89PNG tail"
ID = r"[0-9A-F]{8}(?:\.[0-9A-F]{4}){3}\.[0-9A-F]{12}"


def run(program, *args, env=None, **kwargs):
    return subprocess.run([program, *args], capture_output=True,
                          env=env if env is not None else clean_env(), timeout=TIMEOUT, **kwargs)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not has_ipv6_loopback(),
                                reason="this machine has no IPv6 loopback (::1)")


def write_test_file(program, folder, *extra):
    (folder / "logo.png").write_bytes(PNG)
    (folder / "dot.png").write_bytes(PNG[::-1])
    done = run(program, "test", "--folder", str(folder), "--subject", "Preview",
               "--body", '<p><img src="logo.png"><img src="dot.png"></p>',
               "--files", "logo.png*dot.png", *extra, cwd=folder)
    assert done.returncode == 0, done.stderr
    return (folder / "TestEmail.eml").read_bytes()


def identifiers(data):
    message = email.message_from_bytes(data)
    ids = [message["Message-ID"].strip("<>").split("@")[0]]
    ids += [part["Content-ID"].strip("<>") for part in message.walk() if part["Content-ID"]]
    return ids


def test_the_same_settings_write_the_same_file_and_another_seed_other_identifiers(program,
                                                                                   tmp_path):
    fixed = ["--fixed-date", "Tue, 22 Dec 2026 10:30:00 +0100", "--id-seed", "release 1"]
    runs = []
    for name in ("one", "two", "three"):
        (tmp_path / name).mkdir()
        seed = fixed if name != "three" else fixed[:3] + ["release 2"]
        runs.append(write_test_file(program, tmp_path / name, *seed))
    first, second, third = runs
    assert first == second, "two runs with the same settings, byte for byte"

    message = email.message_from_bytes(first)
    assert message["Date"] == "Tue, 22 Dec 2026 09:30:00 GMT"
    assert email.utils.parsedate_to_datetime(message["Date"]) == datetime.datetime(
        2026, 12, 22, 9, 30, tzinfo=datetime.timezone.utc)

    ids, other = identifiers(first), identifiers(third)
    assert len(ids) == 3 and len(set(ids)) == 3
    assert all(re.fullmatch(ID, i) for i in ids + other)
    assert all(a != b for a, b in zip(ids, other)), "another seed, other identifiers"
    html = [p for p in message.walk() if p.get_content_type() == "text/html"][0]
    assert re.findall(r'SRC="cid:([^"]+)"', html.get_payload(decode=True).decode()) == ids[1:]
    assert email.message_from_bytes(third)["Date"] == message["Date"]

    # Without them every run is new.
    (tmp_path / "four").mkdir()
    (tmp_path / "five").mkdir()
    assert write_test_file(program, tmp_path / "four") != write_test_file(program,
                                                                          tmp_path / "five")


def test_a_fixed_date_that_is_no_date_is_bad_usage(program, tmp_path):
    done = run(program, "test", "--folder", str(tmp_path), "--body", "<p>x</p>",
               "--fixed-date", "next Tuesday")
    assert done.returncode == 64
    assert b"--fixed-date" in done.stderr
    assert not (tmp_path / "TestEmail.eml").exists()


def test_the_client_sets_them_and_writes_the_envelope(program, tmp_path):
    target = tmp_path / "elsewhere.txt"
    target.write_text("not to be touched")
    (tmp_path / "TestEmail.envelope").symlink_to(target)
    with tarvex.Server(program, env=clean_env(), timeout=TIMEOUT) as server:
        mailer = server.create()
        assert (mailer.FixedDate, mailer.IdSeed, mailer.TestEnvelope) == ("", "", False)
        with pytest.raises(tarvex.AutomationError) as raised:
            mailer.FixedDate = "the day after"
        assert (raised.value.number, raised.value.description) == (380, "Invalid property value")
        mailer.FixedDate = "2026-12-22T09:00:00Z"
        mailer.IdSeed = "seed"
        mailer.TestEnvelope = True
        assert (mailer.FixedDate, mailer.IdSeed, mailer.TestEnvelope) == (
            "2026-12-22T09:00:00Z", "seed", True)
        mailer.PlainText = False
        mailer.FromEmail = "me@example.org"
        mailer.ToEmail = ["a@x.org", "b@y.org", "c@z.org"]
        mailer.TestPathFolder = str(tmp_path)
        mailer.PrepareEmail("<p>Hello</p>", "")
        info = tarvex.Ref("")
        assert mailer.SendTest(info) == 0, info.value
    assert (tmp_path / "TestEmail.envelope").read_bytes() == (
        b"MAIL FROM: <me@example.org>\r\nRCPT TO: <a@x.org>\r\nRCPT TO: <b@y.org>\r\n"
        b"RCPT TO: <c@z.org>\r\n")
    assert not (tmp_path / "TestEmail.envelope").is_symlink()
    assert target.read_text() == "not to be touched"
    message = email.message_from_bytes((tmp_path / "TestEmail.eml").read_bytes())
    assert message["Date"] == "Tue, 22 Dec 2026 09:00:00 GMT"


@needs_ipv6
@pytest.mark.parametrize("server", ["::1", "[::1]"])
def test_a_send_to_a_server_on_ipv6_loopback(program, start_smtp_server, server):
    if "online=true" not in run(program, "probe").stdout.decode():
        pytest.skip("no network interface is up, so every send stops at the online check")
    peer = start_smtp_server(host="::1")
    done = run(program, "send", "--server", server, "--port", str(peer.port),
               "--from", "me@example.org", "--to", "you@example.org", "--subject", "Over IPv6",
               "--body", "Hello", "--user", USER, "--password-env", "MAIL_PASSWORD",
               env={**clean_env(), "MAIL_PASSWORD": PASSWORD})
    assert (done.returncode, done.stderr) == (0, b"")
    [received] = peer.wait_for_messages()
    assert received.message["Subject"] == "Over IPv6"
    assert received.rcpt_tos == ["you@example.org"]
    # The client names itself by its host name where that is fully qualified, and otherwise
    # by the address literal of its end of the connection, which is ::1.
    if received.helo.startswith("["):
        assert received.helo == "[IPv6:::1]"
    else:
        assert "." in received.helo
