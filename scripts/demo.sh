#!/usr/bin/env bash
# A real send, start to finish: installs what is missing, builds tarvex into build/, starts an
# SMTP server (aiosmtpd) on 127.0.0.1 on a free port, sends an HTML message with an inline
# image with the traffic report on, then a plain-text message with an attachment, shows what
# the server received and where it saved it, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh

build=${TARVEX_BUILD_DIR:-build}
echo "== building tarvex into $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvex
tarvex=$root/$build/tarvex

work=$root/$build/demo
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The message: a page that shows an image by file name, the image, and a file to attach.
/usr/bin/python3 - <<'EOF'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"".join(bytes((x * 16, y * 16, 160)) for x in range(16))
                for y in range(16))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open("logo.png", "wb").write(png)
EOF
cat > page.html <<'EOF'
<html>
<body>
<h1>Hello from tarvex</h1>
<p>This message came through a real SMTP server on 127.0.0.1.</p>
<p><img src="logo.png" alt="logo"></p>
</body>
</html>
EOF
printf 'item,count\napples,3\npears,5\n' > report.csv

echo "== starting an SMTP server on 127.0.0.1"
# The tests' own server, with its one account.
peer=$root/tests/support/smtp_peer.py
{ read -r demo_user; read -r DEMO_PASSWORD; } < <(/usr/bin/python3 -c \
    'import sys; sys.path.insert(0, sys.argv[1]); import smtp_peer; print(*smtp_peer.ACCOUNT, sep="\n")' \
    "$(dirname "$peer")")
export DEMO_PASSWORD
mkdir -p "$work/received"
/usr/bin/python3 "$peer" --dir "$work/received" --keep-running >server.out 2>server.log &
server_pid=$!
stop_server() {
    if kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid"
        wait "$server_pid" 2>/dev/null || true
        echo "== SMTP server stopped"
    fi
}
trap stop_server EXIT

port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT //p' server.out)
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat server.log >&2; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the SMTP server did not start" >&2; cat server.log >&2; exit 1; }
echo "listening on 127.0.0.1:$port (AUTH PLAIN and LOGIN, plain TCP)"

# A proxy setting makes the component refuse to send; SMTP to 127.0.0.1 goes direct anyway.
unset all_proxy ALL_PROXY
echo "== tarvex probe"
probe=$("$tarvex" probe)
echo "$probe"
if ! grep -qx "online=true" <<<"$probe"; then
    echo "No network interface other than loopback is up, and the component refuses to send" >&2
    echo "while offline, even to 127.0.0.1. Bring an interface up and run this again." >&2
    exit 1
fi

echo
echo "== tarvex send --html ... --verbose   (the traffic report, credentials masked)"
"$tarvex" send --server 127.0.0.1 --port "$port" \
    --from "$demo_user" --from-name "tarvex demo" --user "$demo_user" \
    --password-env DEMO_PASSWORD \
    --to 'alice@example.org*bob@example.org' --to-name 'Alice and Bob' \
    --subject "tarvex demo: HTML with an inline image" \
    --html --body-file page.html --files logo.png --verbose
echo "exit status 0: the server accepted the message"

echo
echo "== tarvex send ... --files report.csv   (plain text with an attachment)"
printf 'The figures are attached.\nRegards\n' |
    "$tarvex" send --server 127.0.0.1 --port "$port" \
        --from "$demo_user" --user "$demo_user" --password-env DEMO_PASSWORD \
        --to alice@example.org --subject "tarvex demo: plain text with an attachment" \
        --body-file - --files report.csv
echo "exit status 0: the server accepted the message"

echo
echo "== what the server received"
/usr/bin/python3 - "$work/received" <<'EOF'
import email, pathlib, sys
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.eml")):
    message = email.message_from_bytes(path.read_bytes())
    print(f"{path}  ({path.stat().st_size} bytes)")
    for name in ("From", "To", "Subject", "Date", "Message-ID"):
        print(f"  {name}: {' '.join(str(message[name]).split())}")
    for part in message.walk():
        if part.is_multipart():
            print(f"    {part.get_content_type()}")
            continue
        payload = part.get_payload(decode=True) or b""
        label = part.get_filename() or part.get_param("name") or ""
        cid = part["Content-ID"] or ""
        print(f"      {part.get_content_type():<12} {len(payload):>6} bytes  {label} {cid}".rstrip())
    print()
EOF
echo "The received messages are saved in $work/received/"
