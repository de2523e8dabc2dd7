"""`sendmail` (the program under that name, and `tarvex sendmail`) and the queue, driven as the
programs that call sendmail drive it, against real SMTP servers on 127.0.0.1."""

import email
import email.policy
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading

import pytest

from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT, PeerOptions, RealPeer

USER, PASSWORD = ACCOUNT

# A message as a program hands it over: LF line ends, a line that begins with a period, and
# 8-bit text in the body.
MESSAGE = (b"To: Ann <a@x.org>, \"Smith, Bo\" <b@y.org>\n"
           b"Cc: c@z.org\n"
           b"Bcc: hidden@h.org,\n"
           b" also-hidden@h.org\n"
           b"Subject: Report\n"
           b"\n"
           b"Hello\n"
           b".a period first\n"
           b"Gr\xc3\xbc\xc3\x9fe\n")


class Setup:
    """A home with an account file for a server on port, the queue under it, and `sendmail`
    as a link to the program."""

    def __init__(self, program, tmp_path, port):
        self.program = program
        self.home = tmp_path
        self.link = tmp_path / "bin" / "sendmail"
        self.link.parent.mkdir()
        self.link.symlink_to(program)
        (tmp_path / "config" / "tarvex").mkdir(parents=True)
        password = tmp_path / "password"
        password.write_text(PASSWORD + "\n")
        password.chmod(0o600)
        self.password = password
        self.point_at(port)
        self.queue = tmp_path / "state" / "tarvex" / "queue"

    def point_at(self, port, extra=""):
        config = self.home / "config" / "tarvex" / "config"
        config.write_text(
            "[account default]\nserver = 127.0.0.1\nport = %d\nfrom = me@example.org\n"
            "from-name = Me Myself\nuser = %s\npassword-file = %s\ntls = off\n%s"
            % (port, USER, self.password, extra))
        config.chmod(0o600)

    def env(self):
        env = clean_env()
        env["HOME"] = str(self.home)
        env["XDG_CONFIG_HOME"] = str(self.home / "config")
        env["XDG_STATE_HOME"] = str(self.home / "state")
        return env

    def sendmail(self, *args, input=MESSAGE):
        return subprocess.run([str(self.link), *args], input=input, capture_output=True,
                              env=self.env(), timeout=TIMEOUT)

    def tarvex(self, *args, input=None):
        return subprocess.run([self.program, *args], input=input, capture_output=True,
                              env=self.env(), timeout=TIMEOUT)

    def entries(self):
        if not self.queue.exists():
            return []
        return sorted(p.stem for p in self.queue.glob("*.json"))


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def peer(tmp_path):
    started = RealPeer(PeerOptions(), save_dir=tmp_path / "received")
    yield started
    started.stop()


@pytest.fixture
def setup(program, tmp_path, peer):
    return Setup(program, tmp_path, peer.port)


def body_of(received):
    return received.content.split(b"\r\n\r\n", 1)[1]


# The argument lists the programs that call sendmail pass, exactly.
CALLERS = {
    # Debian's cron, for a job's output.
    "cron": (["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "-oi", "-t"],
             ["a@x.org", "b@y.org", "c@z.org", "hidden@h.org", "also-hidden@h.org"]),
    # s-nail (mail): the recipients after "--".
    "s-nail": (["-i", "--", "a@x.org", "c@z.org"], ["a@x.org", "c@z.org"]),
    # mutt's default sendmail command, then "--" and the recipients.
    "mutt": (["-oem", "-oi", "--", "a@x.org", "b@y.org"], ["a@x.org", "b@y.org"]),
    # git send-email with an envelope sender.
    "git send-email": (["-i", "-f", "me@example.org", "a@x.org", "b@y.org"],
                       ["a@x.org", "b@y.org"]),
}


@pytest.mark.parametrize("caller", CALLERS)
def test_the_argument_lists_mail_programs_pass(setup, peer, caller):
    args, recipients = CALLERS[caller]
    done = setup.sendmail(*args)
    assert done.returncode == 0, done.stderr
    [received] = peer.wait_for_messages()
    assert received.rcpt_tos == recipients
    assert received.mail_from == "me@example.org"
    message = received.message
    # Bcc lines never go out; the rest of the header and the body are the caller's.
    assert message["Bcc"] is None and b"hidden" not in received.content
    assert message["Subject"] == "Report" and message["Cc"] == "c@z.org"
    assert body_of(received) == b"Hello\r\n.a period first\r\nGr\xc3\xbc\xc3\x9fe\r\n"
    assert "BODY=8BITMIME" in received.mail_options
    # What the message lacked is added: From from the account, Date and Message-ID.
    assert message["From"] == ("CronDaemon <me@example.org>" if caller == "cron"
                               else "Me Myself <me@example.org>")
    assert message["Date"] and message["Message-ID"].endswith("@example.org>")


def test_tarvex_sendmail_is_the_same_front(setup, peer):
    given = b"From: Someone <s@example.org>\r\nDate: Tue, 22 Dec 2026 09:00:00 +0000\r\n" \
            b"Message-ID: <given@example.org>\r\nTo: a@x.org\r\n\r\nBody\r\n"
    done = setup.tarvex("sendmail", "-t", "--account", "default", input=given)
    assert done.returncode == 0, done.stderr
    [received] = peer.wait_for_messages()
    # A message that has its own From, Date and Message-ID goes byte for byte.
    assert received.content == given
    assert received.rcpt_tos == ["a@x.org"]


@pytest.mark.parametrize("args, input, status, words", [
    (["-X", "a@x.org"], MESSAGE, 64, "unknown option -X"),
    (["-bs"], MESSAGE, 64, "-bs"),
    (["-F"], MESSAGE, 64, "-F needs a value"),
    (["--bogus"], MESSAGE, 64, "--bogus"),
    ([], MESSAGE, 64, "no recipients"),
    # Notifications are asked for where offered; this server offers none, and the send goes.
    (["-N", "success,failure", "a@x.org"], MESSAGE, 0, ""),
    (["-N", "sometimes", "a@x.org"], MESSAGE, 64, "sometimes"),
    # Without -i a line of a lone "." ends the message; what follows is not sent.
    (["a@x.org"], b"Subject: Cut\n\nkept\n.\nnot sent\n", 0, ""),
])
def test_options_refused_and_notes(setup, peer, args, input, status, words):
    done = setup.sendmail(*args, input=input)
    assert done.returncode == status, done.stderr
    assert words.encode() in done.stderr
    if status == 0 and not args[0].startswith("-N"):
        [received] = peer.wait_for_messages()
        assert body_of(received) == b"kept\r\n"


def test_s_nail_hands_its_message_to_sendmail(setup, peer):
    if shutil.which("s-nail") is None:
        pytest.skip("s-nail is not installed")
    done = subprocess.run(
        ["s-nail", "-:/", "-Smta=" + str(setup.link), "-Sexpandaddr", "-s", "From s-nail",
         "-c", "c@z.org", "-b", "hidden@h.org", "a@x.org"],
        input=b"Line one\n.dot line\n", capture_output=True, env=setup.env(), timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    [received] = peer.wait_for_messages()
    assert sorted(received.rcpt_tos) == ["a@x.org", "c@z.org", "hidden@h.org"]
    assert b"hidden" not in received.content
    assert body_of(received) == b"Line one\r\n.dot line\r\n"


def test_git_send_email_hands_its_patch_to_sendmail(setup, peer, tmp_path):
    probe = subprocess.run(["git", "send-email", "-h"], capture_output=True)
    if b"not a git command" in probe.stderr:
        pytest.skip("git send-email (git-email) is not installed")
    repo = tmp_path / "repo"
    env = dict(setup.env(), GIT_AUTHOR_NAME="Me", GIT_AUTHOR_EMAIL="me@example.org",
               GIT_COMMITTER_NAME="Me", GIT_COMMITTER_EMAIL="me@example.org")
    subprocess.run(["git", "init", "-q", str(repo)], check=True, env=env)
    (repo / "file.txt").write_text("one\n.two\n")
    subprocess.run(["git", "-C", str(repo), "add", "file.txt"], check=True, env=env)
    subprocess.run(["git", "-C", str(repo), "commit", "-qm", "A change"], check=True, env=env)
    patch = subprocess.run(["git", "-C", str(repo), "format-patch", "-1", "-o", str(tmp_path)],
                           check=True, capture_output=True, env=env).stdout.decode().strip()
    done = subprocess.run(
        ["git", "-C", str(repo), "send-email", "--smtp-server=" + str(setup.link),
         "--to=a@x.org", "--cc=c@z.org", "--confirm=never", "--no-chain-reply-to",
         "--suppress-cc=all", patch], capture_output=True, env=env, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    [received] = peer.wait_for_messages()
    assert sorted(received.rcpt_tos) == ["a@x.org", "c@z.org"]
    assert b"+.two" in received.content
    assert received.message["Subject"].startswith("[PATCH] A change")


def test_a_script_piped_into_sendmail(setup, peer):
    script = ("import sys; sys.stdout.buffer.write(b'To: a@x.org\\nBcc: b@y.org\\n"
              "Subject: From Python\\n\\nAll \\xe2\\x9c\\x93\\n')")
    done = subprocess.run(
        "%s -c \"%s\" | %s -t" % (sys.executable, script, setup.link), shell=True,
        capture_output=True, env=setup.env(), timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    [received] = peer.wait_for_messages()
    assert received.rcpt_tos == ["a@x.org", "b@y.org"]
    assert b"Bcc" not in received.content
    assert body_of(received) == b"All \xe2\x9c\x93\r\n"


# The queue.

def test_server_down_queued_then_sent_once(setup, peer):
    down = free_port()
    setup.point_at(down)
    done = setup.sendmail("--queue", "-t")
    assert done.returncode == 0, done.stderr
    assert b"queued as" in done.stderr
    [entry] = setup.entries()
    assert (setup.queue.stat().st_mode & 0o777) == 0o700
    for path in setup.queue.iterdir():
        assert (path.stat().st_mode & 0o777) == 0o600
    listed = json.loads(setup.tarvex("queue", "list", "--json").stdout)
    assert [e["id"] for e in listed] == [entry]
    assert listed[0]["attempts"] == 1
    assert sorted(listed[0]["recipients"]) == sorted(CALLERS["cron"][1])

    # Still down: the entry stays, with one more try counted.
    assert setup.tarvex("queue", "run").returncode == 0
    assert json.loads(setup.tarvex("queue", "list", "--json").stdout)[0]["attempts"] == 2
    # Not yet due: --due leaves it.
    setup.point_at(peer.port)
    assert setup.tarvex("queue", "run", "--due").returncode == 0
    assert setup.entries() == [entry]
    ran = setup.sendmail("-q")
    assert ran.returncode == 0, ran.stderr
    [received] = peer.wait_for_messages()
    assert sorted(received.rcpt_tos) == sorted(CALLERS["cron"][1])
    assert b"hidden" not in received.content
    assert setup.entries() == []
    assert setup.tarvex("queue", "run").returncode == 0
    assert len(peer.messages) == 1


def test_send_queue_and_json(setup, peer, tmp_path):
    setup.point_at(free_port())
    done = setup.tarvex("send", "--queue", "--json", "--to", "a@x.org", "--subject", "Q",
                        "--body", "Queued body")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["queued"] is True and report["exit_code"] == 0 and not report["success"]
    assert setup.entries() == [report["queue_id"]]
    setup.point_at(peer.port)
    assert setup.tarvex("queue", "run").returncode == 0
    [received] = peer.wait_for_messages()
    assert received.message["Subject"] == "Q"
    assert received.message.get_payload().strip() == "Queued body"


def test_permanent_failures_are_never_queued(program, tmp_path):
    refusing = RealPeer(PeerOptions(reject={"nobody@x.org"}))
    try:
        setup = Setup(program, tmp_path, refusing.port)
        done = setup.sendmail("--queue", "nobody@x.org")
        assert done.returncode == 67, done.stderr
        assert b"queued" not in done.stderr
        assert setup.entries() == []
    finally:
        refusing.stop()


def test_queue_on_in_the_account_and_expiry_to_failed(setup, peer):
    setup.point_at(free_port(), "queue = on\nqueue-lifetime = 2d\n")
    done = setup.sendmail("a@x.org")
    assert done.returncode == 0 and b"queued" in done.stderr
    [entry] = setup.entries()
    envelope_path = setup.queue / (entry + ".json")
    envelope = json.loads(envelope_path.read_text())
    assert envelope["lifetime"] == 2 * 24 * 3600
    # Queued three days ago: past its lifetime, the next failed try gives it up.
    envelope["created"] -= 3 * 24 * 3600
    envelope_path.write_text(json.dumps(envelope))
    ran = setup.tarvex("queue", "run")
    assert ran.returncode == 0
    assert b"moved to failed/" in ran.stderr
    assert setup.entries() == []
    failed = setup.queue / "failed"
    assert sorted(p.name for p in failed.iterdir()) == [entry + ".eml", entry + ".json"]
    assert "111" in json.loads((failed / (entry + ".json")).read_text())["last_outcome"]


def test_remove_and_an_unknown_id(setup):
    setup.point_at(free_port())
    setup.sendmail("--queue", "a@x.org")
    [entry] = setup.entries()
    assert setup.tarvex("queue", "remove", "nope").returncode == 66
    assert setup.tarvex("queue", "remove", entry).returncode == 0
    assert setup.entries() == []
    assert b"empty" in setup.sendmail("-bp").stdout


def test_recipients_accepted_are_not_sent_again(program, tmp_path):
    # a@x.org is taken at once; b@y.org is refused for now by the first server.
    setup = Setup(program, tmp_path, free_port())
    done = setup.sendmail("--queue", "a@x.org", "b@y.org", "gone@x.org")
    assert done.returncode == 0
    first = TemporaryRefusal({"b@y.org"}, {"gone@x.org"})
    try:
        setup.point_at(first.port)
        ran = setup.tarvex("queue", "run")
        assert b"gone@x.org was refused for good" in ran.stderr
        assert first.delivered == [["a@x.org"]]
        [entry] = setup.entries()
        assert json.loads((setup.queue / (entry + ".json")).read_text())["recipients"] == [
            "b@y.org"]
    finally:
        first.stop()
    second = TemporaryRefusal(set(), set())
    try:
        setup.point_at(second.port)
        setup.tarvex("queue", "run")
        assert second.delivered == [["b@y.org"]]
        assert setup.entries() == []
    finally:
        second.stop()


class TemporaryRefusal:
    """A small SMTP server of its own: refuses some recipients with 450 and others with 550,
    takes the rest; with kill_at set, kills the process kill_pid() names when that command
    arrives ("EHLO", "MAIL", "RCPT", "DATA", "END" before the reply to the end of data, "SENT" right
    after it)."""

    def __init__(self, later, never, kill_at=None, kill_pid=None):
        self.later, self.never = later, never
        self.kill_at, self.kill_pid = kill_at, kill_pid
        self.delivered = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _kill(self, stage):
        """Kills the client at this stage; the session then says no more, so that nothing
        reaches a client that is still dying."""
        if self.kill_at != stage:
            return False
        os.kill(self.kill_pid(), signal.SIGKILL)
        return True

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self._session(conn.makefile("rwb"))

    def _session(self, stream):
        def reply(text):
            stream.write(text.encode() + b"\r\n")
            stream.flush()
        try:
            reply("220 peer.test")
            recipients = []
            for line in stream:
                command = line.decode(errors="replace").strip()
                verb = command.split(" ")[0].upper()
                if verb == "EHLO":
                    if self._kill("EHLO"):
                        return
                    reply("250-peer.test\r\n250 8BITMIME")
                elif verb == "MAIL":
                    if self._kill("MAIL"):
                        return
                    recipients = []
                    reply("250 ok")
                elif verb == "RCPT":
                    if self._kill("RCPT"):
                        return
                    address = command[command.index("<") + 1:command.index(">")]
                    if address in self.later:
                        reply("450 4.2.1 try later")
                    elif address in self.never:
                        reply("550 5.1.1 no such user")
                    else:
                        recipients.append(address)
                        reply("250 ok")
                elif verb == "DATA":
                    if self._kill("DATA"):
                        return
                    reply("354 go ahead")
                    for data in stream:
                        if data in (b".\r\n", b".\n"):
                            break
                    # Killed here, the client is gone before the server took the message.
                    if self._kill("END"):
                        return
                    self.delivered.append(recipients)
                    reply("250 queued")
                    if self._kill("SENT"):
                        return
                elif verb == "QUIT":
                    reply("221 bye")
                    return
                else:
                    reply("502 no")
        except (OSError, ValueError):
            return

    def stop(self):
        self.sock.close()


def test_two_concurrent_runs_deliver_each_entry_exactly_once(setup, peer):
    setup.point_at(free_port())
    for n in range(50):
        done = setup.sendmail("--queue", "a@x.org", input=b"Subject: m%d\n\nbody\n" % n)
        assert done.returncode == 0, done.stderr
    assert len(setup.entries()) == 50
    setup.point_at(peer.port)
    runs = [subprocess.Popen([setup.program, "queue", "run"], env=setup.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(2)]
    for run in runs:
        assert run.wait(timeout=TIMEOUT) == 0
    subjects = sorted(m.message["Subject"] for m in peer.wait_for_messages(50))
    assert subjects == sorted("m%d" % n for n in range(50))
    assert setup.entries() == []


@pytest.mark.parametrize("stage", ["EHLO", "MAIL", "RCPT", "DATA", "END", "SENT"])
def test_a_run_killed_at_any_stage_never_loses_the_message(program, tmp_path, stage):
    setup = Setup(program, tmp_path, free_port())
    assert setup.sendmail("--queue", "a@x.org").returncode == 0
    [entry] = setup.entries()
    runner = {}
    killing = TemporaryRefusal(set(), set(), kill_at=stage, kill_pid=lambda: runner["pid"])
    try:
        setup.point_at(killing.port)
        process = subprocess.Popen([program, "queue", "run"], env=setup.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runner["pid"] = process.pid
        # The kill may land a moment after the run has seen the connection end and finished.
        assert process.wait(timeout=TIMEOUT) in (-signal.SIGKILL, 0)
    finally:
        killing.stop()
    delivered = len(killing.delivered)
    # Sent twice only when the kill fell between the server's 250 and the removal.
    if stage != "SENT":
        assert delivered == 0
        assert setup.entries() == [entry]
    assert delivered + len(setup.entries()) >= 1
    # The next run finds the entry whole and sends it.
    again = TemporaryRefusal(set(), set())
    try:
        setup.point_at(again.port)
        assert setup.tarvex("queue", "run").returncode == 0
    finally:
        again.stop()
    assert setup.entries() == []
    assert delivered + len(again.delivered) in ((1, 2) if stage == "SENT" else (1,))
    assert not [p for p in setup.queue.iterdir() if p.name.startswith(".tmp-")]


def test_a_full_disk_fails_with_73_and_leaves_nothing(setup, tmp_path):
    spool = tmp_path / "small"
    spool.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(spool)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("a small tmpfs cannot be mounted here")
    try:
        setup.point_at(free_port())
        env = setup.env()
        env["XDG_STATE_HOME"] = str(spool)
        big = b"Subject: big\n\n" + (b"y" * 900 + b"\n") * 200
        done = subprocess.run([str(setup.link), "--queue", "a@x.org"], input=big,
                              capture_output=True, env=env, timeout=TIMEOUT)
        assert done.returncode == 73, done.stderr
        assert b"could not be queued" in done.stderr
        queue = spool / "tarvex" / "queue"
        assert list(queue.iterdir()) == []
    finally:
        subprocess.run(["umount", str(spool)], capture_output=True)


def test_cron_style_script_server_down_then_up(setup, peer, tmp_path):
    script = tmp_path / "job.sh"
    script.write_text("#!/bin/sh\nprintf 'To: root@x.org\\nSubject: Cron <me@host> job\\n\\n"
                      "job output\\n' | %s -FCronDaemon -i -B8BITMIME -oem -oi -t\n"
                      % setup.link)
    script.chmod(0o755)
    setup.point_at(free_port(), "queue = on\n")
    done = subprocess.run([str(script)], capture_output=True, env=setup.env(), timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert b"queued" in done.stderr
    setup.point_at(peer.port, "queue = on\n")
    assert setup.sendmail("-q").returncode == 0
    [received] = peer.wait_for_messages()
    assert received.rcpt_tos == ["root@x.org"]
    assert body_of(received) == b"job output\r\n"
    assert setup.entries() == []
