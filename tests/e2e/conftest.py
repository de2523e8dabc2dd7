"""Fixtures for the end-to-end tests: the built program, `tarvex serve` driven through the
Python client (clients/python), and the real SMTP servers: aiosmtpd (tests/support/smtp_peer.py)
and a private Postfix (tests/support/postfix_peer.py)."""

import os
import pathlib
import select
import socket
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "clients" / "python"))

import tarvex  # noqa: E402
from smtp_peer import TIMEOUT, smtp_server, start_smtp_server  # noqa: E402,F401 (fixtures)
from postfix_peer import postfix_server, start_postfix  # noqa: E402,F401 (fixtures)


@pytest.fixture(scope="session")
def program():
    path = pathlib.Path(os.environ.get("TARVEX_PROGRAM") or ROOT / "build" / "tarvex")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no tarvex program at {path}; build it or set TARVEX_PROGRAM")
    return str(path)


def clean_env():
    """The environment without proxy settings, which would make every send refuse."""
    env = dict(os.environ)
    for name in ("all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    return env


@pytest.fixture
def online(program):
    """Skips where no network interface is up, since every send then stops at the component's
    online check."""
    probe = subprocess.run([program, "probe"], capture_output=True, env=clean_env(),
                           timeout=TIMEOUT)
    if b"online=true" not in probe.stdout:
        pytest.skip("no network interface is up, so every send stops at the online check")


@pytest.fixture
def serve(program):
    """Starts `tarvex serve` (optionally with arguments) as a tarvex.Server; every server is
    stopped after the test."""
    servers = []

    def start(*args):
        servers.append(tarvex.Server(program, *args, env=clean_env(), timeout=TIMEOUT))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def server(serve):
    return serve()


class FullBacklog:
    """A port on 127.0.0.1 where a connect is never answered: the listener's accept queue
    (backlog 0) is filled by connections that are never accepted, so the kernel drops every
    further SYN and the connecting side waits as for a host that does not answer."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(16):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            self.fillers.append(filler)
            filler.connect_ex(("127.0.0.1", self.port))
            _, connected, _ = select.select([], [filler], [], 0.5)
            if not connected:
                return  # this one was not answered: the queue is full
        self.stop()
        pytest.skip("the accept queue of a listener never filled")

    def stop(self):
        for filler in self.fillers:
            filler.close()
        self.sock.close()


@pytest.fixture
def unanswered_port():
    backlog = FullBacklog()
    yield backlog.port
    backlog.stop()
