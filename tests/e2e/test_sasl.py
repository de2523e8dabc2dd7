"""Sign-in with SCRAM-SHA-256, SCRAM-SHA-1 and CRAM-MD5 against a real Dovecot submission
service on 127.0.0.1, started by these tests with a configuration of their own in a temporary
folder (never the system's) and relaying to a test server; and the access token from a
command."""

import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import TIMEOUT, clean_env
from smtp_peer import TOKEN, USER as TOKEN_USER

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"
USER, PASSWORD = "sasl-user", "sasl-secret-pw"
# Neither LOGIN nor PLAIN: the component chooses for itself.
MECHANISMS = "cram-md5 scram-sha-1 scram-sha-256"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def cannot_start(reason):
    # CI has what it takes (root, the packages of scripts/packages.txt): there it must run.
    if os.environ.get("CI") == "true":
        pytest.fail(f"the Dovecot test server cannot start: {reason}")
    pytest.skip(f"the Dovecot test server cannot start: {reason}")


CONFIG = """\
base_dir = {folder}/run
state_dir = {folder}/state
instance_name = tarvex-test-{port}
log_path = {folder}/dovecot.log
protocols = submission
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = {mechanisms}
hostname = dovecot.test
default_internal_user = dovecot
default_login_user = dovenull
# The submission process runs as the dovecot user, a system one.
first_valid_uid = 1
first_valid_gid = 1
# Submission keeps no mail; it only needs a place it could.
mail_location = maildir:{folder}/home/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {folder}/passwd
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={folder}/home
}}
submission_relay_host = 127.0.0.1
submission_relay_port = {relay}
# The component writes "MAIL FROM: <...>", with the blank that RFC 5321 leaves out.
submission_client_workarounds = whitespace-before-path
service submission-login {{
  inet_listener submission {{
    address = 127.0.0.1
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
"""


class Dovecot:
    """A private Dovecot instance: its own folder, config, users and ports."""

    def __init__(self, relay_port):
        if os.geteuid() != 0:
            cannot_start("it must be started as root to change to its own users")
        if not os.access(DOVECOT, os.X_OK) or not os.path.exists(
                "/usr/lib/dovecot/submission"):
            cannot_start("dovecot-core and dovecot-submissiond are not installed")
        # Its unprivileged processes read the folder: not one of pytest's private ones.
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="tarvex-dovecot-"))
        self.folder.chmod(0o755)
        for sub in ("run", "state", "home"):
            (self.folder / sub).mkdir()
        shutil.chown(self.folder / "home", "dovecot", "dovecot")
        (self.folder / "passwd").write_text(f"{USER}:{{PLAIN}}{PASSWORD}\n")
        self.port = free_port()
        self.config = self.folder / "dovecot.conf"
        self.config.write_text(CONFIG.format(folder=self.folder, port=self.port,
                                             relay=relay_port, mechanisms=MECHANISMS))
        # It goes into the background; what it says before that goes to a file, since its
        # processes keep any pipe open.
        said = self.folder / "start.txt"
        with open(said, "w") as out:
            started = subprocess.run([DOVECOT, "-c", str(self.config)], stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out, timeout=TIMEOUT)
        if started.returncode != 0:
            text = said.read_text().strip()
            self.remove()
            cannot_start(text or f"exit status {started.returncode}")
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as sock:
                    if sock.recv(100).startswith(b"220"):
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                log = self.log()
                self.stop()
                cannot_start(f"no greeting on port {self.port}: {log}")
            time.sleep(0.1)

    def log(self):
        path = self.folder / "dovecot.log"
        return path.read_text() if path.exists() else ""

    def stop(self):
        pid_file = self.folder / "run" / "master.pid"
        if pid_file.exists():
            pid = int(pid_file.read_text().split()[0])
            try:
                os.kill(pid, 15)
                deadline = time.monotonic() + TIMEOUT
                while time.monotonic() < deadline:
                    os.kill(pid, 0)
                    time.sleep(0.05)
            except ProcessLookupError:
                pass
        self.remove()

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Relay:
    """Where Dovecot hands the messages on: a plain SMTP server on 127.0.0.1 that keeps the
    data of each message."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.messages = []
        self.arrived = threading.Condition()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # stopped
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        with conn, conn.makefile("rb") as lines:
            conn.settimeout(TIMEOUT)
            conn.sendall(b"220 relay.test ESMTP\r\n")
            data = None
            for line in lines:
                if data is not None:
                    if line == b".\r\n":
                        with self.arrived:
                            self.messages.append(b"".join(data))
                            self.arrived.notify_all()
                        data = None
                        conn.sendall(b"250 queued\r\n")
                    else:
                        data.append(line[1:] if line.startswith(b"..") else line)
                    continue
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-relay.test\r\n250 8BITMIME\r\n")
                elif verb == b"DATA":
                    data = []
                    conn.sendall(b"354 go on\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 2.0.0 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def wait_for(self, count):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.messages) >= count, TIMEOUT)
        return len(self.messages) >= count

    def stop(self):
        self.sock.close()


@pytest.fixture(scope="module")
def relay():
    server = Relay()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def dovecot(relay):
    server = Dovecot(relay.port)
    yield server
    server.stop()


@pytest.fixture
def online(program):
    probe = subprocess.run([program, "probe"], capture_output=True, text=True,
                           env=clean_env(), timeout=TIMEOUT)
    if "online=true" not in probe.stdout:
        pytest.skip("no network interface is up, so every send stops at the online check")


def send(program, port, password, *args):
    env = clean_env()
    env["SASL_TEST_PASSWORD"] = password
    return subprocess.run(
        [program, "send", "--server", "127.0.0.1", "--port", str(port), "--user", USER,
         "--password-env", "SASL_TEST_PASSWORD", "--from", "me@example.org",
         "--to", "you@example.org", "--subject", "SASL", "--body", "Hello", "--verbose", *args],
        capture_output=True, text=True, env=env, timeout=TIMEOUT)


@pytest.mark.parametrize("auth, mechanism", [
    # Without --auth the server offers neither LOGIN nor PLAIN: the strongest is taken.
    (None, "SCRAM-SHA-256"),
    ("scram-sha-256", "SCRAM-SHA-256"),
    ("scram-sha-1", "SCRAM-SHA-1"),
    ("cram-md5", "CRAM-MD5"),
    ("auto", "SCRAM-SHA-256"),
])
def test_signs_in_with_each_mechanism_and_a_wrong_password_is_refused(
        program, online, dovecot, relay, auth, mechanism):
    args = ["--auth", auth] if auth else []
    before = len(relay.messages)
    done = send(program, dovecot.port, PASSWORD, *args)
    assert done.returncode == 0, done.stderr + dovecot.log()
    assert f"OUT: AUTH {mechanism}\n" in done.stderr
    # Every response is masked: the SCRAM proofs and the CRAM-MD5 digest, the password never
    # shows.
    assert "OUT: ********" in done.stderr
    assert PASSWORD not in done.stderr
    assert relay.wait_for(before + 1)
    assert b"Subject: SASL\r\n" in relay.messages[-1]

    refused = send(program, dovecot.port, "not-the-password", *args)
    assert refused.returncode == 77, refused.stderr
    assert f"OUT: AUTH {mechanism}\n" in refused.stderr
    assert "535" in refused.stderr
    assert "not-the-password" not in refused.stderr
    assert len(relay.messages) == before + 1


def test_a_mechanism_the_server_does_not_offer_is_not_replaced(program, online, dovecot):
    done = send(program, dovecot.port, PASSWORD, "--auth", "login")
    assert done.returncode == 77, done.stderr
    assert "OUT: AUTH" not in done.stderr
    assert "offers none of the sign-in mechanisms" in done.stderr


def test_the_token_comes_from_a_command(program, online, start_smtp_server, tmp_path):
    server = start_smtp_server(mechanisms=("XOAUTH2",))
    base = [program, "send", "--server", "127.0.0.1", "--port", str(server.port),
            "--user", TOKEN_USER, "--from", "me@example.org", "--to", "you@example.org",
            "--body", "Hi"]
    done = subprocess.run(base + ["--token-command", f"echo '{TOKEN}'; echo second line"],
                          capture_output=True, text=True, env=clean_env(), timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    server.wait_for_messages(1)
    assert server.messages[0].mechanism == "XOAUTH2"

    # From an account as well; a command that fails says so and sends nothing.
    config = tmp_path / "config"
    config.write_text(f"[account default]\nserver = 127.0.0.1\nport = {server.port}\n"
                      f"user = {TOKEN_USER}\n"
                      "token-command = echo 'token store locked' >&2; exit 3\n")
    config.chmod(0o600)
    failing = subprocess.run(base[:2] + ["--config", str(config), "--from", "me@example.org",
                                         "--to", "you@example.org", "--body", "Hi"],
                             capture_output=True, text=True, env=clean_env(), timeout=TIMEOUT)
    assert failing.returncode == 78, failing.stderr
    assert 'token-command `' in failing.stderr
    assert 'exited with status 3: "token store locked"' in failing.stderr
    assert len(server.messages) == 1
