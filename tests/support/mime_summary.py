"""Parses one received message with Python's email package and prints a JSON summary.

Usage: mime_summary.py MESSAGE.eml [ORIGINAL_FILE ...]; each original file is compared with
the decoded attachment or image of the same file name.
"""

import email
import email.policy
import json
import os
import re
import sys


def tree(part):
    if part.is_multipart():
        return part.get_content_type() + "(" + ",".join(tree(p) for p in part.iter_parts()) + ")"
    return part.get_content_type()


def main():
    with open(sys.argv[1], "rb") as source:
        message = email.message_from_binary_file(source, policy=email.policy.default)
    originals = {os.path.basename(p): p for p in sys.argv[2:]}
    leaves, html, cids = [], "", []
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        name = part.get_param("name") or part.get_filename()
        leaf = {"type": part.get_content_type(), "name": name, "size": len(payload)}
        if part["Content-ID"]:
            cid = part["Content-ID"].strip("<>")
            leaf["cid"] = cid
            cids.append(cid)
        if name in originals:
            with open(originals[name], "rb") as original:
                leaf["same"] = original.read() == payload
        if part.get_content_type() == "text/html":
            html = payload.decode("latin-1")
        leaves.append(leaf)
    print(json.dumps({
        "tree": tree(message),
        "from": str(message["From"]),
        "to": str(message["To"]),
        "subject": str(message["Subject"]),
        "leaves": leaves,
        "html_cids": re.findall(r'cid:([^"\')\s>]+)', html),
        "cids": cids,
        "defects": sum(len(p.defects) for p in message.walk()),
    }))


if __name__ == "__main__":
    main()
