#!/usr/bin/env python3
"""Sends one message through an SMTP server with a tarvex Mailer, reporting the traffic.

    example.py --server 127.0.0.1 --port 2525 --from me@example.org --to you@example.org \
        --user me@example.org --password-env MAIL_PASSWORD --html --body-file page.html \
        --files logo.png

Exits 0 when the server accepted the message, 1 when the send failed. Without installing the
package (`pip install clients/python`) it uses the one beside it.
"""

import argparse
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tarvex  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description="Send one message with a tarvex Mailer.")
    parser.add_argument("--program", help="the tarvex program (default: $TARVEX_PROGRAM or PATH)")
    parser.add_argument("--server", required=True)
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--from", dest="sender", required=True)
    parser.add_argument("--to", required=True, action="append",
                        help='a recipient (may repeat; "*" separates several)')
    parser.add_argument("--subject", default="A message from tarvex")
    parser.add_argument("--user")
    parser.add_argument("--password-env", help="environment variable holding the password")
    parser.add_argument("--html", action="store_true")
    parser.add_argument("--body", default="Hello from Python.")
    parser.add_argument("--body-file")
    parser.add_argument("--files", default="", help='"*"-separated')
    parser.add_argument("--charset", default="utf-8", choices=["iso-8859-1", "utf-8"],
                        help="how the texts are written (default: utf-8)")
    parser.add_argument("--skip-missing", action="store_true",
                        help="leave out a listed file that cannot be sent, with a warning")
    parser.add_argument("--quiet", action="store_true", help="no traffic report")
    args = parser.parse_args()

    body = (pathlib.Path(args.body_file).read_text(encoding="utf-8") if args.body_file
            else args.body)
    with tarvex.Server(args.program) as server:
        mailer = server.create()
        if not args.quiet:
            mailer.OnTalk = lambda text: sys.stderr.write(text)
            mailer.Verbose = True
        mailer.Server = args.server
        mailer.Port = args.port
        mailer.FromEmail = args.sender
        mailer.ToEmail = [address for given in args.to for address in given.split("*")]
        mailer.Subject = args.subject
        if args.user:
            mailer.UserName = args.user
        if args.password_env:
            mailer.Password = os.environ[args.password_env]
        mailer.PlainText = not args.html
        # Before PrepareEmail: the message is written in the charset it is prepared in.
        mailer.Charset = args.charset
        try:
            mailer.PrepareEmail(body, args.files, skip_missing=args.skip_missing)
        except (OSError, ValueError) as problem:
            print(f"failed: {problem}")
            return 1
        try:
            mailer.send_and_wait(timeout=300)
        except tarvex.SendError as failure:
            print(f"failed: {failure}")
            return 1
    print("sent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
