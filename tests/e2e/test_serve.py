"""`tarvex serve` and `tarvex typelib` driven as a client does: over pipes, one JSON-RPC
message per line, through the Python client's own wire (tarvex.Server)."""

import json
import re
import resource
import socket
import subprocess

import pytest

import tarvex
from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT, PeerOptions, RealPeer

REPLACED = "The send was replaced by a new Send before it finished."
CONNECT_FAILED = "Winsock error - Failed to connect to server. Error number: 111"


@pytest.fixture
def listener():
    """A TCP listener on 127.0.0.1 that accepts but says nothing."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    sock.settimeout(TIMEOUT)
    yield sock
    sock.close()


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


class Recorded:
    """Objects of one server whose events are recorded as the wire carries them."""

    def __init__(self, server):
        self.server = server
        self.events = []

    def create(self, progid="Tarvex.Mailer"):
        mailer = self.server.create(progid)
        for name in ("OnFinish", "OnTalk"):
            mailer.on(name, lambda *args, name=name: self.events.append(
                {"object": mailer.handle, "name": name, "args": list(args)}))
        return mailer

    def result(self, method, params):
        """The request's result; no event may come before it."""
        del self.events[:]
        result = self.server.request(method, params)
        assert self.events == []
        return result

    def get(self, mailer, member):
        return self.result("get", {"object": mailer.handle, "member": member})

    def put(self, mailer, member, value):
        """Puts the value as it is, past the client's own checks."""
        return self.result("put", {"object": mailer.handle, "member": member, "value": value})

    def call(self, mailer, member, *args):
        return self.result("call", {"object": mailer.handle, "member": member,
                                    "args": list(args)})

    def error_of(self, method, params):
        """The JSON-RPC error of the request, or None when it succeeded."""
        del self.events[:]
        try:
            self.server.request(method, params)
        except tarvex.AutomationError as error:
            return {"code": error.number, "message": error.description}
        except tarvex.ProtocolError as error:
            return {"code": error.code, "message": error.message}
        finally:
            assert self.events == []
        return None

    def send(self, mailer):
        """Calls Send; returns the events written before its response."""
        del self.events[:]
        result = self.server.request("call", {"object": mailer.handle, "member": "Send"})
        assert result == {"value": None, "args": []}
        return list(self.events)


@pytest.fixture
def wire(server):
    return Recorded(server)


def ready_to_send(wire, mailer, port):
    """Every setting a send checks, towards 127.0.0.1:port."""
    if not mailer.IsOnline:
        pytest.skip("no network interface is up, so every send stops at the online check")
    wire.put(mailer, "Server", "127.0.0.1")
    wire.put(mailer, "FromEmail", "me@example.org")
    wire.put(mailer, "ToEmail", "you@example.org")
    wire.put(mailer, "Port", port)
    wire.call(mailer, "PrepareEmail", "Hello", "")


def finish_event(mailer, success, error):
    return {"object": mailer.handle, "name": "OnFinish", "args": [success, error]}


def test_create_gives_positive_handles_never_reused(wire):
    first = wire.create().handle
    second = wire.create("tarvex.mailer").handle
    assert first > 0 and second > first
    assert wire.result("release", {"object": first}) is None
    third = wire.create().handle
    assert third not in (first, second) and third > second
    assert wire.error_of("release", {"object": first})["code"] == -32602
    # A program id no class has is the run time's own creation error.
    assert wire.error_of("create", {"progid": "Tarvex.Nothing"})["code"] == 429


def test_each_kind_of_member(wire):
    obj = wire.create()
    assert wire.get(obj, "Busy") is False
    assert wire.get(obj, "bUsY") is False
    assert isinstance(wire.get(obj, "IsOnline"), bool)
    assert wire.get(obj, "IsConnectionProxy") is False
    assert wire.put(obj, "FromEmail", "me@example.org") is None
    assert wire.call(obj, "PrepareEmail", "Body", "") == {"value": None, "args": ["Body", ""]}
    # By DISPID in place of the name: Busy is 0x68030036.
    assert wire.result("get", {"object": obj.handle, "dispid": 0x68030036}) is False


def test_sendtest_returns_its_code_and_in_out_argument(wire, tmp_path):
    obj = wire.create()
    wire.call(obj, "PrepareEmail", "<p>Hello</p>", "")
    plain_only = "Test email is only for HTML. The PlainText property must be set to False."
    assert wire.call(obj, "SendTest", "before") == {"value": 2, "args": [plain_only]}
    wire.put(obj, "PlainText", "maybe")  # not a boolean: the mode stays plain text
    assert wire.call(obj, "SendTest", "")["value"] == 2
    wire.put(obj, "PlainText", {"vt": "bool", "value": False})
    assert wire.call(obj, "SendTest", "") == {"value": 1, "args": ["Invalid folder path."]}
    wire.put(obj, "TestPathFolder", str(tmp_path))
    assert wire.call(obj, "SendTest", {"vt": "empty"}) == {"value": 0, "args": [""]}
    assert (tmp_path / "TestEmail.eml").is_file()


@pytest.mark.parametrize(
    "value, error",
    [
        (True, None),
        ("false", None),
        ({"vt": "i2", "value": 1}, None),
        ({"vt": "empty"}, None),
        ("maybe", {"code": 13, "message": "Type mismatch"}),
        ("", {"code": 13, "message": "Type mismatch"}),
        ({"vt": "null"}, {"code": 13, "message": "Type mismatch"}),
        (None, {"code": 13, "message": "Type mismatch"}),
    ],
)
def test_verbose_returns_the_conversion_error_and_other_setters_do_not(wire, value, error):
    obj = wire.create()
    assert wire.error_of("put", {"object": obj.handle, "member": "Verbose",
                                 "value": value}) == error
    for member in ("BypassPassword", "PlainText", "Port", "FromEmail", "TestPathFolder"):
        assert wire.put(obj, member, value) is None


@pytest.mark.parametrize(
    "params, code",
    [
        ({"member": "FromEmail"}, 438),  # get of a write-only property
        ({"member": "Recipients"}, 438),  # unknown member
        ({"dispid": 0x68030035}, 438),  # FromEmail by DISPID
        ({"dispid": 12345}, 438),
        ({"member": "Send"}, 438),  # a method is not a property
    ],
)
def test_get_that_is_not_supported(wire, params, code):
    obj = wire.create()
    error = wire.error_of("get", {"object": obj.handle, **params})
    assert error == {"code": code, "message": "Object doesn't support this property or method"}


@pytest.mark.parametrize(
    "method, params",
    [
        ("put", {"member": "Busy", "value": True}),  # put of a read-only property
        ("put", {"member": "IsOnline", "value": True}),
        ("put", {"member": "Recipients", "value": "x"}),
        ("call", {"member": "Busy", "args": []}),
        ("call", {"member": "FromEmail", "args": ["x"]}),
    ],
)
def test_use_that_is_not_supported(wire, method, params):
    obj = wire.create()
    assert wire.error_of(method, {"object": obj.handle, **params})["code"] == 438


@pytest.mark.parametrize(
    "member, args",
    [("PrepareEmail", ["only the body"]), ("Send", [1]), ("SendTest", []), ("SendTest", [1, 2])],
)
def test_wrong_number_of_arguments(wire, member, args):
    obj = wire.create()
    error = wire.error_of("call", {"object": obj.handle, "member": member, "args": args})
    assert error == {
        "code": 450,
        "message": "Wrong number of arguments or invalid property assignment",
    }


R = '{"jsonrpc":"2.0","id":1,'  # the start of a well-formed request with id 1


@pytest.mark.parametrize(
    "line, code, request_id",
    [
        ("not json", -32700, None),
        (R + '"method":', -32700, None),
        (R.encode() + b'"method":"typelib","x":"\xff"}', -32700, None),
        ("[1,2]", -32600, None),
        ('"create"', -32600, None),
        ("42", -32600, None),
        ('{"jsonrpc":"2.0","id":{},"method":"typelib"}', -32600, None),
        ('{"id":1,"method":"typelib"}', -32600, 1),
        ('{"jsonrpc":"1.0","id":1,"method":"typelib"}', -32600, 1),
        (R + '"method":7}', -32600, 1),
        (R + '"method":"destroy"}', -32601, 1),
        (R + '"method":"create"}', -32602, 1),
        (R + '"method":"create","params":[]}', -32602, 1),
        (R + '"method":"get","params":{"object":99,"member":"Busy"}}', -32602, 1),
        (R + '"method":"get","params":{"object":0,"member":"Busy"}}', -32602, 1),
        (R + '"method":"get","params":{"object":"1","member":"Busy"}}', -32602, 1),
        (R + '"method":"release","params":{"object":-1}}', -32602, 1),
        (R + '"method":"get","params":{"object":1}}', -32602, 1),
        (R + '"method":"get","params":{"object":1,"member":"Busy","dispid":1}}', -32602, 1),
        (R + '"method":"put","params":{"object":1,"member":"Port"}}', -32602, 1),
        (
            R + '"method":"put","params":{"object":1,"member":"Port",'
            '"value":{"vt":"i2","value":70000}}}',
            -32602,
            1,
        ),
        (R + '"method":"call","params":{"object":1,"member":"SendTest","args":"x"}}', -32602, 1),
    ],
)
def test_a_bad_request_gets_its_error_and_the_server_goes_on(server, line, code, request_id):
    obj = server.create()
    assert obj.handle == 1
    server.write_line(line)
    response = server.read_message(TIMEOUT)
    assert response["jsonrpc"] == "2.0"
    assert response["error"]["code"] == code, response
    assert response["error"]["message"]
    assert response["id"] == request_id
    assert obj.Busy is False


def test_the_response_carries_the_request_id_as_given(server):
    for request_id in ("abc", 0, -5, 2.5, None):
        server.write_line(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "typelib",
                                      "params": {}}))
        response = server.read_message(TIMEOUT)
        assert response["id"] == request_id and "result" in response


def test_a_notification_is_served_without_a_response(wire):
    wire.server.notify("create", {"progid": "Tarvex.Mailer"})
    wire.server.notify("no such method")
    # The object the notification made holds handle 1; the next one is 2.
    assert wire.create().handle == 2
    assert wire.result("get", {"object": 1, "member": "Busy"}) is False


def test_an_immediate_send_failure_is_reported_before_the_send_response(wire):
    obj = wire.create()
    if not wire.get(obj, "IsOnline"):
        pytest.skip("no network interface is up, so every send stops at the online check")
    wire.put(obj, "Server", "127.0.0.1")
    wire.put(obj, "FromEmail", "me@example.org")
    events = wire.send(obj)
    assert events == [finish_event(obj, False, "To email address missing.")]
    assert wire.get(obj, "Busy") is False


def test_a_refused_connection_is_reported_before_the_send_response(wire, closed_port):
    obj = wire.create()
    ready_to_send(wire, obj, closed_port)
    events = wire.send(obj)
    assert events == [finish_event(obj, False, CONNECT_FAILED)]


def test_two_objects_share_their_settings(wire, closed_port):
    setter = wire.create()
    sender = wire.create()
    ready_to_send(wire, setter, closed_port)
    # Nothing was set through the sender, yet it sends what the other object set.
    events = wire.send(sender)
    assert events == [finish_event(sender, False, CONNECT_FAILED)]


@pytest.fixture
def even_listener():
    """A listener on an even port, which a half can round to (halves go to even). Linux
    gives odd ports to bind(0), so the even neighbour of a free one is tried."""
    sock = None
    for _ in range(100):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("127.0.0.1", port - port % 2))
            break
        except OSError:
            sock.close()
            sock = None
    assert sock is not None, "no free even port"
    sock.listen(8)
    sock.settimeout(TIMEOUT)
    yield sock
    sock.close()


def test_port_values_meet_the_conversions(wire, even_listener):
    listener = even_listener
    port = listener.getsockname()[1]
    obj = wire.create()
    ready_to_send(wire, obj, 1)
    cases = [
        [port],
        [{"vt": "r8", "value": port + 0.5}],
        [{"vt": "r8", "value": port - 0.5}],
        [{"vt": "r8", "value": port + 0.4}],
        [{"vt": "bstr", "value": f" {port} "}],
        [f"{port}.0"],
        [{"vt": "r4", "value": port}],
        # What is not numeric, or does not fit 32 bits, leaves the port as it was.
        [port, "not a number"],
        [port, ""],
        [port, {"vt": "null"}],
        [port, 2**40],
    ]
    # Each connection stays open until the next send replaces it, so no peer's close ends a
    # send on its own; the replaced send's outcome says so.
    replaced = finish_event(obj, False, REPLACED)
    accepted = []
    for values in cases:
        for value in values:
            assert wire.put(obj, "Port", value) is None
        assert wire.send(obj) == ([replaced] if accepted else []), values
        accepted.append(listener.accept()[0])
    # Empty counts as numeric and sets port 0, where nothing can be reached.
    wire.put(obj, "Port", {"vt": "empty"})
    assert wire.send(obj) == [replaced, finish_event(obj, False, CONNECT_FAILED)]
    for conn in accepted:
        conn.close()


def test_end_of_input_lets_the_send_finish_then_releases_every_object_and_exits_0(wire,
                                                                                 listener):
    first = wire.create()
    second = wire.create()
    ready_to_send(wire, first, listener.getsockname()[1])
    wire.put(first, "Timeout", 2)
    assert wire.send(first) == []
    conn, _ = listener.accept()
    conn.settimeout(TIMEOUT)
    # Closing ends the input, and reads what the server writes until it exits: the silent
    # server's send ends at its time-out, and every object hears it before it is released.
    assert wire.server.close() == 0
    silent = "No greeting from the server within 2 seconds."
    assert wire.events == [finish_event(first, False, silent), finish_event(second, False, silent)]
    assert conn.recv(1) == b""
    conn.close()


def test_a_script_that_ends_its_input_right_after_send_still_delivers(program, smtp_server):
    user, password = ACCOUNT
    settings = {"Server": "127.0.0.1", "Port": smtp_server.port, "FromEmail": "me@example.org",
                "ToEmail": "you@example.org", "UserName": user, "Password": password}
    requests = [("create", {"progid": "Tarvex.Mailer"})]
    requests += [("put", {"object": 1, "member": name, "value": value})
                 for name, value in settings.items()]
    requests += [("call", {"object": 1, "member": "PrepareEmail",
                           "args": ["Sent as the input ended", ""]}),
                 ("get", {"object": 1, "member": "IsOnline"}),
                 ("call", {"object": 1, "member": "Send"})]
    script = "".join(json.dumps({"jsonrpc": "2.0", "id": n, "method": method, "params": params})
                     + "\n" for n, (method, params) in enumerate(requests, 1))
    # All of it at once, then the end of the input, as a pipe from a script gives it.
    done = subprocess.run([program, "serve"], input=script.encode(), capture_output=True,
                          env=clean_env(), timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    messages = [json.loads(line) for line in done.stdout.splitlines()]
    assert [m.get("error") for m in messages if "id" in m] == [None] * len(requests)
    if next(m["result"] for m in messages if m.get("id") == len(requests) - 1) is False:
        pytest.skip("no network interface is up, so every send stops at the online check")
    finishes = [m["params"] for m in messages
                if m.get("method") == "event" and m["params"]["name"] == "OnFinish"]
    assert finishes == [{"object": 1, "name": "OnFinish", "args": [True, ""], "kind": "success",
                         "disposition": "none", "exit_status": 0}]
    [received] = smtp_server.wait_for_messages()
    assert received.rcpt_tos == ["you@example.org"]
    assert received.message.get_payload().strip() == "Sent as the input ended"


@pytest.mark.parametrize("pipelining", [False, True])
def test_a_kept_connection_carries_every_send_and_says_quit_as_the_input_ends(serve,
                                                                               pipelining):
    with RealPeer(PeerOptions(pipelining=pipelining)) as peer:
        server = serve()
        mailer = server.create("Tarvex.Mailer")
        if not mailer.IsOnline:
            pytest.skip("no network interface is up, so every send stops at the online check")
        user, password = ACCOUNT
        for name, value in {"Server": "127.0.0.1", "Port": peer.port,
                            "FromEmail": "me@example.org", "ToEmail": "you@example.org",
                            "UserName": user, "Password": password, "KeepOpen": 30,
                            "Verbose": True}.items():
            setattr(mailer, name, value)
        talk = []
        mailer.on("OnTalk", talk.append)
        for n in range(3):
            mailer.PrepareEmail(f"Message {n}", "")
            mailer.send_and_wait()
        assert [m.message.get_payload().strip() for m in peer.wait_for_messages(3)] == [
            "Message 0", "Message 1", "Message 2"]
        assert (peer.ehlos, len(peer.logons), peer.quits) == (1, 1, 0)
        # The input ends: the connection says QUIT and hears its reply before the server exits.
        del talk[:]
        assert server.close() == 0
        peer.wait_for_quits(1)
        assert (peer.ehlos, peer.quits) == (1, 1)
        assert talk == ["OUT: QUIT\r\n\r\n", "IN: 221 Bye\r\n\r\n"]


def test_an_unanswered_connect_ends_at_the_timeout_and_requests_are_served_meanwhile(
        wire, unanswered_port):
    obj = wire.create()
    ready_to_send(wire, obj, unanswered_port)
    wire.put(obj, "Timeout", 2)
    assert wire.send(obj) == []
    # The connect is under way inside the loop, so the server answers at once.
    assert wire.get(obj, "Busy") is True
    assert wire.get(obj, "Timeout") == 2
    while not wire.events:
        assert wire.server.pump(TIMEOUT), "no outcome in time"
    assert wire.events == [
        finish_event(obj, False, "No connection to the server within 2 seconds.")]
    assert wire.get(obj, "Busy") is False


def test_a_body_of_tens_of_mib_in_one_line(wire):
    obj = wire.create()
    body = "".join(chr(ord("a") + i % 26) for i in range(1024)) * (32 * 1024)
    result = wire.call(obj, "PrepareEmail", body, "")
    assert result["args"][0] == body
    assert wire.get(obj, "Busy") is False


def test_a_line_past_the_bound_is_refused_and_the_next_is_served(serve):
    server = serve("--max-request-bytes", "4096")
    obj = server.create()
    server.write_line(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "put", "params": {
        "object": obj.handle, "member": "Subject", "value": "x" * 100000}}))
    response = server.read_message(TIMEOUT)
    assert response["id"] is None
    assert response["error"]["code"] == -32600
    assert "4096" in response["error"]["message"]
    fits = "y" * 3000
    assert Recorded(server).call(obj, "PrepareEmail", fits, "")["args"][0] == fits


def test_the_typelib_method_and_the_idl_text_tell_the_same(server, program):
    library = server.request("typelib", {})
    assert (library["name"], library["version"]) == ("Tarvex", "11.0")
    mailer = library["class"]
    assert (mailer["name"], mailer["progid"]) == ("Mailer", "Tarvex.Mailer")
    members = mailer["interface"]["members"]
    nineteen = members[:19]
    assert (nineteen[0]["name"], nineteen[-1]["name"]) == ("Busy", "TestPathFolder")
    # Members added after the nineteen take DISPIDs none of those uses, and a help string.
    for added in members[19:]:
        assert added["dispid"] not in {m["dispid"] for m in nineteen}, added["name"]
        assert added["help"], added["name"]
    assert len(mailer["events"]["members"]) >= 2
    assert [e["name"] for e in mailer["events"]["members"][:2]] == ["OnFinish", "OnTalk"]
    added = {(m["name"], m["kind"]) for m in members[19:] + mailer["events"]["members"][2:]}
    assert {("Pipelining", "propput"), ("Pipelining", "propget"), ("SkipRejected", "propput"),
            ("SkipRejected", "propget"), ("Rejected", "propget"),
            ("OnRecipient", "method"), ("FixedDate", "propput"), ("FixedDate", "propget"),
            ("IdSeed", "propput"), ("IdSeed", "propget"), ("TestEnvelope", "propput"),
            ("TestEnvelope", "propget"), ("Security", "propput"), ("Security", "propget"),
            ("VerifyServer", "propput"), ("VerifyServer", "propget"), ("TrustFile", "propput"),
            ("TrustFile", "propget"), ("AccessToken", "propput"),
            ("SendMessage", "method"), ("DataReply", "propget")} <= added

    idl = subprocess.run([program, "typelib"], capture_output=True, text=True, timeout=TIMEOUT)
    assert idl.returncode == 0
    for guid in (library["guid"], mailer["guid"], mailer["interface"]["guid"],
                 mailer["events"]["guid"]):
        assert f"uuid({guid})" in idl.stdout
    assert "version(11.0)" in idl.stdout and '"Tarvex.Mailer"' in idl.stdout
    for member in members + mailer["events"]["members"]:
        # A setting that is put and got has a declaration of each kind under one DISPID.
        declarations = re.findall(
            rf"\[id\(0x{member['dispid']:08X}\)([^\]]*)\]\s*\w+ {member['name']}\(([^)]*)\);",
            idl.stdout)
        declared = [d for d in declarations
                    if member["kind"] == "method" or member["kind"] in d[0]]
        assert len(declared) == 1, member["name"]
        attributes, params = declared[0]
        if member["help"] is not None:
            assert f'helpstring("{member["help"]}")' in attributes
        # A property put's value is unnamed (null) but still counts.
        assert params.count("VARIANT*") == len(member["args"]) + member["result"]
        for arg in member["args"]:
            assert (arg is None) == (member["kind"] == "propput")
            if arg is not None:
                assert f"VARIANT* {arg}" in params


@pytest.mark.parametrize("command", ["serve", "typelib"])
def test_help(program, command):
    shown = subprocess.run([program, command, "--help"], capture_output=True, text=True,
                           timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert shown.returncode == 0
    assert f"tarvex {command}" in shown.stdout and "--help" in shown.stdout
    wrong = subprocess.run([program, command, "--no-such-option"], capture_output=True,
                           text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert wrong.returncode == 64  # EX_USAGE


def test_a_send_runs_between_requests_and_every_object_hears_its_end(wire, listener):
    first = wire.create()
    second = wire.create()
    ready_to_send(wire, first, listener.getsockname()[1])
    wire.put(first, "Verbose", True)
    assert wire.send(first) == []
    conn, _ = listener.accept()
    conn.sendall(b"554 not today\r\n")
    # No request is pending: the server's loop serves the connection on its own.
    events = wire.events
    while sum(e["name"] == "OnFinish" for e in events) < 2:
        assert wire.server.pump(TIMEOUT), "no event in time"
    received = [e for e in events if e["name"] == "OnTalk" and e["args"][0].startswith("IN: ")]
    assert [e["object"] for e in received[:2]] == [first.handle, second.handle]
    assert all(e["args"][0].startswith("IN: 554 not today\r\n") for e in received[:2])
    finish = [e for e in events if e["name"] == "OnFinish"]
    assert [e["object"] for e in finish] == [first.handle, second.handle]
    assert all(e["args"][0] is False for e in finish)
    assert events.index(received[1]) < events.index(finish[0])
    assert first.Busy is False and second.Busy is False
    conn.close()


def peak_memory_mib(server):
    with open(f"/proc/{server.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


@pytest.mark.parametrize("line", [
    "[" * 65 + "]" * 65,
    '{"jsonrpc":"2.0","id":1,"method":"typelib","params":' + "[" * 64 + "]" * 64 + "}",
    "[" * 10_000_000,
], ids=["65 arrays", "65 levels in a request", "ten million brackets"])
def test_nesting_past_64_levels_is_refused_at_once_and_the_next_request_is_served(server, line):
    server.write_line(line)
    response = server.read_message(TIMEOUT)
    assert response["id"] is None
    assert response["error"] == {"code": -32600,
                                 "message": "Invalid request: nested deeper than 64 levels"}
    assert server.create().handle > 0
    # The line itself and little more: nothing was built from it.
    assert peak_memory_mib(server) < 64 + len(line) / 2**20 * 3


def test_a_request_holds_a_bounded_number_of_values(server, wire):
    obj = wire.create()
    # Refused before its id is read, so the answer carries id null.
    server.write_line(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "call", "params": {
        "object": obj.handle, "member": "PrepareEmail", "args": [0] * 20000}}))
    error = server.read_message(TIMEOUT)["error"]
    assert error["code"] == -32600
    assert "10000 values" in error["message"]
    assert wire.get(obj, "Busy") is False


@pytest.mark.parametrize("mib", [96, 400], ids=["the request", "the line"])
def test_memory_running_out_is_error_32603_and_serving_goes_on(server, wire, mib):
    """With the address space bounded, a body too large for what the request needs, or too
    large to be read at all."""
    obj = wire.create()
    with open(f"/proc/{server.pid}/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = size * 1024 + (160 << 20)
    resource.prlimit(server.pid, resource.RLIMIT_AS, (limit, limit))
    body = "b" * (mib << 20)
    # A line too large to be read at all is answered with id null.
    server.write_line(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "call", "params": {
        "object": obj.handle, "member": "PrepareEmail", "args": [body, ""]}}))
    error = server.read_message(TIMEOUT)["error"]
    assert error == {"code": -32603, "message": "Internal error: out of memory"}, error
    assert wire.get(obj, "Busy") is False
    assert wire.call(obj, "PrepareEmail", "small", "")["args"] == ["small", ""]
