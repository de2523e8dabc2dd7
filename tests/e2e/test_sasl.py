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


# ---- SCRAM-SHA-256-PLUS: the sign-in bound to the TLS session ----

class ScramPlusPeer:
    """An SMTP server on 127.0.0.1 with STARTTLS (TLS 1.2, whose tls-unique Python can read)
    that offers SCRAM-SHA-256 and SCRAM-SHA-256-PLUS and checks them as RFC 5802 and RFC 5929
    say: the client's proof, and with -PLUS that the binding is this session's. One connection
    at a time; what it saw is kept."""

    SALT = b"tarvex-salt"
    ITERATIONS = 4096

    def __init__(self, certificate, key):
        import ssl
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(certificate, key)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.logons = []  # (mechanism, gs2 header, accepted)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn.settimeout(TIMEOUT)
                self.session(conn)
            except (OSError, ValueError):
                pass
            finally:
                conn.close()

    @staticmethod
    def lines(conn):
        buffer = b""
        while True:
            while b"\r\n" not in buffer:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                buffer += chunk
            line, buffer = buffer.split(b"\r\n", 1)
            yield line.decode()

    def session(self, conn):
        conn.sendall(b"220 scram.test ESMTP\r\n")
        lines = self.lines(conn)
        for line in lines:
            verb = line.split(" ", 1)[0].upper()
            if verb == "EHLO" and not hasattr(conn, "get_channel_binding"):
                conn.sendall(b"250-scram.test\r\n250 STARTTLS\r\n")
            elif verb == "EHLO":
                conn.sendall(b"250-scram.test\r\n250 AUTH SCRAM-SHA-256 SCRAM-SHA-256-PLUS\r\n")
            elif verb == "STARTTLS":
                conn.sendall(b"220 go ahead\r\n")
                conn = self.context.wrap_socket(conn, server_side=True)
                lines = self.lines(conn)
                return self.after_tls(conn, lines)
            else:
                conn.sendall(b"503 STARTTLS first\r\n")

    def after_tls(self, conn, lines):
        for line in lines:
            verb = line.split(" ", 1)[0].upper()
            if verb == "EHLO":
                conn.sendall(b"250-scram.test\r\n250 AUTH SCRAM-SHA-256 SCRAM-SHA-256-PLUS\r\n")
            elif verb == "AUTH":
                accepted = self.scram(conn, lines, line.split(" ", 1)[1].upper())
                conn.sendall(b"235 2.7.0 ok\r\n" if accepted else b"535 5.7.8 refused\r\n")
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            elif verb == "DATA":
                conn.sendall(b"354 go on\r\n")
                for data in lines:
                    if data == ".":
                        break
                conn.sendall(b"250 queued\r\n")
            else:
                conn.sendall(b"250 ok\r\n")

    def scram(self, conn, lines, mechanism):
        import base64
        import hashlib
        import hmac

        def b64(data):
            return base64.b64encode(data).decode()

        conn.sendall(b"334 \r\n")
        client_first = base64.b64decode(next(lines)).decode()
        flag, _, rest = client_first.split(",", 2)
        gs2_header = client_first[:len(client_first) - len(rest)]
        bare = rest
        client_nonce = dict(part.split("=", 1) for part in bare.split(","))["r"]
        nonce = client_nonce + "server-nonce"
        server_first = f"r={nonce},s={b64(self.SALT)},i={self.ITERATIONS}"
        conn.sendall(f"334 {b64(server_first.encode())}\r\n".encode())
        client_final = base64.b64decode(next(lines)).decode()
        without_proof, _, proof = client_final.rpartition(",p=")
        fields = dict(part.split("=", 1) for part in without_proof.split(","))
        binding = conn.get_channel_binding("tls-unique") if flag == "p=tls-unique" else b""
        salted = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), self.SALT, self.ITERATIONS)
        client_key = hmac.new(salted, b"Client Key", "sha256").digest()
        auth_message = f"{bare},{server_first},{without_proof}".encode()
        signature = hmac.new(hashlib.sha256(client_key).digest(), auth_message, "sha256").digest()
        expected_proof = bytes(a ^ b for a, b in zip(client_key, signature))
        accepted = (fields.get("r") == nonce
                    and fields.get("c") == b64(gs2_header.encode() + binding)
                    and (flag.startswith("p=") == mechanism.endswith("-PLUS"))
                    and hmac.compare_digest(base64.b64decode(proof), expected_proof))
        self.logons.append((mechanism, gs2_header, accepted))
        if not accepted:
            return False
        server_key = hmac.new(salted, b"Server Key", "sha256").digest()
        final = "v=" + b64(hmac.new(server_key, auth_message, "sha256").digest())
        conn.sendall(f"334 {b64(final.encode())}\r\n".encode())
        return next(lines) == ""

    def stop(self):
        self.sock.close()


@pytest.fixture
def scram_plus_peer(tmp_path):
    from test_certificates import make_certificates
    certificates = make_certificates(tmp_path / "certificates")
    peer = ScramPlusPeer(*certificates["address"])
    yield peer, certificates["authority"]
    peer.stop()


def test_scram_plus_binds_the_sign_in_to_the_tls_session(program, online, scram_plus_peer):
    peer, authority = scram_plus_peer
    args = ["--tls", "starttls", "--trust-file", authority]
    done = send(program, peer.port, PASSWORD, *args)
    assert done.returncode == 0, done.stderr
    assert "OUT: AUTH SCRAM-SHA-256-PLUS\n" in done.stderr
    assert peer.logons == [("SCRAM-SHA-256-PLUS", "p=tls-unique,,", True)]
    assert PASSWORD not in done.stderr

    refused = send(program, peer.port, "not-the-password", *args)
    assert refused.returncode == 77, refused.stderr
    assert peer.logons[-1] == ("SCRAM-SHA-256-PLUS", "p=tls-unique,,", False)
