"""A private Postfix on 127.0.0.1, for the tests that need a server speaking DSN (RFC 3461),
SIZE (RFC 1870), CHUNKING/BDAT (RFC 3030) and PIPELINING, which aiosmtpd does not.

The second kind of real peer beside tests/support/smtp_peer.py, used the same ways. Each
instance is Postfix's own programs with a configuration of its own: main.cf, master.cf, queue,
data folder and log in a fresh temporary folder, smtpd on a free port of 127.0.0.1 only, started
with `postfix -c FOLDER start` and stopped with `postfix -c FOLDER stop`. The system's Postfix
(its main.cf and master.cf, its queue, its service) is never used, started or changed; only the
package's lists of its own files in /etc/postfix are read. Whether the package's service runs
or not, or has a configuration at all, makes no difference.

Postfix hands every message it accepts on to a small SMTP sink in this process, on another free
port of 127.0.0.1, that offers DSN and 8BITMIME, so Postfix passes on what it was given: the
sink saves each message as N.eml and its envelope as N.json in the save folder, with MAIL FROM's
parameters (ENVID, RET) and each recipient's (NOTIFY, ORCPT) as Postfix sent them and decoded.
Postfix adds its Received line on top of the message.

In Python (a pytest fixture, or a with block):

    with PostfixPeer(PostfixOptions(size_limit=100000), save_dir=folder) as peer:
        ...  # send to 127.0.0.1:peer.port, signing in with ACCOUNT
        [delivered] = peer.wait_for_messages()
        delivered.recipients[0]["notify"]      # "SUCCESS,FAILURE", or None
        [session] = peer.wait_for_sessions(1)  # one per connection, from Postfix's log
        session.accepted["auth"], session.accepted["mail"]

Options (PostfixOptions): size_limit (message_size_limit, announced as SIZE n and refused with
552 5.3.4 above it), switched_off (EHLO keywords Postfix does not offer: any of CHUNKING, DSN,
SIZE, PIPELINING, ...), mechanisms (AUTH PLAIN and LOGIN through Cyrus SASL with ACCOUNT; empty:
no AUTH), reject (recipients refused with 550).

Postfix's log is `peer.log_path`. Its smtpd writes one line per connection when it ends, with
the commands it took; wait_for_sessions(n) waits for n of them and returns each as a Session
(accepted and given counts of ehlo, auth, mail, rcpt, data, bdat, rset, quit, ...), which is how
a test counts greetings, sign-ins and transactions.

As a program (tests/support/postfix_peer.h starts it so, as smtp_peer.h starts smtp_peer.py):
prints "LOG path" and then "PORT n" once Postfix listens ("UNAVAILABLE reason" where it
cannot run, see below), and runs until standard input ends,
or with --keep-running until SIGTERM or SIGINT; then stops Postfix and removes its folder.
`--sessions LOG --count N` prints the sessions of a log as JSON once N have ended. --help for
the rest.

Postfix's master runs as root and hands the work to the `postfix` user, so an instance can
only start as root with the postfix package installed (scripts/packages.txt; libsasl2-modules
and sasl2-bin for AUTH). Anywhere else PostfixPeer raises PostfixUnavailable with the reason:
the pytest fixtures skip on it, except in CI (CI=true), where they fail.
"""

import argparse
import asyncio
import dataclasses
import email
import email.policy
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from smtp_peer import ACCOUNT, TIMEOUT, _LoopThread, listening_socket  # noqa: E402

POSTFIX = "/usr/sbin/postfix"
SASLPASSWD = "/usr/sbin/saslpasswd2"
# The keywords that switched_off may name, as Postfix's smtpd_discard_ehlo_keywords spells them.
KEYWORDS = ("8BITMIME", "AUTH", "CHUNKING", "DSN", "ENHANCEDSTATUSCODES", "ETRN", "PIPELINING",
            "SIZE", "SMTPUTF8", "VRFY")


class PostfixUnavailable(Exception):
    """This machine cannot run a private Postfix; the text says why."""


@dataclasses.dataclass(frozen=True)
class PostfixOptions:
    """How the private Postfix is set up."""

    size_limit: int = None  # message_size_limit; None keeps Postfix's 10240000
    switched_off: tuple = ()  # EHLO keywords not offered, e.g. ("CHUNKING", "DSN")
    mechanisms: tuple = ("PLAIN", "LOGIN")  # AUTH through Cyrus SASL; () for none
    accounts: tuple = (ACCOUNT,)  # (login, password) pairs that may sign in
    reject: frozenset = frozenset()  # recipients refused with 550

    def __post_init__(self):
        object.__setattr__(self, "switched_off", tuple(k.upper() for k in self.switched_off))
        object.__setattr__(self, "mechanisms", tuple(m.upper() for m in self.mechanisms))
        unknown = set(self.switched_off) - set(KEYWORDS)
        if unknown:
            raise ValueError(f"no such EHLO keyword: {', '.join(sorted(unknown))}")


def unavailable_reason(options=PostfixOptions()):
    """Why a private Postfix cannot start here, or None when it can."""
    if not os.access(POSTFIX, os.X_OK):
        return f"no {POSTFIX}: the postfix package is not installed (scripts/deps.sh)"
    if os.geteuid() != 0:
        return "not root: the master of a private Postfix starts as root, for the postfix user"
    if options.mechanisms and not os.access(SASLPASSWD, os.X_OK):
        return f"no {SASLPASSWD}: AUTH needs the sasl2-bin package (scripts/deps.sh)"
    return None


def xtext_decode(text):
    """RFC 3461 4: +XX is the byte XX in hexadecimal."""
    return re.sub(r"\+([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def _parameters(words):
    """ESMTP parameters as a dict, keywords in capitals."""
    found = {}
    for word in words:
        keyword, _, value = word.partition("=")
        found[keyword.upper()] = value
    return found


@dataclasses.dataclass
class Delivered:
    """One message as Postfix handed it on."""

    mail_from: str
    mail_options: list  # MAIL FROM's parameters, as sent
    recipients: list  # {"address", "options", "notify", "orcpt"} each
    content: bytes  # the message, dot-stuffing undone
    path: pathlib.Path = None  # where it was saved, or None

    @property
    def rcpt_tos(self):
        return [r["address"] for r in self.recipients]

    @property
    def envid(self):
        value = _parameters(self.mail_options).get("ENVID")
        return None if value is None else xtext_decode(value)

    @property
    def ret(self):
        return _parameters(self.mail_options).get("RET")

    @property
    def message(self):
        return email.message_from_bytes(self.content, policy=email.policy.compat32)

    def envelope(self):
        """The envelope as saved beside the message (N.json)."""
        return {"mail_from": self.mail_from, "mail_options": self.mail_options,
                "envid": self.envid, "ret": self.ret, "rcpt_tos": self.rcpt_tos,
                "recipients": self.recipients}


@dataclasses.dataclass
class Session:
    """One connection to Postfix's smtpd, from the line it logs when the connection ends:
    how many of each command (lower case) the server accepted, and how many the client gave."""

    accepted: dict
    given: dict
    line: str


_DISCONNECT = re.compile(r"/smtpd\[\d+\]: disconnect from \S+((?: \w+=\d+(?:/\d+)?)*)\s*$")


def sessions_in_log(text):
    """Every ended smtpd connection in Postfix's log text, oldest first."""
    found = []
    for line in text.splitlines():
        match = _DISCONNECT.search(line)
        if not match:
            continue
        accepted, given = {}, {}
        for item in match.group(1).split():
            name, _, counts = item.partition("=")
            ok, _, total = counts.partition("/")
            accepted[name] = int(ok)
            given[name] = int(total or ok)
        found.append(Session(accepted, given, line))
    return found


def wait_for_sessions_in(log_path, count, timeout=TIMEOUT):
    """The sessions of the log once at least count have ended, and every connection the log
    shows as opened has ended too. Postfix writes its log lines a moment after the fact, so
    call it once the client has closed its connections."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            text = pathlib.Path(log_path).read_text(errors="replace")
        except FileNotFoundError:
            text = ""
        found = sessions_in_log(text)
        opened = len(re.findall(r"/smtpd\[\d+\]: connect from ", text))
        if len(found) >= count and len(found) >= opened:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(found)} connections ended in the log, not {count}")
        time.sleep(0.05)


class _Sink:
    """The SMTP server Postfix relays to: offers DSN, 8BITMIME and SMTPUTF8 so that Postfix
    hands on the parameters and the bytes as it took them, and saves every message."""

    def __init__(self, save_dir, arrived, messages):
        self.save_dir = save_dir
        self.arrived = arrived
        self.messages = messages

    async def session(self, reader, writer):
        def reply(*lines):
            # Lines written "250 text"; all but the last of a reply go as "250-text".
            last = len(lines) - 1
            writer.write("".join(f"{line[:3]}{' ' if i == last else '-'}{line[4:]}\r\n"
                                 for i, line in enumerate(lines)).encode())

        reply("220 sink.test ESMTP")
        mail_from, mail_options, recipients = None, [], []
        try:
            while True:
                raw = await reader.readline()
                if not raw:
                    break
                command = raw.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
                verb = command[:4].upper()
                if verb in ("EHLO", "LHLO"):
                    reply("250 sink.test", "250 8BITMIME", "250 DSN", "250 SMTPUTF8",
                          "250 ENHANCEDSTATUSCODES")
                elif verb == "MAIL":
                    match = re.match(r"MAIL FROM:\s*<(.*?)>\s*(.*)$", command, re.I)
                    mail_from, mail_options, recipients = match[1], match[2].split(), []
                    reply("250 2.1.0 Ok")
                elif verb == "RCPT":
                    match = re.match(r"RCPT TO:\s*<(.*?)>\s*(.*)$", command, re.I)
                    options = match[2].split()
                    found = _parameters(options)
                    orcpt = found.get("ORCPT")
                    recipients.append({"address": match[1], "options": options,
                                       "notify": found.get("NOTIFY"),
                                       "orcpt": None if orcpt is None else xtext_decode(orcpt)})
                    reply("250 2.1.5 Ok")
                elif verb == "DATA":
                    reply("354 End data with <CR><LF>.<CR><LF>")
                    await writer.drain()
                    lines = []
                    while True:
                        line = await reader.readline()
                        if line in (b".\r\n", b""):
                            break
                        lines.append(line[1:] if line.startswith(b".") else line)
                    self._save(Delivered(mail_from, mail_options, recipients, b"".join(lines)))
                    mail_from, mail_options, recipients = None, [], []
                    reply("250 2.0.0 Ok: delivered")
                elif verb == "RSET":
                    mail_from, mail_options, recipients = None, [], []
                    reply("250 2.0.0 Ok")
                elif verb == "QUIT":
                    reply("221 2.0.0 Bye")
                    break
                else:
                    reply("250 2.0.0 Ok")
                await writer.drain()
            await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    def _save(self, delivered):
        with self.arrived:
            if self.save_dir:
                self.save_dir.mkdir(parents=True, exist_ok=True)
                delivered.path = self.save_dir / f"{len(self.messages) + 1}.eml"
                delivered.path.write_bytes(delivered.content)
                # The envelope comes last and whole: a reader that sees it sees both.
                envelope = delivered.path.with_suffix(".json")
                partial = envelope.with_suffix(".json.partial")
                partial.write_text(json.dumps(delivered.envelope()))
                partial.replace(envelope)
            self.messages.append(delivered)
            self.arrived.notify_all()


_MASTER_CF = """\
{listen}  inet  n  -  n  -  -  smtpd
pickup     unix  n  -  n  60  1  pickup
cleanup    unix  n  -  n  -  0  cleanup
qmgr       unix  n  -  n  300  1  qmgr
rewrite    unix  -  -  n  -  -  trivial-rewrite
bounce     unix  -  -  n  -  0  bounce
defer      unix  -  -  n  -  0  bounce
trace      unix  -  -  n  -  0  bounce
verify     unix  -  -  n  -  1  verify
flush      unix  n  -  n  1000?  0  flush
proxymap   unix  -  -  n  -  -  proxymap
smtp       unix  -  -  n  -  -  smtp
relay      unix  -  -  n  -  -  smtp
showq      unix  n  -  n  -  -  showq
error      unix  -  -  n  -  -  error
retry      unix  -  -  n  -  -  error
discard    unix  -  -  n  -  -  discard
anvil      unix  -  -  n  -  1  anvil
scache     unix  -  -  n  -  1  scache
postlog    unix-dgram  n  -  n  -  1  postlogd
"""


class PostfixPeer(_LoopThread):
    """A private Postfix with the options given, and the sink it delivers to. Starts at once;
    raises PostfixUnavailable where it cannot."""

    def __init__(self, options=PostfixOptions(), save_dir=None):
        reason = unavailable_reason(options)
        if reason:
            raise PostfixUnavailable(reason)
        super().__init__()
        self.options = options
        self.save_dir = pathlib.Path(save_dir) if save_dir else None
        self.messages = []
        self.arrived = threading.Condition()
        self.port = self.sink_port = 0
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="tarvex_postfix_"))
        self.config = self.base / "config"
        self.log_path = self.base / "maillog"
        self._running = False
        try:
            self.start()
            self._start_postfix()
        except BaseException:
            self.stop()
            raise

    async def _serve(self):
        sink = _Sink(self.save_dir, self.arrived, self.messages)
        server = await asyncio.start_server(sink.session, sock=listening_socket())
        self._servers.append(server)
        self.sink_port = server.sockets[0].getsockname()[1]

    def _main_cf(self):
        base = self.base
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": base / "queue",
            "data_directory": base / "data",
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": "postfix.test",
            "mydomain": "postfix.test",
            "myorigin": "$myhostname",
            # Nothing is delivered here: every message goes on to the sink.
            "mydestination": "",
            "relay_domains": "",
            "local_recipient_maps": "",
            "alias_maps": "",
            "alias_database": "",
            "relayhost": f"[127.0.0.1]:{self.sink_port}",
            "inet_interfaces": "loopback-only",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions":
                "permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination",
            "smtpd_banner": "$myhostname ESMTP",
            # No name service: the loopback address needs none, and nothing may leave it.
            "smtpd_peername_lookup": "no",
            "smtp_dns_support_level": "disabled",
            "smtp_host_lookup": "native",
            "smtp_tls_security_level": "none",
            "smtpd_tls_security_level": "none",
            # The message goes on as the client sent it, with only Postfix's Received line
            # added: no addresses rewritten, no missing Date or Message-ID made up.
            "disable_mime_output_conversion": "yes",
            "local_header_rewrite_clients": "",
            "biff": "no",
            # Tests send many messages on one connection, fast, with RSET between: Postfix's
            # pauses and limits against abusive clients would only slow them or cut them off.
            "in_flow_delay": "0",
            "smtpd_error_sleep_time": "0",
            "smtpd_junk_command_limit": "100000",
            "smtpd_soft_error_limit": "100000",
            "smtpd_hard_error_limit": "100000",
            "minimal_backoff_time": "1s",
            "maximal_backoff_time": "2s",
            "queue_run_delay": "1s",
            "delay_warning_time": "0",
            "maillog_file": self.log_path,
            "maillog_file_prefixes": base,
            "smtpd_discard_ehlo_keywords": ", ".join(
                ["silent-discard"] + [k.lower() for k in self.options.switched_off]),
        }
        if self.options.size_limit is not None:
            settings["message_size_limit"] = self.options.size_limit
        if self.options.reject:
            refused = base / "refused"
            refused.write_text("".join(f"{address} 550 5.1.1 No such user\n"
                                       for address in sorted(self.options.reject)))
            settings["smtpd_recipient_restrictions"] = f"check_recipient_access texthash:{refused}"
        if self.options.mechanisms:
            settings.update({
                "smtpd_sasl_auth_enable": "yes",
                "smtpd_sasl_type": "cyrus",
                "smtpd_sasl_path": "smtpd",
                # Debian's Postfix looks in the configuration's sasl folder whatever this says.
                "cyrus_sasl_config_path": self.config / "sasl",
                "smtpd_sasl_security_options": "noanonymous",
            })
        return "".join(f"{name} = {value}\n" for name, value in settings.items())

    def _sasl(self):
        folder = self.config / "sasl"
        folder.mkdir()
        database = folder / "sasldb2"
        (folder / "smtpd.conf").write_text(
            "pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
            f"mech_list: {' '.join(self.options.mechanisms)}\nsasldb_path: {database}\n")
        for login, password in self.options.accounts:
            # Cyrus keeps user@realm as the user in the realm.
            user, _, realm = login.rpartition("@") if "@" in login else (login, "", "")
            command = [SASLPASSWD, "-f", str(database), "-c", "-p"]
            if realm:
                command += ["-u", realm]
            subprocess.run(command + [user], input=password.encode(), check=True,
                           capture_output=True, timeout=TIMEOUT)
        # smtpd reads it as the postfix user.
        shutil.chown(database, group="postfix")
        database.chmod(0o640)

    def _postfix(self, *command):
        return subprocess.run([POSTFIX, "-c", str(self.config), *command], capture_output=True,
                              timeout=TIMEOUT, env=_postfix_env())

    def _start_postfix(self):
        self.base.chmod(0o755)
        self.config.mkdir()
        # postfix creates the folders inside the queue, not the queue itself.
        (self.base / "queue").mkdir()
        if self.options.mechanisms:
            self._sasl()
        # The port is free when chosen; another process may take it before Postfix binds it,
        # so a start that fails is tried again on another.
        for _ in range(3):
            self.port = _free_port()
            (self.config / "main.cf").write_text(self._main_cf())
            (self.config / "master.cf").write_text(
                _MASTER_CF.format(listen=f"127.0.0.1:{self.port}"))
            done = self._postfix("start")
            if done.returncode == 0:
                self._running = True
                return
            if b"Address already in use" not in done.stderr + self.log_text().encode():
                break
        raise RuntimeError("the private Postfix did not start:\n"
                           + done.stderr.decode(errors="replace") + self.log_text())

    def log_text(self):
        """Postfix's log so far."""
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_messages(self, count=1, timeout=TIMEOUT):
        """The first count messages Postfix handed on, once they have arrived."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.messages) >= count, timeout):
                raise AssertionError(f"{len(self.messages)} messages arrived, not {count}\n"
                                     + self.log_text())
            return self.messages[:count]

    def wait_for_sessions(self, count, timeout=TIMEOUT):
        """The connections to Postfix that have ended, once count have (see
        wait_for_sessions_in)."""
        return wait_for_sessions_in(self.log_path, count, timeout)

    def stop(self):
        if self._running:
            self._running = False
            self._postfix("stop")
        super().stop()
        shutil.rmtree(self.base, ignore_errors=True)

    def announce(self):
        return [f"LOG {self.log_path}", f"PORT {self.port}"]


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _postfix_env():
    # postfix -c alone names the configuration; an inherited MAIL_CONFIG must not.
    env = {k: v for k, v in os.environ.items() if k not in ("MAIL_CONFIG", "MAIL_DEBUG")}
    env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    return env


try:
    import pytest
except ImportError:  # the C++ tests run it without pytest
    pytest = None

if pytest is not None:

    def start_or_skip(options, save_dir):
        """PostfixPeer(options, save_dir), or the test skipped with the reason where no
        private Postfix can run; in CI that is a failure instead."""
        try:
            return PostfixPeer(options, save_dir)
        except PostfixUnavailable as reason:
            if os.environ.get("CI") == "true":
                pytest.fail(f"CI must run the Postfix tests: {reason}")
            pytest.skip(str(reason))

    @pytest.fixture
    def start_postfix(tmp_path):
        """Starts private Postfix instances, start_postfix(size_limit=..., switched_off=(...))
        taking PostfixOptions' fields; each saves under tmp_path and is stopped after the
        test. Skips where no private Postfix can run, except in CI."""
        peers = []

        def start(**options):
            folder = tmp_path / f"postfix-{len(peers) + 1}"
            peers.append(start_or_skip(PostfixOptions(**options), folder))
            return peers[-1]

        yield start
        for peer in peers:
            peer.stop()

    @pytest.fixture
    def postfix_server(start_postfix):
        """A private Postfix on 127.0.0.1 that accepts ACCOUNT, with Postfix's defaults."""
        return start_postfix()


def main():
    parser = argparse.ArgumentParser(
        description="A private Postfix on 127.0.0.1 that offers DSN, SIZE, CHUNKING and "
                    "PIPELINING, and saves what it accepts in --dir. Prints LOG path and PORT n "
                    "once it listens; stops when standard input ends.")
    parser.add_argument("--dir", default=".", help="where the messages are saved as N.eml and "
                        "N.json")
    parser.add_argument("--size-limit", type=int, help="message_size_limit (default: Postfix's)")
    parser.add_argument("--switch-off", action="append", default=[], metavar="KEYWORD",
                        help=f"an EHLO keyword not offered (may repeat): {', '.join(KEYWORDS)}")
    parser.add_argument("--mechanisms", default="PLAIN LOGIN",
                        help="the AUTH mechanisms offered; empty for no AUTH")
    parser.add_argument("--reject", action="append", default=[], metavar="ADDRESS",
                        help="a recipient refused with 550 (may repeat)")
    parser.add_argument("--keep-running", action="store_true",
                        help="ignore standard input; stop at SIGTERM or SIGINT")
    parser.add_argument("--sessions", metavar="LOG",
                        help="print the ended connections in this log as JSON, and stop")
    parser.add_argument("--count", type=int, default=1,
                        help="with --sessions: wait until this many have ended")
    args = parser.parse_args()
    if args.sessions:
        found = wait_for_sessions_in(args.sessions, args.count)
        print(json.dumps([{"accepted": s.accepted, "given": s.given} for s in found]))
        return
    options = PostfixOptions(size_limit=args.size_limit, switched_off=tuple(args.switch_off),
                             mechanisms=tuple(args.mechanisms.split()),
                             reject=frozenset(args.reject))
    try:
        peer = PostfixPeer(options, save_dir=args.dir)
    except PostfixUnavailable as reason:
        print(f"UNAVAILABLE {reason}", flush=True)
        sys.exit(2)
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.set())
    with peer:
        print("\n".join(peer.announce()), flush=True)
        if not args.keep_running:
            # Standard input ending is the signal to stop.
            threading.Thread(target=lambda: (sys.stdin.buffer.read(), stopping.set()),
                             daemon=True).start()
        while not stopping.wait(0.2):
            pass


if __name__ == "__main__":
    main()
