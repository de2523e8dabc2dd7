"""The Python client of `tarvex serve` (clients/python), against the real program and a real
SMTP server."""

import os
import pathlib
import selectors
import socket
import subprocess
import sys
import warnings
import email.header

import pytest

import tarvex
from conftest import ROOT, TIMEOUT, clean_env
from smtp_peer import ACCOUNT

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


def test_timeout_reads_back_and_the_component_refuses_a_negative_one(mailer):
    assert mailer.Timeout == 0
    mailer.Timeout = 45
    assert mailer.timeout == 45
    with pytest.raises(tarvex.AutomationError) as raised:
        mailer.Timeout = tarvex.typed("i4", -1)
    assert (raised.value.number, raised.value.description) == (380, "Invalid property value")
    assert mailer.Timeout == 45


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


@pytest.mark.parametrize("pipelining", [False, True])
def test_each_recipient_is_reported_and_a_refused_one_left_out(mailer, start_smtp_server,
                                                                pipelining):
    smtp_server = start_smtp_server(reject={"nobody@example.org"}, pipelining=True)
    replies = []
    mailer.OnRecipient = lambda address, code, text: replies.append((address, code, text))
    mailer.Pipelining = pipelining
    mailer.SkipRejected = True
    assert (mailer.Pipelining, mailer.SkipRejected) == (pipelining, True)
    mailer.Server = "127.0.0.1"
    mailer.Port = smtp_server.port
    mailer.FromEmail = "me@example.org"
    mailer.UserName = USER
    mailer.Password = PASSWORD
    mailer.ToEmail = ["you@example.org", "nobody@example.org", "them@example.org"]
    mailer.ToName = ["You", "Nobody", "Them"]
    mailer.PrepareEmail("Hello", "")
    mailer.Send()
    assert mailer.wait_for_finish() == (True, "")
    assert replies == [
        ("you@example.org", 250, "250 OK\r\n"),
        ("nobody@example.org", 550,
         "550 5.1.1 <nobody@example.org>: Recipient address rejected\r\n"),
        ("them@example.org", 250, "250 OK\r\n"),
    ]
    assert mailer.Rejected == "nobody@example.org"
    [received] = smtp_server.wait_for_messages()
    assert received.rcpt_tos == ["you@example.org", "them@example.org"]
    assert received.message["To"] == "You <you@example.org>,\r\n\tThem <them@example.org>"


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
    html = parts["text/html"]
    assert "Caf\u00e9" in html.get_payload(decode=True).decode(html.get_content_charset())


def ready(mailer, port, to="you@example.org"):
    """A mailer set to send to 127.0.0.1:port with the peer's account."""
    mailer.Server = "127.0.0.1"
    mailer.Port = port
    mailer.FromEmail = "me@example.org"
    mailer.UserName = USER
    mailer.Password = PASSWORD
    mailer.ToEmail = to
    mailer.Subject = "From Python"
    return mailer


def has_last_reply(server):
    members = server.typelib()["class"]["interface"]["members"]
    return any(m["name"] == "LastReply" for m in members)


def test_send_and_wait_returns_once_the_server_took_the_message(mailer, smtp_server):
    talk = []
    mailer.OnTalk = talk.append
    mailer.Verbose = True
    # A list of recipients goes out "*"-joined.
    ready(mailer, smtp_server.port, to=["a@example.org", "b@example.org"])
    mailer.ToName = ("Ann", "Bob")
    mailer.PrepareEmail("Hello", "")
    assert mailer.send_and_wait(timeout=TIMEOUT) is None
    [received] = smtp_server.wait_for_messages()
    assert received.rcpt_tos == ["a@example.org", "b@example.org"]
    assert received.message["To"].split() == ["Ann", "<a@example.org>,", "Bob",
                                              "<b@example.org>"]
    assert talk[-1].startswith("IN: 221")  # the events still reach their callbacks


@pytest.mark.parametrize("setup, text, reply, status", [
    # A wrong password: the server's 535 ends the send.
    (lambda m, peer: setattr(m, "Password", "wrong"), "535", "535 5.7.8", 77),
    # A refused recipient: the server's 550 to RCPT.
    (lambda m, peer: setattr(m, "ToEmail", "nobody@example.org"), "550", "550 5.1.1", 67),
])
def test_send_and_wait_raises_the_failure_with_the_servers_reply(
        server, mailer, start_smtp_server, setup, text, reply, status):
    peer = start_smtp_server(reject={"nobody@example.org"})
    ready(mailer, peer.port)
    setup(mailer, peer)
    mailer.PrepareEmail("Hello", "")
    with pytest.raises(tarvex.SendError) as raised:
        mailer.send_and_wait(timeout=TIMEOUT)
    assert text in raised.value.text
    # Until the component reports its last reply, the error carries none.
    if has_last_reply(server):
        assert raised.value.last_reply.startswith(reply)
        assert raised.value.last_reply.endswith("\r\n")
    else:
        assert raised.value.last_reply == ""
    assert peer.messages == []
    # What a script decides by comes typed beside the text.
    assert (raised.value.kind, raised.value.disposition) == ("refused", "permanent")
    assert raised.value.exit_status == status


def test_send_and_wait_raises_a_send_that_cannot_start(mailer):
    with pytest.raises(tarvex.SendError) as raised:
        mailer.send_and_wait(timeout=TIMEOUT)
    assert raised.value.text == "Server address string missing."
    assert str(raised.value) == "Server address string missing."
    assert (raised.value.kind, raised.value.disposition) == ("no_server", "usage")
    assert raised.value.exit_status == 64


@pytest.mark.parametrize("member, value, error", [
    ("Port", "twenty", TypeError),
    ("Port", 70000, ValueError),
    ("Port", 0, ValueError),
    ("Port", -25, ValueError),
    ("Port", 25.0, TypeError),
    ("Port", True, TypeError),
    ("port", None, TypeError),  # matched without case, as the component matches
    ("Server", 127, TypeError),
    ("FromEmail", None, TypeError),
    ("ToEmail", ["a@example.org", 7], TypeError),
    ("ToEmail", ["a@example.org*b@example.org"], ValueError),
    ("ToName", ("A", "B*C"), ValueError),
    ("Timeout", -1, ValueError),
    ("Timeout", 2**31, ValueError),
    ("Timeout", 2.5, TypeError),
    ("timeout", "30", TypeError),
])
def test_a_value_a_setting_cannot_take_is_refused_before_it_goes_out(
        mailer, smtp_server, member, value, error):
    ready(mailer, smtp_server.port)
    with pytest.raises(error):
        setattr(mailer, member, value)
    # Nothing went out: the send goes where it went before.
    mailer.PrepareEmail("Hello", "")
    mailer.send_and_wait(timeout=TIMEOUT)
    [received] = smtp_server.wait_for_messages()
    assert received.rcpt_tos == ["you@example.org"]


def test_an_exact_variant_goes_out_unchecked_to_the_components_conversions(mailer,
                                                                           smtp_server):
    ready(mailer, 1)
    mailer.Port = tarvex.typed("bstr", f" {smtp_server.port} ")
    mailer.PrepareEmail("Hello", "")
    mailer.send_and_wait(timeout=TIMEOUT)
    assert len(smtp_server.wait_for_messages()) == 1


def unreadable(path):
    path.write_text("secret")
    path.chmod(0)
    return path


def fifo(path):
    os.mkfifo(path)
    return path


def folder(path):
    path.mkdir()
    return path


@pytest.mark.parametrize("make, error", [
    (lambda path: path, FileNotFoundError),
    pytest.param(unreadable, PermissionError, marks=pytest.mark.skipif(
        os.geteuid() == 0, reason="root reads every file")),
    (folder, ValueError),
    (fifo, ValueError),  # opening it would wait for a writer
    (lambda path: pathlib.Path("/dev/null"), ValueError),
])
def test_a_file_the_component_cannot_send_is_refused_before_the_call(mailer, tmp_path, make,
                                                                     error):
    good = tmp_path / "good.txt"
    good.write_text("good")
    bad = make(tmp_path / "bad")
    mailer.PlainText = False
    mailer.TestPathFolder = str(tmp_path)
    mailer.PrepareEmail("<p>first</p>", "")
    with pytest.raises(error) as raised:
        mailer.PrepareEmail("<p>second</p>", f"{good}*{bad}")
    assert str(bad) in str(raised.value)
    # The call did not go out: what was prepared before stays.
    assert mailer.SendTest(tarvex.Ref()) == 0
    assert b"first" in (tmp_path / "TestEmail.eml").read_bytes()
    assert b"second" not in (tmp_path / "TestEmail.eml").read_bytes()


def test_skip_missing_leaves_out_what_cannot_be_sent_with_a_warning(mailer, smtp_server,
                                                                    tmp_path):
    report = tmp_path / "report.csv"
    report.write_text("a,b\n")
    ready(mailer, smtp_server.port)
    with pytest.warns(UserWarning, match="missing.txt is left out"):
        mailer.PrepareEmail("See attached.", [report, tmp_path / "missing.txt", tmp_path],
                            skip_missing=True)
    mailer.send_and_wait(timeout=TIMEOUT)
    [received] = smtp_server.wait_for_messages()
    names = [part.get_filename() for part in received.message.walk() if part.get_filename()]
    assert names == ["report.csv"]


def test_the_file_list_comes_back_through_ref(mailer, tmp_path):
    good = tmp_path / "good.txt"
    good.write_text("good")
    files = tarvex.Ref(f" {good} * {tmp_path / 'gone'} ")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mailer.prepareemail("Hello", files, skip_missing=True)
    assert files.value == str(good)


def test_the_package_installs_offline_into_a_fresh_environment_and_finds_the_program(
        program, online, smtp_server, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True, timeout=120)
    env = clean_env()
    env.pop("PYTHONPATH", None)
    env.pop("TARVEX_PROGRAM", None)
    env["PIP_NO_INDEX"] = "1"  # nothing may come from a package index
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    installed = subprocess.run([str(venv / "bin" / "pip"), "install", "-q",
                                str(ROOT / "clients" / "python")],
                               capture_output=True, env=env, timeout=120)
    assert installed.returncode == 0, installed.stderr.decode()

    # The program is found on PATH, as an installed one would be.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "tarvex").symlink_to(program)
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    script = tmp_path / "send.py"
    script.write_text(f"""
import pathlib, sys, tarvex
package = pathlib.Path(tarvex.__file__).parent
assert pathlib.Path(sys.prefix) in package.parents, package
assert (package / "py.typed").is_file()
with tarvex.Server() as server:
    mailer = server.create()
    mailer.Server = "127.0.0.1"
    mailer.Port = {smtp_server.port}
    mailer.FromEmail = "me@example.org"
    mailer.UserName = {USER!r}
    mailer.Password = {PASSWORD!r}
    mailer.ToEmail = ["you@example.org", "them@example.org"]
    mailer.Subject = "From a fresh environment"
    mailer.PrepareEmail("Hello", "")
    mailer.send_and_wait(timeout={TIMEOUT})
print("sent")
""")
    done = subprocess.run([str(venv / "bin" / "python"), str(script)], capture_output=True,
                          env=env, cwd=tmp_path, timeout=TIMEOUT)
    assert (done.returncode, done.stdout) == (0, b"sent\n"), done.stderr.decode()
    [received] = smtp_server.wait_for_messages()
    assert received.message["Subject"] == "From a fresh environment"
    assert received.rcpt_tos == ["you@example.org", "them@example.org"]


def test_charset_is_read_and_set_and_refuses_another_name(mailer, smtp_server):
    assert mailer.Charset == "iso-8859-1"
    mailer.Charset = "UTF-8"
    assert mailer.Charset == "utf-8"
    with pytest.raises(tarvex.AutomationError) as raised:
        mailer.Charset = "latin1"
    assert (raised.value.number, raised.value.description) == (380, "Invalid property value")
    with pytest.raises(TypeError):
        mailer.Charset = 8
    assert mailer.Charset == "utf-8"
    ready(mailer, smtp_server.port)
    mailer.Subject = "\u0393\u03b5\u03b9\u03ac \U0001F600"
    mailer.PrepareEmail("\u4f60\u597d", "")
    mailer.send_and_wait(timeout=TIMEOUT)
    [received] = smtp_server.wait_for_messages()
    message = received.message
    assert str(email.header.make_header(email.header.decode_header(message["Subject"]))) == \
        "\u0393\u03b5\u03b9\u03ac \U0001F600"


def test_tls_settings_are_checked_and_read_back(mailer):
    assert (mailer.Security, mailer.VerifyServer, mailer.TrustFile) == (1, True, "")
    mailer.Security = 2
    mailer.VerifyServer = False
    mailer.TrustFile = "/etc/ssl/private-authority.pem"
    assert (mailer.Security, mailer.VerifyServer) == (2, False)
    assert mailer.TrustFile == "/etc/ssl/private-authority.pem"
    with pytest.raises(ValueError):
        mailer.Security = 4
    with pytest.raises(TypeError):
        mailer.VerifyServer = "yes"
    with pytest.raises(tarvex.AutomationError) as raised:
        mailer.Security = tarvex.typed("i4", 7)
    assert (raised.value.number, raised.value.description) == (380, "Invalid property value")
    mailer.AccessToken = "token"
    with pytest.raises(AttributeError, match="write-only"):
        mailer.AccessToken


def test_send_message_sends_a_built_message_as_it_stands(mailer, smtp_server):
    ready(mailer, smtp_server.port, to=["a@example.org", "b@example.org"])
    mailer.PrepareEmail("Prepared", "")
    built = ("From: Someone <someone@example.org>\nTo: Anyone <anyone@example.org>\n"
             "Subject: Built\n\nGrüße\n.a line with a period\n")
    assert mailer.send_message_and_wait(built, timeout=TIMEOUT) is None
    # The prepared message stays for the next Send.
    mailer.send_and_wait(timeout=TIMEOUT)
    first, second = smtp_server.wait_for_messages(2)
    assert first.rcpt_tos == ["a@example.org", "b@example.org"]
    assert "BODY=8BITMIME" in first.mail_options
    assert first.content == built.replace("\n", "\r\n").encode()
    assert second.message.get_payload().strip() == "Prepared"


# ---- the account file, read by the server with the command line's reader ----

def write_config(path, text, mode=0o600):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)
    return path


def test_from_account_applies_the_account_as_the_command_line_reads_it(program, smtp_server,
                                                                       tmp_path):
    (tmp_path / "pw").write_text(PASSWORD + "\n")
    config = write_config(
        tmp_path / "xdg" / "tarvex" / "config",
        "[defaults]\nserver = 127.0.0.1\ntimeout = 29.5\n"
        f"[account default]\nport = 1\nfrom = wrong@example.org\n"
        f"[account work]\nport = {smtp_server.port}\nfrom = me@example.org\n"
        f"from-name = \"Me Myself\"\nuser = {USER}\npassword-command = cat {tmp_path / 'pw'}\n"
        "tls = off\nlogfile = ~/ignored.log\n")
    env = clean_env()
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    with tarvex.Server(program, env=env, timeout=TIMEOUT) as running:
        mailer = running.create().from_account("work", config=config)
        if not mailer.IsOnline:
            pytest.skip("no network interface is up, so every send stops at the online check")
        assert (mailer.Security, mailer.Timeout) == (0, 30)
        mailer.ToEmail = "you@example.org"
        mailer.PrepareEmail("Hello", "")
        mailer.send_and_wait(timeout=TIMEOUT)
        assert mailer.DataReply.startswith("250 ") and mailer.DataReply.endswith("\r\n")
        # Without a name, the account named default, at the usual place: its port 1. (The
        # objects of one server share their settings, as a process's objects do.)
        mailer.from_account()
        with pytest.raises(tarvex.SendError) as refused:
            mailer.send_and_wait(timeout=TIMEOUT)
        assert refused.value.kind == "connect_failed"
    [received] = smtp_server.wait_for_messages()
    assert received.mail_from == "me@example.org"
    assert "Me Myself" in received.message["From"]
    assert [logon[1:] for logon in smtp_server.logons] == [(USER, PASSWORD, True)]
    assert not (tmp_path / "ignored.log").exists()


@pytest.mark.parametrize("text, mode, name, words", [
    ("[account work]\nservr = x\n", 0o600, "work", "config:2: unknown key servr"),
    ("[account work]\nserver = x\n", 0o600, "home", "config: no account home"),
    ("[account work]\npassword-file = pw\n", 0o644, "work", "chmod 600"),
    ("[account work]\ntimeout = 5\ntls = sometimes\n", 0o600, "work",
     "[account work]: tls = sometimes: use auto, starttls, implicit or off"),
    ("[account work]\npassword-command = exit 3\n", 0o600, "work", "password-command"),
])
def test_an_account_that_cannot_be_used_raises_account_error(server, tmp_path, text, mode, name,
                                                             words):
    config = write_config(tmp_path / "config", text, mode)
    mailer = server.create()
    with pytest.raises(tarvex.AccountError) as raised:
        mailer.from_account(name, config=config)
    assert words in raised.value.text
    assert (mailer.Timeout, mailer.Security) == (0, 1)  # nothing was applied on the way
