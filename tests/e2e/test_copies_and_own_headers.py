"""Cc, Bcc, Reply-To, the envelope's own sender, the user's header lines, a text part of the
user's own and attachments beside inline images: real sends to a real server, from the
command line and from the Python client, read back by Python's email package (policy default)
without a defect; Bcc in the envelope alone."""

import email
import email.policy
import json
import subprocess

import pytest

import tarvex
from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 8


def run(program, *args, cwd=None):
    return subprocess.run([program, *args], capture_output=True, env=clean_env(),
                          timeout=TIMEOUT, cwd=cwd)


def send(program, server, *args, cwd=None):
    return run(program, "send", "--server", "127.0.0.1", "--port", str(server.port),
               "--bypass-password", "--from", "me@example.org", *args, cwd=cwd)


def defects(message):
    found = []
    for part in message.walk():
        found += [f"{part.get_content_type()}: {d!r}" for d in part.defects]
        for name, value in part.items():
            found += [f"{name}: {d!r}" for d in getattr(value, "defects", ())]
    return found


def received(server):
    [one] = server.wait_for_messages()
    message = email.message_from_bytes(one.content, policy=email.policy.default)
    assert defects(message) == []
    return one, message


def tree(part):
    if part.is_multipart():
        return part.get_content_type() + "(" + ",".join(tree(p) for p in part.iter_parts()) + ")"
    return part.get_content_type()


def addresses(message, header):
    return [(a.display_name, a.addr_spec) for a in message[header].addresses]


@pytest.mark.parametrize("charset", ["iso-8859-1", "utf-8"])
def test_every_addition_from_the_command_line(program, online, start_smtp_server, tmp_path,
                                              charset):
    server = start_smtp_server(pipelining=True)
    (tmp_path / "logo.png").write_bytes(PNG)
    (tmp_path / "q*1 report.pdf").write_bytes(PDF)
    (tmp_path / "alt.txt").write_text("The plain words, caf\u00e9.\n", encoding="utf-8")
    done = send(program, server, "--charset", charset, "--html",
                "--to", "You <you@example.org>",
                "--cc", "Ann <a@example.org>, b@example.org", "--cc", "c@example.org",
                "--bcc", "hidden@example.org", "--bcc", "Secret <secret@example.org>",
                "--reply-to", "Front Desk <desk@example.org>",
                "--envelope-from", "bounces@example.org",
                "--header", "X-Priority: 1",
                "--header", "List-Unsubscribe: <mailto:off@example.org>",
                "--header", "X-Note: caf\u00e9",
                "--subject", "Copies", "--body", '<p>Hi <img src="logo.png"></p>',
                "--inline", "logo.png", "--attach", "q*1 report.pdf",
                "--text-file", "alt.txt", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    # Every recipient's reply, in the order of the RCPT TOs: To's, then Cc's, then Bcc's.
    assert [(r["address"], r["accepted"]) for r in report["recipients"]] == [
        (address, True) for address in ["you@example.org", "a@example.org", "b@example.org",
                                        "c@example.org", "hidden@example.org",
                                        "secret@example.org"]]
    assert report["cc"] == ["a@example.org", "b@example.org", "c@example.org"]
    assert report["bcc"] == ["hidden@example.org", "secret@example.org"]

    one, message = received(server)
    assert one.mail_from == "bounces@example.org"
    assert one.rcpt_tos == ["you@example.org", "a@example.org", "b@example.org",
                            "c@example.org", "hidden@example.org", "secret@example.org"]
    # What the server stored: the message without a trace of Bcc, the envelope with it.
    stored = one.path.read_bytes()
    for blind in (b"hidden", b"secret", b"Secret", b"Bcc"):
        assert blind not in stored
    saved = json.loads(one.path.with_suffix(".json").read_text())
    assert saved["rcpt_tos"][-2:] == ["hidden@example.org", "secret@example.org"]
    assert addresses(message, "From") == [("", "me@example.org")]
    assert addresses(message, "To") == [("You", "you@example.org")]
    assert addresses(message, "Cc") == [("Ann", "a@example.org"), ("", "b@example.org"),
                                        ("", "c@example.org")]
    assert addresses(message, "Reply-To") == [("Front Desk", "desk@example.org")]
    assert message["X-Priority"] == "1"
    assert message["List-Unsubscribe"] == "<mailto:off@example.org>"
    assert message["X-Note"] == "caf\u00e9"
    # The user's lines follow the message's own headers.
    names = [name for name, _ in message.items()]
    assert names.index("X-Priority") > names.index("MIME-Version")

    assert tree(message) == ("multipart/mixed(multipart/related(multipart/alternative("
                             "text/plain,text/html),image/png),application/pdf)")
    text, html, image, pdf = [p for p in message.walk() if not p.is_multipart()]
    assert text.get_content().split() == ["The", "plain", "words,", "caf\u00e9."]
    assert html.get_content_charset() == text.get_content_charset()
    assert image.get_content() == PNG
    assert pdf.get_filename() == "q*1 report.pdf"
    assert pdf.get_content_disposition() == "attachment"
    assert pdf.get_content() == PDF


def test_the_dry_run_shows_bcc_in_the_envelope_alone(program, tmp_path):
    done = run(program, "send", "--dry-run", "--server", "127.0.0.1", "--from",
               "me@example.org", "--bcc", "hidden@example.org", "--body", "Hello")
    assert done.returncode == 0, done.stderr
    envelope, _, message = done.stdout.partition(b"\r\n\r\n")
    assert envelope.split(b"\r\n") == [b"MAIL FROM: <me@example.org>",
                                       b"RCPT TO: <hidden@example.org>"]
    assert b"hidden" not in message
    assert b"\r\nTo: undisclosed-recipients:;\r\n" in message


@pytest.mark.parametrize("args, status, text", [
    (["--header", "Subject: other"], 64,
     'Header line 1 "Subject: other" names a header the message writes itself.'),
    (["--header", "X-Fine: 1", "--header", "bcc: x@example.org"], 64,
     'Header line 2 "bcc: x@example.org" names a header the message writes itself.'),
    (["--header", "no colon"], 64, 'Header line 1 "no colon" is not a header line'),
    (["--cc", "not an address"], 64, "--cc `not an address`"),
    (["--reply-to", "desk@"], 64, "--reply-to `desk@`"),
    (["--envelope-from", "bounces"], 64, "--envelope-from `bounces`"),
    (["--attach", "missing.pdf"], 66, "--attach: "),
])
def test_what_the_command_line_refuses_before_sending(program, tmp_path, args, status, text):
    done = run(program, "send", "--dry-run", "--server", "127.0.0.1", "--from",
               "me@example.org", "--to", "you@example.org", "--body", "Hello", *args,
               cwd=tmp_path)
    assert done.returncode == status
    assert text in done.stderr.decode()
    assert done.stdout == b""


@pytest.fixture
def mailer(program):
    with tarvex.Server(program, env=clean_env(), timeout=TIMEOUT) as running:
        created = running.create()
        if not created.IsOnline:
            pytest.skip("no network interface is up, so every send stops at the online check")
        yield created


def ready(mailer, port):
    mailer.Server = "127.0.0.1"
    mailer.Port = port
    mailer.FromEmail = "me@example.org"
    mailer.UserName, mailer.Password = ACCOUNT
    mailer.Subject = "From Python"


def test_the_python_client_takes_lists_and_a_refused_copy_is_left_out(mailer,
                                                                     start_smtp_server,
                                                                     tmp_path):
    server = start_smtp_server(reject={"gone@example.org"}, pipelining=True)
    (tmp_path / "notes.txt").write_text("notes\n")
    ready(mailer, server.port)
    mailer.ToEmail = ""
    mailer.CcEmail = ["a@example.org", "gone@example.org"]
    mailer.CcName = ["Ann", "Gone"]
    mailer.BccEmail = ["hidden@example.org"]
    mailer.ReplyTo = ["desk@example.org", "Help <help@example.org>"]
    mailer.Headers = ["X-Priority: 1", "In-Reply-To: <1@example.org>"]
    mailer.EnvelopeFrom = "bounces@example.org"
    mailer.Attachments = [tmp_path / "notes.txt"]
    mailer.SkipRejected = True
    assert mailer.CcEmail == "a@example.org*gone@example.org"
    assert mailer.Headers == "X-Priority: 1\r\nIn-Reply-To: <1@example.org>"
    recipients = []
    mailer.OnRecipient = lambda address, code, text: recipients.append((address, code))
    mailer.PrepareEmail("Hello", "")
    mailer.send_and_wait(timeout=TIMEOUT)

    one, message = received(server)
    assert recipients == [("a@example.org", 250), ("gone@example.org", 550),
                          ("hidden@example.org", 250)]
    assert mailer.Rejected == "gone@example.org"
    assert one.mail_from == "bounces@example.org"
    assert one.rcpt_tos == ["a@example.org", "hidden@example.org"]
    assert b"hidden" not in one.content and b"gone" not in one.content
    assert str(message["To"]) == "undisclosed-recipients:;"
    assert addresses(message, "Cc") == [("Ann", "a@example.org")]
    assert addresses(message, "Reply-To") == [("", "desk@example.org"),
                                              ("Help", "help@example.org")]
    assert message["In-Reply-To"] == "<1@example.org>"
    assert tree(message) == "multipart/mixed(text/plain,text/plain)"
    assert [p.get_filename() for p in message.walk()][-1] == "notes.txt"


def test_the_python_client_refuses_what_the_component_refuses(mailer, tmp_path):
    with pytest.raises(tarvex.AutomationError) as raised:
        mailer.Headers = "X-Fine: 1\r\nContent-Type: text/html"
    assert raised.value.number == 380
    assert raised.value.description == (
        'Header line 2 "Content-Type: text/html" names a header the message writes itself.')
    assert mailer.Headers == ""
    with pytest.raises(tarvex.AutomationError) as raised:
        mailer.EnvelopeFrom = "bounces"
    assert raised.value.number == 380
    with pytest.raises(FileNotFoundError):
        mailer.Attachments = [tmp_path / "missing.pdf"]
    with pytest.raises(ValueError):
        mailer.BccEmail = ["a*b@example.org"]


def test_the_test_file_names_no_bcc_and_its_envelope_does(mailer, tmp_path):
    mailer.Server = "127.0.0.1"
    mailer.FromEmail = "me@example.org"
    mailer.ToEmail = "you@example.org"
    mailer.CcEmail = "a@example.org"
    mailer.BccEmail = "hidden@example.org"
    mailer.ReplyTo = "desk@example.org"
    mailer.Headers = "X-Priority: 1"
    mailer.PlainText = False
    mailer.TestEnvelope = True
    mailer.TestPathFolder = str(tmp_path)
    mailer.PrepareEmail("<p>Hi</p>", "")
    assert mailer.SendTest(tarvex.Ref()) == 0
    raw = (tmp_path / "TestEmail.eml").read_bytes()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    # The test file's From and To are the fixed word "Test", as they always were.
    assert [d for d in defects(message) if not d.startswith(("From:", "To:"))] == []
    assert b"hidden" not in raw
    assert addresses(message, "Cc") == [("", "a@example.org")]
    assert addresses(message, "Reply-To") == [("", "desk@example.org")]
    assert message["X-Priority"] == "1"
    envelope = (tmp_path / "TestEmail.envelope").read_bytes()
    assert envelope.split(b"\r\n")[1:] == [b"RCPT TO: <you@example.org>",
                                           b"RCPT TO: <a@example.org>",
                                           b"RCPT TO: <hidden@example.org>", b""]


@pytest.mark.parametrize("keys, given, status, shown", [
    ("reply-to = Desk <desk@example.org>\nenvelope-from = bounces@example.org\n", [], 0,
     [b"MAIL FROM: <bounces@example.org>\r\n", b"\r\nReply-To: Desk <desk@example.org>\r\n"]),
    # What the command line gives wins.
    ("reply-to = desk@example.org\nenvelope-from = bounces@example.org\n",
     ["--reply-to", "help@example.org", "--envelope-from", "me@example.org"], 0,
     [b"MAIL FROM: <me@example.org>\r\n", b"\r\nReply-To: <help@example.org>\r\n"]),
    ("reply-to = desk@\n", [], 78, [b"[account default]: reply-to = `desk@`"]),
    ("envelope-from = bounces\n", [], 78, [b"[account default]: envelope-from = `bounces`"]),
])
def test_the_accounts_reply_to_and_envelope_from(program, tmp_path, keys, given, status, shown):
    config = tmp_path / "config"
    config.write_text("[account default]\nserver = 127.0.0.1\nfrom = me@example.org\n" + keys)
    config.chmod(0o600)
    done = run(program, "send", "--dry-run", "--config", str(config), "--to",
               "you@example.org", "--body", "Hello", *given)
    assert done.returncode == status, done.stderr
    for text in shown:
        assert text in (done.stdout if status == 0 else done.stderr)
