#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB), installs it into this machine, uses what it
# installed (the program's version, one send to a local server, the man page, the completion,
# a build against the library through pkg-config) and removes the package again, so the
# machine is left as it was. Installing needs root, as in CI; as another user, or when a
# tarvex package is installed already, the package is only built and its contents checked.
# Build folder: build-package (or the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
jobs=${JOBS:-4}
work=$(mktemp -d)
peer=""
installed=""
cleanup() {
    [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
    [ -n "$installed" ] && dpkg -r tarvex >/dev/null
    rm -rf "$work"
    true
}
trap cleanup EXIT

echo "== Debian package"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTARVEX_TESTS=OFF -DTARVEX_WERROR=$werror >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$build"/packages/tarvex_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in usr/bin/tarvex usr/share/man/man1/tarvex.1 usr/share/bash-completion/completions/tarvex \
    usr/include/tarvex/mailer.h libtarvex.a pkgconfig/tarvex.pc cmake/tarvex/tarvexConfig.cmake; do
    grep -q "/$path\$" <<<"$contents" || { echo "the package lacks $path"; exit 1; }
done
# The program links libssl3 and libidn2-0, and the C++ run-time library.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libssl3 libidn2-0 libstdc++6; do
    grep -q "$needed" <<<"$depends" || { echo "the package does not depend on $needed"; exit 1; }
done

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: $deb built and checked, not installed"
    exit 0
fi
if dpkg-query -W -f='${Status}' tarvex 2>/dev/null | grep -q "install ok installed"; then
    echo "a tarvex package is installed already: $deb built and checked, the installed one left alone"
    exit 0
fi

echo "== the installed package"
# One run at a time on a machine: another's dpkg -r would pull the program from under this one.
exec 9>/tmp/tarvex-package-check.lock
flock 9
dpkg -i "$deb" >/dev/null
installed=yes
[ "$(command -v tarvex)" = /usr/bin/tarvex ] || { echo "tarvex is not /usr/bin/tarvex"; exit 1; }
/usr/bin/tarvex --version | grep -qx "tarvex [0-9.]*" || { echo "tarvex --version failed"; exit 1; }
[ -f /usr/share/man/man1/tarvex.1 ] || { echo "no man page"; exit 1; }
bash -c 'source /usr/share/bash-completion/completions/tarvex; COMP_WORDS=(tarvex se);
    COMP_CWORD=1; _tarvex; [ "${COMPREPLY[*]}" = "send serve" ]' ||
    { echo "the installed completion does not complete"; exit 1; }
# shellcheck disable=SC2046
g++ -Wall -Wextra -Werror tests/consumer/consumer.cpp $(pkg-config --cflags --libs tarvex) \
    -o "$work/consumer"
mkdir "$work/out"
"$work/consumer" "$work/out"

# One send from the installed program to the test suite's real server.
if /usr/bin/tarvex probe | grep -qx "online=true"; then
    /usr/bin/python3 tests/support/smtp_peer.py --dir "$work/received" --keep-running \
        </dev/null >"$work/peer.out" &
    peer=$!
    for _ in $(seq 100); do
        grep -q '^PORT ' "$work/peer.out" && break
        sleep 0.1
    done
    port=$(awk '/^PORT /{print $2}' "$work/peer.out")
    [ -n "$port" ] || { echo "the SMTP peer did not start"; exit 1; }
    env -u all_proxy -u ALL_PROXY MAIL_PASSWORD="s3cret pass" /usr/bin/tarvex send \
        --server 127.0.0.1 --port "$port" --from me@example.org --user me@example.org \
        --password-env MAIL_PASSWORD --to you@example.org --subject "From the package" \
        --body "Sent by the installed tarvex."
    grep -q "^Subject: From the package" "$work/received/1.eml" ||
        { echo "the server did not receive the message"; exit 1; }
    echo "the installed tarvex sent a message to 127.0.0.1 port $port"
    kill "$peer"
    wait "$peer" || true
    peer=""
else
    echo "offline: the installed program's send is left out"
fi

dpkg -r tarvex >/dev/null
installed=""
[ ! -e /usr/bin/tarvex ] || { echo "dpkg -r left /usr/bin/tarvex"; exit 1; }
echo "installed, used and removed $deb"
