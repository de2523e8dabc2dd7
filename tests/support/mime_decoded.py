"""Parses one message with Python's email package (policy default) and prints, as JSON, what a
reader sees: the decoded subject, the mailboxes of From, To, Cc and Reply-To, every header of
the message decoded, the tree of its parts, each leaf's type, decoded text
(and its longest encoded line) or size, file name and content identifier, the longest line of
the header block and of the whole message, and the parser's defect count.

Usage: mime_decoded.py MESSAGE.eml
"""

import email
import email.policy
import json
import sys


def tree(part):
    if part.is_multipart():
        return part.get_content_type() + "(" + ",".join(tree(p) for p in part.iter_parts()) + ")"
    return part.get_content_type()


def main():
    with open(sys.argv[1], "rb") as source:
        raw = source.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    head, _, body = raw.partition(b"\r\n\r\n")
    header_lines = head.split(b"\r\n")
    leaves = []
    for part in message.walk():
        if part.is_multipart():
            continue
        leaf = {"type": part.get_content_type(),
                "encoding": part.get("Content-Transfer-Encoding", ""),
                "name": part.get_param("name"),
                "filename": part.get_filename()}
        if part["Content-ID"]:
            leaf["cid"] = part["Content-ID"].strip("<>")
        if part.get_content_maintype() == "text":
            leaf["text"] = part.get_content()
            raw_lines = part.get_payload(decode=False).split("\r\n")
            leaf["longest_line"] = max(len(line) for line in raw_lines)
        else:
            leaf["size"] = len(part.get_payload(decode=True) or b"")
        leaves.append(leaf)

    def mailboxes(name):
        header = message[name]
        return [[a.display_name, a.addr_spec] for a in header.addresses] if header else []

    print(json.dumps({
        "subject": str(message["Subject"]),
        "from": mailboxes("From"),
        "to": mailboxes("To"),
        "cc": mailboxes("Cc"),
        "reply_to": mailboxes("Reply-To"),
        "headers": [[name, str(value)] for name, value in message.items()],
        "tree": tree(message),
        "header_defects": sum(len(getattr(value, "defects", ())) for part in message.walk()
                              for value in part.values()),
        "leaves": leaves,
        "longest_header_line": max(len(line) for line in header_lines),
        "longest_line": max(len(line) for line in raw.split(b"\r\n")),
        "defects": sum(len(p.defects) for p in message.walk()),
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
