"""Fixtures for the end-to-end tests: the built program and a `tarvex serve` process with a
small JSON-RPC client over its pipes."""

import json
import os
import pathlib
import queue
import subprocess
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIMEOUT = 30  # seconds a test waits for one message before it fails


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


class RpcError(Exception):
    def __init__(self, error):
        super().__init__(f"{error['code']}: {error['message']}")
        self.code = error["code"]
        self.message = error["message"]


class ServeClient:
    """One `tarvex serve` process. Messages are read on a thread, so a large request can be
    written while the server answers."""

    def __init__(self, program, *args):
        self.proc = subprocess.Popen(
            [program, "serve", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=clean_env(),
        )
        self.messages = queue.Queue()
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.messages.put(json.loads(line))
        self.messages.put(None)

    def send_line(self, data):
        """Writes raw bytes (a newline is added) as one request line."""
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data + b"\n")
        self.proc.stdin.flush()

    def send(self, method, params=None, request_id=...):
        if request_id is ...:
            self.next_id += 1
            request_id = self.next_id
        request = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            request["params"] = params
        self.send_line(json.dumps(request))
        return request_id

    def read(self):
        try:
            message = self.messages.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError("tarvex serve wrote nothing in time") from None
        assert message is not None, "tarvex serve closed its output"
        return message

    def exchange(self, method, params=None):
        """Sends a request; returns the events written before its response, and the response."""
        request_id = self.send(method, params)
        return self.until_response(request_id)

    def until_response(self, request_id):
        events = []
        while True:
            message = self.read()
            if message.get("method") == "event":
                events.append(message["params"])
                continue
            assert message.get("id") == request_id, message
            return events, message

    def result(self, method, params=None):
        events, response = self.exchange(method, params)
        assert events == [], events
        if "error" in response:
            raise RpcError(response["error"])
        return response["result"]

    # The methods of the wire contract.
    def create(self, progid="Tarvex.Mailer"):
        return self.result("create", {"progid": progid})["object"]

    def get(self, obj, member):
        return self.result("get", {"object": obj, "member": member})

    def put(self, obj, member, value):
        return self.result("put", {"object": obj, "member": member, "value": value})

    def call(self, obj, member, *args):
        return self.result("call", {"object": obj, "member": member, "args": list(args)})

    def finish(self):
        """Ends input; returns the exit status and whatever else the server wrote."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=TIMEOUT)
        self.reader.join(timeout=TIMEOUT)
        rest = []
        while True:
            message = self.messages.get_nowait()
            if message is None:
                break
            rest.append(message)
        return status, rest

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def serve(program):
    """Starts `tarvex serve` (optionally with arguments); every server is stopped after the
    test."""
    clients = []

    def start(*args):
        client = ServeClient(program, *args)
        clients.append(client)
        return client

    yield start
    for client in clients:
        client.stop()


@pytest.fixture
def server(serve):
    return serve()
