"""TLS and token sign-in against real servers: aiosmtpd with STARTTLS offered or required and
with TLS from the first byte, certificates made in the test run, driven through the Python
client of `tarvex serve`."""

import base64
import email
import email.policy
import json
import os
import subprocess

import pytest

import tarvex
from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT, TOKEN, TOKEN_ERROR, TOKEN_REFUSAL
from test_certificates import make_certificates

USER, PASSWORD = ACCOUNT


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certificates"))


@pytest.fixture
def mailer(program):
    with tarvex.Server(program, env=clean_env(), timeout=TIMEOUT) as server:
        created = server.create()
        if not created.IsOnline:
            pytest.skip("no network interface is up, so every send stops at the online check")
        yield created


def start_tls_peer(start_smtp_server, certificates, tls, which="right", **options):
    certificate, key = certificates[which]
    return start_smtp_server(tls=tls, certificate=certificate, key=key, **options)


def send(mailer, peer, *, server="localhost", talk=None, body="Hello over TLS", files="",
         **settings):
    """One send with the settings given as members; the outcome."""
    if talk is not None:
        mailer.OnTalk = talk.append
        mailer.Verbose = True
    mailer.Server = server
    mailer.Port = peer.port
    mailer.FromEmail = USER
    mailer.ToEmail = "you@example.org"
    mailer.Subject = "TLS"
    for name, value in settings.items():
        setattr(mailer, name, value)
    mailer.PrepareEmail(body, files)
    mailer.Send()
    return mailer.wait_for_finish(timeout=TIMEOUT)


def secrets_of(secret):
    """A secret and the forms it would take on the wire."""
    return [secret, base64.b64encode(secret.encode()).decode()]


def summary(talk):
    return [text for text in talk if text.startswith("TLS: ")]


@pytest.mark.parametrize("tls", ["starttls", "required"])
def test_starttls_verified_through_the_trust_file(mailer, start_smtp_server, certificates, tls):
    peer = start_tls_peer(start_smtp_server, certificates, tls)
    talk = []
    outcome = send(mailer, peer, talk=talk, TrustFile=certificates["authority"],
                   Security=2 if tls == "required" else 1, UserName=USER, Password=PASSWORD)
    assert outcome == (True, "")
    [received] = peer.wait_for_messages()
    assert received.authenticated
    [line] = summary(talk)
    assert line.startswith("TLS: TLSv1.3, ")
    assert line.endswith(", certificate verified for localhost\r\n")
    # The dialogue went on in the clear only up to STARTTLS, then began again with EHLO.
    outs = [text for text in talk if text.startswith("OUT: ")]
    assert outs[:3] == ["OUT: EHLO [127.0.0.1]\r\n\r\n", "OUT: STARTTLS\r\n\r\n",
                        "OUT: EHLO [127.0.0.1]\r\n\r\n"]


def test_implicit_tls_verified_for_an_address(mailer, start_smtp_server, certificates):
    peer = start_tls_peer(start_smtp_server, certificates, "implicit", which="address")
    talk = []
    outcome = send(mailer, peer, server="127.0.0.1", talk=talk, Security=3,
                   TrustFile=certificates["authority"], UserName=USER, Password=PASSWORD)
    assert outcome == (True, "")
    peer.wait_for_messages()
    [line] = summary(talk)
    assert line.endswith(", certificate verified for 127.0.0.1\r\n")
    assert talk.index(line) < next(i for i, t in enumerate(talk) if t.startswith("IN: 220"))
    assert not any("STARTTLS" in text for text in talk if text.startswith("OUT: "))


@pytest.mark.parametrize("mechanism", ["LOGIN", "PLAIN", "XOAUTH2"])
def test_sign_in_after_starttls_never_shows_the_secret(mailer, start_smtp_server, certificates,
                                                       mechanism):
    peer = start_tls_peer(start_smtp_server, certificates, "required", mechanisms=(mechanism,))
    talk = []
    secret = {"AccessToken": TOKEN} if mechanism == "XOAUTH2" else {"Password": PASSWORD}
    outcome = send(mailer, peer, talk=talk, Security=2, TrustFile=certificates["authority"],
                   UserName=USER, **secret)
    assert outcome == (True, "")
    [received] = peer.wait_for_messages()
    assert (received.mechanism, received.login) == (mechanism, USER)
    [(used, login, given, accepted)] = peer.logons
    assert (used, login, accepted) == (mechanism, USER, True)
    text = "".join(talk)
    for form in secrets_of(TOKEN) + secrets_of(PASSWORD):
        assert form not in text
    assert "********" in text


def test_a_refused_token_ends_with_the_reply_and_the_servers_error(mailer, start_smtp_server,
                                                                   certificates):
    peer = start_tls_peer(start_smtp_server, certificates, "starttls", mechanisms=("XOAUTH2",))
    outcome = send(mailer, peer, TrustFile=certificates["authority"], AccessToken="expired")
    assert outcome == (False, TOKEN_REFUSAL + "\r\n" + TOKEN_ERROR)
    assert not peer.messages


# What each failing certificate is called once the authority is trusted.
REASONS = {
    "wrong": "hostname mismatch",
    "expired": "certificate has expired",
    "self_signed": "self-signed certificate",
}
REMEDY = " Set VerifyServer to False to accept it, or add its issuer to TrustFile."


def unverified(which, sign_in=False):
    reason = REASONS[which]
    if which == "wrong":
        return ("The server's certificate could not be verified (hostname mismatch: it is not "
                f"for localhost){', so the sign-in was not sent' if sign_in else ''}. Set Server "
                "to a name the certificate carries, or set VerifyServer to False to accept it.")
    return (f"The server's certificate could not be verified ({reason})"
            f"{', so the sign-in was not sent' if sign_in else ''}.{REMEDY}")


@pytest.mark.parametrize("which", sorted(REASONS))
@pytest.mark.parametrize("mode", ["1 relay", "1 password", "1 token", "2", "3"])
def test_each_failing_certificate_in_each_mode(mailer, start_smtp_server, certificates, which,
                                               mode):
    tls = "implicit" if mode == "3" else "starttls"
    peer = start_tls_peer(start_smtp_server, certificates, tls, which=which,
                          mechanisms=("LOGIN", "PLAIN", "XOAUTH2"))
    settings = {"Security": int(mode[0]), "TrustFile": certificates["authority"]}
    if mode == "1 relay":
        settings["BypassPassword"] = True
    elif mode == "1 token":
        settings["AccessToken"] = TOKEN
    else:
        settings["Password"] = PASSWORD
    talk = []
    outcome = send(mailer, peer, talk=talk, **settings)
    [line] = summary(talk)
    assert f"certificate not verified: {REASONS[which]}" in line
    assert not peer.logons, "no credentials went to the server"
    if mode == "1 relay":
        # Encrypted and unverified, as a relay on a trusted network would be used.
        assert outcome == (True, "")
        peer.wait_for_messages()
    elif mode.startswith("1"):
        assert outcome == (False, unverified(which, sign_in=True))
    else:
        assert outcome == (False, unverified(which))
        # Nothing after the handshake: no EHLO over TLS.
        after = talk[talk.index(line) + 1:]
        assert not any(text.startswith("OUT: ") for text in after)
    if mode != "1 relay":
        assert not peer.messages


def test_verify_server_false_accepts_any_certificate(mailer, start_smtp_server, certificates):
    peer = start_tls_peer(start_smtp_server, certificates, "required", which="self_signed")
    talk = []
    outcome = send(mailer, peer, talk=talk, Security=2, VerifyServer=False, UserName=USER,
                   Password=PASSWORD)
    assert outcome == (True, "")
    peer.wait_for_messages()
    [line] = summary(talk)
    assert line.endswith(", certificate not verified: verification is turned off\r\n")


def test_security_2_without_starttls_offered_sends_nothing_more(mailer, smtp_server):
    talk = []
    outcome = send(mailer, smtp_server, server="127.0.0.1", talk=talk, Security=2,
                   Password=PASSWORD)
    assert outcome == (False, "The server does not offer STARTTLS.")
    assert [text for text in talk if text.startswith("OUT: ")] == ["OUT: EHLO [127.0.0.1]\r\n\r\n"]
    assert not smtp_server.logons


def test_implicit_tls_to_a_plain_server_names_the_greeting(mailer, smtp_server):
    success, error = send(mailer, smtp_server, server="127.0.0.1", Security=3)
    assert not success
    assert error.startswith("The server answered in plain text ('220 peer.test ")
    assert error.endswith("'): it does not expect TLS from the first byte. Use Security 1 or 2, "
                          "or port 465 for TLS.")


def test_a_trust_file_without_certificates_ends_the_send(mailer, start_smtp_server, certificates,
                                                         tmp_path):
    peer = start_tls_peer(start_smtp_server, certificates, "starttls")
    empty = tmp_path / "empty.pem"
    empty.write_text("not a certificate\n")
    outcome = send(mailer, peer, TrustFile=str(empty))
    assert outcome == (False, f"The trust file {empty} holds no certificate.")


def test_a_large_attachment_over_tls_to_a_slow_reader_arrives_whole(mailer, start_smtp_server,
                                                                    certificates, tmp_path):
    peer = start_tls_peer(start_smtp_server, certificates, "required", slow=True)
    attachment = tmp_path / "large.bin"
    attachment.write_bytes(os.urandom(20 * 1024 * 1024))
    outcome = send(mailer, peer, Security=2, TrustFile=certificates["authority"],
                   UserName=USER, Password=PASSWORD, body="See attached.",
                   files=str(attachment))
    assert outcome == (True, "")
    [received] = peer.wait_for_messages()
    message = email.message_from_bytes(received.content, policy=email.policy.default)
    [part] = [p for p in message.walk() if p.get_filename() == "large.bin"]
    assert part.get_payload(decode=True) == attachment.read_bytes()


# ---- the command line ----

def cli_send(program, peer, *extra, env=None):
    environment = clean_env()
    environment["MAIL_PASSWORD"] = PASSWORD
    environment.update(env or {})
    return subprocess.run(
        [program, "send", "--server", "localhost", "--port", str(peer.port), "--from", USER,
         "--to", "you@example.org", "--subject", "TLS", "--body", "Hi", *extra],
        capture_output=True, env=environment, timeout=TIMEOUT)


@pytest.mark.parametrize("which, extra, status", [
    ("right", ["--tls", "starttls"], 0),
    ("self_signed", ["--tls", "starttls"], 78),
    ("self_signed", ["--tls", "starttls", "--no-verify"], 0),
    ("right", ["--tls", "off"], 0),
])
def test_cli_tls_options_and_exit_status(program, online, start_smtp_server, certificates,
                                         which, extra, status):
    peer = start_tls_peer(start_smtp_server, certificates, "starttls", which=which)
    done = cli_send(program, peer, "--trust-file", certificates["authority"], "--user", USER,
                    "--password-env", "MAIL_PASSWORD", "--verbose", *extra)
    assert done.returncode == status, done.stderr
    shown = done.stderr.decode()
    assert PASSWORD not in shown
    if "off" in extra:
        assert "TLS: " not in shown and "STARTTLS" not in shown.split("OUT: ", 2)[-1][:20]
    if status == 78:
        assert "tarvex send: The server's certificate could not be verified (self-signed " in shown
        assert "--trust-file FILE" in shown and "--no-verify" in shown
        assert not peer.logons


def test_cli_token_file_and_account_tls(program, online, start_smtp_server, certificates,
                                        tmp_path):
    peer = start_tls_peer(start_smtp_server, certificates, "implicit",
                          mechanisms=("LOGIN", "XOAUTH2"))
    (tmp_path / "token").write_text(TOKEN + "\n")
    config = tmp_path / "config"
    config.write_text(f"[account default]\ntls = implicit\ntrust-file = {certificates['authority']}\n")
    config.chmod(0o600)
    done = cli_send(program, peer, "--config", str(config), "--user", USER, "--token-file",
                    str(tmp_path / "token"), "--verbose")
    assert done.returncode == 0, done.stderr
    assert [logon[0] for logon in peer.logons] == ["XOAUTH2"]
    assert TOKEN not in done.stderr.decode()

    config.write_text("[account default]\ntls = sometimes\n")
    done = cli_send(program, peer, "--config", str(config))
    assert done.returncode == 78
    assert b"tls = sometimes: use auto, starttls, implicit or off" in done.stderr


def test_cli_no_token_sign_in_offered_exits_77(program, online, start_smtp_server, certificates):
    peer = start_tls_peer(start_smtp_server, certificates, "starttls")
    done = cli_send(program, peer, "--trust-file", certificates["authority"], "--token-env",
                    "MAIL_TOKEN", env={"MAIL_TOKEN": TOKEN})
    assert done.returncode == 77, done.stderr
    assert not peer.logons


@pytest.mark.parametrize("which, extra, status, verified, detail", [
    ("right", [], 0, True, ("name", "localhost")),
    ("self_signed", ["--no-verify"], 0, False, ("reason", "verification is turned off")),
    ("self_signed", [], 78, False, ("reason", "self-signed certificate")),
])
def test_cli_json_and_log_tell_the_tls_of_the_send(program, online, start_smtp_server,
                                                   certificates, tmp_path, which, extra, status,
                                                   verified, detail):
    peer = start_tls_peer(start_smtp_server, certificates, "starttls", which=which)
    log = tmp_path / "log"
    done = cli_send(program, peer, "--tls", "starttls", "--trust-file", certificates["authority"],
                    "--user", USER, "--password-env", "MAIL_PASSWORD", "--json", "--log",
                    str(log), *extra)
    assert done.returncode == status, done.stderr
    report = json.loads(done.stdout)
    tls = report["tls"]
    assert tls["protocol"].startswith("TLSv1.") and tls["cipher"]
    assert (tls["verified"], tls[detail[0]]) == (verified, detail[1])
    assert ("name" if verified else "reason") == detail[0] and len(tls) == 4
    line = log.read_text()
    assert f" tls={tls['protocol']} verified={'yes' if verified else 'no'} " in line
    assert PASSWORD not in line and PASSWORD not in done.stdout.decode()
    if status == 0:
        assert report["auth"] in ("PLAIN", "LOGIN") and report["queued_as"].startswith("250")
        assert f" auth={report['auth']} " in line
    else:
        assert (report["auth"], report["queued_as"]) == (None, None)
        assert done.stderr.decode().splitlines()[0] == (
            f"tarvex send: the certificate of localhost (127.0.0.1) port {peer.port} could not "
            "be verified (self-signed certificate)")
        assert " failure=unverified " in line


@pytest.mark.parametrize("tls", ["starttls", "implicit"])
def test_a_kept_connection_stays_encrypted_and_signed_in(mailer, start_smtp_server,
                                                         certificates, tls):
    peer = start_tls_peer(start_smtp_server, certificates, tls)
    talk = []
    settings = {"TrustFile": certificates["authority"], "UserName": USER, "Password": PASSWORD,
                "KeepOpen": 30, "Security": 3 if tls == "implicit" else 1}
    for n in range(3):
        assert send(mailer, peer, talk=talk, body=f"Kept {n}", **settings) == (True, "")
    received = peer.wait_for_messages(3)
    assert [m.message.get_payload().strip() for m in received] == ["Kept 0", "Kept 1", "Kept 2"]
    assert all(m.authenticated for m in received)
    # One handshake, one sign-in, for all three.
    assert len(summary(talk)) == 1
    assert len(peer.logons) == 1
    assert sum(text.startswith("OUT: MAIL FROM:") for text in talk) == 3
