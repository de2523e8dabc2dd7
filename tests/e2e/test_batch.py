"""`tarvex batch` against a real SMTP server: a result per line, bad lines passed over, the
pool's connections kept open, and a journal that survives the process being killed."""

import json
import os
import pty
import signal
import subprocess

import pytest

from conftest import TIMEOUT, clean_env
from smtp_peer import ACCOUNT, PeerOptions, RealPeer

USER, PASSWORD = ACCOUNT


def batch_args(program, peer, *more):
    return [program, "batch", "--server", "127.0.0.1", "--port", str(peer.port), "--user", USER,
            "--password-env", "TARVEX_TEST_PASSWORD", *more]


def batch_env():
    env = clean_env()
    env["TARVEX_TEST_PASSWORD"] = PASSWORD
    return env


def message(n, to="you@example.org"):
    return json.dumps({"from": "me@example.org", "to": to, "subject": f"Line {n}",
                       "body": f"Body of line {n}"})


def results(stdout):
    return {r["line"]: r for r in map(json.loads, stdout.decode().splitlines())}


def test_every_line_has_its_result_and_bad_lines_are_passed_over(program, online, tmp_path):
    lines = [
        message(1),
        "not json at all",
        message(3, to=["refused@example.org"]),
        "",
        json.dumps({"from": "me@example.org", "to": "a@example.org", "body": "x",
                    "bogus": 1}),
        json.dumps({"from": "me@example.org", "to": "a@example.org", "html": "yes"}),
        message(7),
    ]
    path = tmp_path / "batch.jsonl"
    path.write_text("\n".join(lines) + "\n")
    with RealPeer(PeerOptions(reject=frozenset({"refused@example.org"}))) as peer:
        done = subprocess.run(batch_args(program, peer, "--connections", "1", str(path)),
                              capture_output=True, env=batch_env(), timeout=TIMEOUT)
        got = results(done.stdout)
        assert sorted(got) == [1, 2, 3, 5, 6, 7]  # the blank line is no message
        expected = {1: (True, 0), 2: (False, 65), 3: (False, 67), 5: (False, 65), 6: (False, 65),
                    7: (True, 0)}
        assert {n: (r["success"], r["exit_code"]) for n, r in got.items()} == expected
        assert got[2]["error"] == "the line is not JSON"
        assert got[5]["error"] == "unknown field bogus"
        assert got[6]["error"] == "html: true or false is needed"
        assert got[3]["recipients"] == [{"address": "refused@example.org", "code": 550}]
        assert got[1]["recipients"] == [{"address": "you@example.org", "code": 250}]
        assert got[1]["reply"] == got[7]["reply"] == "250 2.0.0 Message accepted for delivery"
        # The exit status is that of the first line that was not sent.
        assert done.returncode == 65
        received = peer.wait_for_messages(2)
        assert [m.message.get_payload().strip() for m in received] == ["Body of line 1",
                                                                       "Body of line 7"]
        # Each result names its message as the message's own header does.
        assert [got[1]["message_id"], got[7]["message_id"]] == [m.message["Message-ID"]
                                                                for m in received]
        assert got[3]["message_id"] is None
        # One connection for the lot, the refused transaction reset on it: one greeting, one
        # sign-in, and QUIT at the end.
        assert (peer.ehlos, len(peer.logons)) == (1, 1)
        peer.wait_for_quits(1)


def test_the_exit_status_is_the_first_failed_lines_whatever_order_the_results_come_in(
        program, online, tmp_path):
    # The bad second line is reported while the refused first is still with the server.
    path = tmp_path / "batch.jsonl"
    path.write_text(message(1, to="refused@example.org") + "\nnot json\n" + message(3) + "\n")
    with RealPeer(PeerOptions(reject=frozenset({"refused@example.org"}))) as peer:
        done = subprocess.run(batch_args(program, peer, "--connections", "1", str(path)),
                              capture_output=True, env=batch_env(), timeout=TIMEOUT)
        got = results(done.stdout)
        assert {n: r["exit_code"] for n, r in got.items()} == {1: 67, 2: 65, 3: 0}
        assert done.returncode == 67


def test_a_pool_of_connections_carries_the_batch(program, online, tmp_path):
    path = tmp_path / "batch.jsonl"
    path.write_text("".join(message(n) + "\n" for n in range(1, 31)))
    with RealPeer() as peer:
        done = subprocess.run(batch_args(program, peer, "--connections", "3", str(path)),
                              capture_output=True, env=batch_env(), timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        assert all(r["success"] for r in results(done.stdout).values())
        assert len(results(done.stdout)) == 30
        bodies = sorted(m.message.get_payload().strip() for m in peer.wait_for_messages(30))
        assert bodies == sorted(f"Body of line {n}" for n in range(1, 31))
        assert peer.ehlos == len(peer.logons) == 3
        peer.wait_for_quits(3)


@pytest.mark.parametrize("killed_after", [1, 4, 9])
# With PIPELINING each connection has several messages under way at the kill.
@pytest.mark.parametrize("pipelining", [False, True])
def test_after_a_kill_the_journal_sends_only_what_was_not_confirmed(program, online, tmp_path,
                                                                    killed_after, pipelining):
    count = 12
    path = tmp_path / "batch.jsonl"
    path.write_text("".join(message(n) + "\n" for n in range(1, count + 1)))
    journal = tmp_path / "journal"
    with RealPeer(PeerOptions(pipelining=pipelining)) as peer:
        args = batch_args(program, peer, "--connections", "2", "--journal", str(journal),
                          str(path))
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=batch_env())
        reported = []
        for _ in range(killed_after):
            reported.append(json.loads(process.stdout.readline()))
        process.kill()
        process.wait(TIMEOUT)
        process.stdout.close()
        # Every line reported as sent was in the journal before it was reported.
        first_run = {r["line"] for r in reported}
        again = subprocess.run(args, capture_output=True, env=batch_env(), timeout=TIMEOUT)
        assert again.returncode == 0, again.stderr
        second_run = set(results(again.stdout))
        assert not first_run & second_run, "a journaled line was sent again"
        assert first_run | second_run <= set(range(1, count + 1))
        # Nothing lost: every line arrived, at least once, and those journaled exactly once.
        arrived = [m.message.get_payload().strip() for m in peer.messages]
        for n in range(1, count + 1):
            assert f"Body of line {n}" in arrived
        for n in first_run:
            assert arrived.count(f"Body of line {n}") == 1
        # A third run has nothing left to send.
        third = subprocess.run(args, capture_output=True, env=batch_env(), timeout=TIMEOUT)
        assert (third.returncode, third.stdout) == (0, b"")


def fnv1a(text):
    value = 14695981039346656037
    for byte in text.encode():
        value = ((value ^ byte) * 1099511628211) % (1 << 64)
    return value


def test_the_journal_holds_each_line_by_its_text_and_a_torn_record_counts_for_nothing(
        program, online, tmp_path):
    lines = [message(n) for n in range(1, 5)]
    path = tmp_path / "batch.jsonl"
    path.write_text("".join(line + "\n" for line in lines))
    journal = tmp_path / "journal"
    # Line 1 confirmed; line 2 confirmed for another text; line 3's record cut off by a crash.
    journal.write_text(f"1 {fnv1a(lines[0]):x}\n2 {fnv1a('other'):x}\n3 {fnv1a(lines[2]):x}"[:-4])
    with RealPeer() as peer:
        done = subprocess.run(batch_args(program, peer, "--journal", str(journal), str(path)),
                              capture_output=True, env=batch_env(), timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        assert sorted(results(done.stdout)) == [2, 3, 4]
        records = journal.read_text().splitlines()
        assert records[:2] == [f"1 {fnv1a(lines[0]):x}", f"2 {fnv1a('other'):x}"]
        assert sorted(records[3:]) == sorted(f"{n} {fnv1a(lines[n - 1]):x}" for n in (2, 3, 4))


def test_ctrl_c_finishes_what_is_under_way_and_the_journal_then_sends_each_message_once(
        program, online, tmp_path):
    count = 40
    path = tmp_path / "batch.jsonl"
    path.write_text("".join(message(n) + "\n" for n in range(1, count + 1)))
    journal = tmp_path / "journal"
    with RealPeer() as peer:
        args = batch_args(program, peer, "--connections", "2", "--journal", str(journal),
                          str(path))
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=batch_env())
        first = [json.loads(process.stdout.readline())]
        process.send_signal(signal.SIGINT)
        rest, err = process.communicate(timeout=TIMEOUT)
        first += [json.loads(line) for line in rest.splitlines()]
        if len(first) < count:
            assert process.returncode == 75
            assert b"not begun: run it again with the same --journal" in err
        again = subprocess.run(args, capture_output=True, env=batch_env(), timeout=TIMEOUT)
        assert again.returncode == 0, again.stderr
        assert not {r["line"] for r in first} & set(results(again.stdout))
        arrived = sorted(m.message.get_payload().strip() for m in peer.messages)
        assert arrived == sorted(f"Body of line {n}" for n in range(1, count + 1))


def test_a_password_typed_at_the_prompt_serves_the_whole_batch(program, online, tmp_path):
    path = tmp_path / "batch.jsonl"
    path.write_text("".join(message(n) + "\n" for n in range(1, 7)))
    typist, terminal = pty.openpty()
    with RealPeer() as peer:
        try:
            process = subprocess.Popen(
                [program, "batch", "--server", "127.0.0.1", "--port", str(peer.port), "--user",
                 USER, "--connections", "2", str(path)],
                stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
            os.write(typist, PASSWORD.encode() + b"\n")
            out, err = process.communicate(timeout=TIMEOUT)
        finally:
            os.close(typist)
            os.close(terminal)
        assert process.returncode == 0, err
        assert len(results(out)) == 6
        # Asked once; both connections signed in with it.
        assert [logon[1:] for logon in peer.logons] == [(USER, PASSWORD, True)] * 2


def test_through_postfix_each_message_goes_with_its_envelope_and_a_refusal_stays_its_own(
        program, start_postfix, tmp_path):
    # Postfix offers PIPELINING and CHUNKING: a message to one recipient goes as BDAT LAST in
    # the write of its MAIL FROM and RCPT TO; with two the chunk waits for their replies.
    peer = start_postfix(mechanisms=(), reject={"refused@x.org"})
    lines = [message(1, to="a@x.org"), message(2, to="refused@x.org"),
             message(3, to="b@y.org"), message(4, to=["a@x.org", "b@y.org"]),
             message(5, to="a@x.org")]
    path = tmp_path / "batch.jsonl"
    path.write_text("".join(line + "\n" for line in lines))
    done = subprocess.run([program, "batch", "--server", "127.0.0.1", "--port", str(peer.port),
                           "--connections", "1", str(path)],
                          capture_output=True, env=clean_env(), timeout=TIMEOUT)
    got = results(done.stdout)
    assert {n: (r["success"], r["exit_code"]) for n, r in got.items()} == {
        1: (True, 0), 2: (False, 67), 3: (True, 0), 4: (True, 0), 5: (True, 0)}
    assert got[2]["recipients"] == [{"address": "refused@x.org", "code": 550}]
    assert (got[2]["reply"], got[2]["message_id"]) == (None, None)
    assert got[4]["recipients"] == [{"address": "a@x.org", "code": 250},
                                    {"address": "b@y.org", "code": 250}]
    delivered = {d.message["Subject"]: d for d in peer.wait_for_messages(4)}
    assert sorted(delivered) == ["Line 1", "Line 3", "Line 4", "Line 5"]
    for n, to in ((1, ["a@x.org"]), (3, ["b@y.org"]), (4, ["a@x.org", "b@y.org"]),
                  (5, ["a@x.org"])):
        message_of = delivered[f"Line {n}"]
        assert message_of.rcpt_tos == to
        assert message_of.message.get_payload().strip() == f"Body of line {n}"
        assert message_of.message["Message-ID"] == got[n]["message_id"]
    # The refusal takes the reply to its chunk, and the connection serves the rest, each message
    # behind the one before. Every message went as BDAT, none as DATA.
    sessions = peer.wait_for_sessions(1)
    assert len(sessions) == 1
    assert sum(s.accepted.get("bdat", 0) for s in sessions) == 4
    assert sum(s.given.get("bdat", 0) for s in sessions) == 5
    assert all("data" not in s.given for s in sessions)
    assert done.returncode == 67


def test_a_line_for_another_server_waits_for_the_messages_in_line_and_ends_none(
        program, start_postfix, tmp_path):
    # The lines to Postfix go one behind the other on its connection; the line whose account
    # names another server cannot, and waits for their outcomes instead of cutting them off.
    postfix = start_postfix(mechanisms=())
    with RealPeer() as other:
        config = tmp_path / "xdg" / "tarvex" / "config"
        config.parent.mkdir(parents=True)
        config.write_text(f"[account main]\nserver = 127.0.0.1\nport = {postfix.port}\n\n"
                          f"[account other]\nserver = 127.0.0.1\nport = {other.port}\n"
                          f"user = {USER}\n")
        config.chmod(0o600)
        env = batch_env()
        env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
        lines = [message(n) for n in range(1, 7)]
        lines[3] = json.dumps({"from": "me@example.org", "to": "you@example.org",
                               "subject": "Line 4", "body": "Body of line 4",
                               "account": "other"})
        path = tmp_path / "batch.jsonl"
        path.write_text("".join(line + "\n" for line in lines))
        done = subprocess.run([program, "batch", "--account", "main", "--password-env",
                               "TARVEX_TEST_PASSWORD", "--connections", "1", str(path)],
                              capture_output=True, env=env, timeout=TIMEOUT)
        assert done.returncode == 0, done.stdout
        got = results(done.stdout)
        assert {n: (r["success"], r["attempts"]) for n, r in got.items()} == {
            n: (True, 1) for n in range(1, 7)}
        assert [m.message["Subject"] for m in other.wait_for_messages(1)] == ["Line 4"]
        delivered = sorted(d.message["Subject"] for d in postfix.wait_for_messages(5))
        assert delivered == [f"Line {n}" for n in (1, 2, 3, 5, 6)]
