"""Messages from the command line in both charsets, as a real server receives them and Python's
email package (policy default) reads them: every header and part without a defect, the texts
as they were given, no header line over 998 octets."""

import email
import email.header
import email.policy
import subprocess

import pytest

from conftest import TIMEOUT, clean_env

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4


def run(program, *args, cwd=None):
    return subprocess.run([program, *args], capture_output=True, env=clean_env(),
                          timeout=TIMEOUT, cwd=cwd)


def send(program, server, *args, cwd=None):
    return run(program, "send", "--server", "127.0.0.1", "--port", str(server.port),
               "--bypass-password", *args, cwd=cwd)


# The encoded-word in a quoted Name= parameter, which readers of old decode and which the parser
# decodes too while noting it twice; Content-Disposition carries the RFC 2231 form beside it.
NAME_WORD = ("encoded word inside quoted string", "missing trailing whitespace after encoded-word")


def defects(message):
    """Every defect the parser found, in the parts and in their headers."""
    found = []
    for part in message.walk():
        found += [f"{part.get_content_type()}: {d!r}" for d in part.defects]
        for name, value in part.items():
            found += [f"{name}: {d!r}" for d in getattr(value, "defects", ())
                      if not (name == "Content-Type" and str(d) in NAME_WORD)]
    return found


def received(server):
    [one] = server.wait_for_messages()
    message = email.message_from_bytes(one.content, policy=email.policy.default)
    assert defects(message) == []
    assert max(len(line) for line in one.content.split(b"\r\n")) <= 998
    assert all(byte < 128 for byte in one.content.partition(b"\r\n\r\n")[0])
    return one.content, message


def leaves(message):
    return [part for part in message.walk() if not part.is_multipart()]


@pytest.mark.parametrize("charset, word", [
    ("iso-8859-1", b"=?iso-8859-1?B?"),
    ("utf-8", b"=?utf-8?B?"),
    ("auto", b"=?utf-8?B?"),
])
def test_header_texts_and_html_beyond_ascii(program, online, start_smtp_server, tmp_path,
                                            charset, word):
    server = start_smtp_server()
    (tmp_path / "caf\u00e9.png").write_bytes(PNG)
    done = send(program, server, "--charset", charset, "--html",
                "--from", "me@example.org", "--from-name", "Zo\u00eb M\u00fcller",
                "--to", "Ren\u00e9 <you@example.org>", "--subject", "Caf\u00e9 prices",
                "--body", '<p>caf\u00e9 \u00a35 <img src="caf\u00e9.png"></p>',
                "--files", "caf\u00e9.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    raw, message = received(server)
    assert b"\r\nSubject: " + word in raw
    assert message["Subject"] == "Caf\u00e9 prices"
    assert message["From"].addresses[0].display_name == "Zo\u00eb M\u00fcller"
    assert message["To"].addresses[0].display_name == "Ren\u00e9"
    html = next(p for p in leaves(message) if p.get_content_type() == "text/html")
    assert html["Content-Transfer-Encoding"] == "quoted-printable"
    assert html.get_content_charset() == ("iso-8859-1" if charset == "iso-8859-1" else "utf-8")
    assert "caf\u00e9 \u00a35" in html.get_content()
    image = next(p for p in leaves(message) if p.get_content_type() == "image/png")
    assert image.get_param("name") == "caf\u00e9.png"
    assert image.get_payload(decode=True) == PNG


def test_mailboxes_without_names_are_the_bare_address(program, online, start_smtp_server):
    server = start_smtp_server()
    done = send(program, server, "--from", "me@example.org", "--to", "you@example.org",
                "--subject", "Hi", "--body", "Hi")
    assert done.returncode == 0, done.stderr
    raw, message = received(server)
    assert raw.startswith(b"From: <me@example.org>\r\nTo: <you@example.org>\r\nSubject: Hi\r\n")
    assert message["To"].addresses[0].addr_spec == "you@example.org"
    assert message["To"].addresses[0].display_name == ""


@pytest.mark.parametrize("charset", ["iso-8859-1", "utf-8"])
def test_attachment_names_beyond_ascii(program, online, start_smtp_server, tmp_path, charset):
    server = start_smtp_server()
    (tmp_path / "r\u00e9sum\u00e9.txt").write_bytes(b"notes\n")
    done = send(program, server, "--charset", charset, "--from", "me@example.org",
                "--to", "you@example.org", "--subject", "Hi", "--body", "See the file",
                "--files", "r\u00e9sum\u00e9.txt", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    raw, message = received(server)
    assert f"Filename*={charset}''r%E9sum%E9.txt".encode() in raw or charset == "utf-8"
    [_, attachment] = leaves(message)
    assert attachment.get_filename() == "r\u00e9sum\u00e9.txt"
    assert attachment.get_param("name") == "r\u00e9sum\u00e9.txt"


def test_a_latin1_body_and_file_name_go_in_the_code_page(program, online, start_smtp_server,
                                                         tmp_path):
    server = start_smtp_server()
    (tmp_path / "body.txt").write_bytes(b"caf\xe9 \xa35\n")
    (tmp_path / b"men\xfc.txt".decode("utf-8", "surrogateescape")).write_bytes(b"x\n")
    done = send(program, server, "--from", "me@example.org", "--to", "you@example.org",
                "--subject", "Hi", "--body-file", "body.txt",
                "--files", b"men\xfc.txt".decode("utf-8", "surrogateescape"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    raw, message = received(server)
    text, attachment = leaves(message)
    assert text.get_content_charset() == "iso-8859-1"
    assert text.get_content().rstrip("\r\n") == "caf\u00e9 \u00a35"
    assert attachment.get_filename() == "men\u00fc.txt"


def test_a_latin1_body_with_text_beyond_the_code_page_goes_converted(program, online,
                                                                     start_smtp_server, tmp_path):
    server = start_smtp_server()
    (tmp_path / "body.txt").write_bytes(b"caf\xe9\n")
    done = send(program, server, "--from", "me@example.org", "--to", "you@example.org",
                "--subject", "\u4f60\u597d", "--body-file", "body.txt", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    _, message = received(server)
    assert message.get_content_charset() == "utf-8"
    assert message.get_content().rstrip("\r\n") == "caf\u00e9"


@pytest.mark.parametrize("command", ["send", "test"])
def test_a_body_with_a_nul_is_refused(program, start_smtp_server, tmp_path, command):
    server = start_smtp_server()
    (tmp_path / "body.txt").write_bytes(b"line\n\x00rest")
    if command == "send":
        done = send(program, server, "--from", "me@example.org", "--to", "you@example.org",
                    "--body-file", "body.txt", cwd=tmp_path)
    else:
        done = run(program, "test", "--folder", str(tmp_path), "--body-file", "body.txt",
                   cwd=tmp_path)
    assert done.returncode == 65
    assert b"--body-file body.txt: holds a NUL byte at offset 5" in done.stderr
    assert server.messages == []
    assert not (tmp_path / "TestEmail.eml").exists()


def test_inline_image_types_come_from_the_types_table(program, online, start_smtp_server,
                                                      tmp_path):
    server = start_smtp_server()
    names = ["logo.png", "photo.jpg", "drawing.svg", "picture.webp", "report.pdf"]
    for name in names:
        (tmp_path / name).write_bytes(PNG)
    done = send(program, server, "--html", "--from", "me@example.org", "--to", "you@example.org",
                "--subject", "Hi", "--body", "<p>Hi</p>", "--files", "*".join(names),
                cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    _, message = received(server)
    types = {p.get_param("name"): p.get_content_type() for p in leaves(message)
             if p.get_param("name")}
    # A name the table gives no image type keeps the rule of old: its extension.
    assert types == {"logo.png": "image/png", "photo.jpg": "image/jpeg",
                     "drawing.svg": "image/svg+xml", "picture.webp": "image/webp",
                     "report.pdf": "image/pdf"}


@pytest.mark.parametrize("charset", ["iso-8859-1", "utf-8"])
@pytest.mark.parametrize("subject", [
    "a" * 10000,                       # one word: encoded-words
    " ".join(["word"] * 3000),         # blanks: folded in front of them
    "Caf\u00e9 " + "b" * 5000,         # beyond ASCII: encoded-words in any case
])
def test_long_header_texts_keep_lines_within_998(program, online, start_smtp_server, tmp_path,
                                                 charset, subject):
    server = start_smtp_server()
    done = send(program, server, "--charset", charset, "--from", "me@example.org",
                "--from-name", "F" * 1500, "--to", '"Smith, ' + "J" * 1500 + '" <you@example.org>',
                "--subject", subject, "--body", "Hi", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    raw, message = received(server)
    assert message["Subject"] == subject
    # The words of a long name decoded by RFC 2047's rule: the blanks between encoded-words
    # go (the default policy's address parser keeps them, a known fault of its own).
    old = email.message_from_bytes(raw, policy=email.policy.compat32)
    for name, text in (("From", "F" * 1500), ("To", "Smith, " + "J" * 1500)):
        decoded = str(email.header.make_header(email.header.decode_header(old[name])))
        assert decoded.startswith(text + " <"), name
    if subject.startswith("word"):
        assert b"\r\nSubject: word word" in raw  # folded, not encoded
