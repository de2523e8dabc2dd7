#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB: tarvex, libtarvex-dev, tarvex-mta, tarvex-dbgsym),
# checks what each holds and that lintian finds neither error nor warning in them, installs
# them into this machine, uses what they installed (the program's version, one send to a local
# server, the man page, the completion, the sendmail links, the debugging information, builds
# against the library through pkg-config and find_package) and removes them again, so the
# machine is left as it was. Installing needs root, as in CI; as another user, or when a tarvex
# package is installed already, the packages are only built and checked.
# Build folder: build-package (or the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
jobs=${JOBS:-4}
work=$(mktemp -d)
peer=""
installed=()
names=(tarvex libtarvex-dev tarvex-mta tarvex-dbgsym)
cleanup() {
    [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
    [ ${#installed[@]} -gt 0 ] && dpkg -r "${installed[@]}" >/dev/null
    rm -rf "$work"
    true
}
trap cleanup EXIT
fail() {
    echo "$*"
    exit 1
}

echo "== Debian packages"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# Debian's flags: the debugging information tarvex-dbgsym is made of, and the hardening
# lintian looks for.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DTARVEX_TESTS=OFF -DTARVEX_WERROR=$werror >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
declare -A deb
for name in "${names[@]}"; do
    deb[$name]=$(ls "$build"/packages/"${name}"_*.deb)
done
[ "$(find "$build/packages" -type f | wc -l)" -eq ${#names[@]} ] ||
    fail "cpack made other packages than ${names[*]}: $(ls "$build/packages")"

# What each package holds, and nothing a full cmake --install puts in place is left out.
holds() {
    grep -q "^\./$2\$" <<<"$(dpkg-deb -c "${deb[$1]}" | awk '{print $6}')" ||
        fail "${deb[$1]} lacks $2"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for name in "${names[@]}"; do
    holds "$name" "usr/share/doc/$name/copyright"
    holds "$name" "usr/share/doc/$name/changelog.Debian.gz"
done
for path in usr/bin/tarvex usr/share/man/man1/tarvex.1.gz usr/share/bash-completion/completions/tarvex \
    usr/lib/systemd/user/tarvex-queue.service usr/lib/systemd/user/tarvex-queue.timer; do
    holds tarvex "$path"
done
for path in usr/include/tarvex/mailer.h "usr/lib/$multiarch/libtarvex.a" \
    "usr/lib/$multiarch/pkgconfig/tarvex.pc" "usr/lib/$multiarch/cmake/tarvex/tarvexConfig.cmake"; do
    holds libtarvex-dev "$path"
done
for path in usr/sbin/sendmail usr/lib/sendmail; do
    dpkg-deb -c "${deb[tarvex-mta]}" | grep -q " \./$path -> \.\./bin/tarvex\$" ||
        fail "tarvex-mta lacks $path as a link to /usr/bin/tarvex"
done
DESTDIR="$work/full" cmake --install "$build" >/dev/null
packaged=$(for name in "${names[@]}"; do dpkg-deb -c "${deb[$name]}" | awk '{print $6}'; done)
while IFS= read -r path; do
    # The plain install's man page is the packages' compressed one.
    [ "$path" = usr/share/man/man1/tarvex.1 ] && path+=.gz
    grep -qxF "./$path" <<<"$packaged" || fail "cmake --install puts $path in place, no package holds it"
done < <(cd "$work/full" && find . ! -type d | sed 's|^\./||')

# The Depends: dpkg-shlibdeps' for what the program links; a library it opens with dlopen
# instead is named by the package itself.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
for needed in libssl3 libidn2-0 libgsasl18 libstdc++6 libc6; do
    grep -q "\b$needed\b" <<<"$(field tarvex Depends)" || fail "tarvex does not depend on $needed"
done
version=$(field tarvex Version)
for name in tarvex-mta tarvex-dbgsym; do
    [ "$(field "$name" Depends)" = "tarvex (= $version)" ] ||
        fail "$name depends on $(field "$name" Depends), not on this very tarvex"
done
for relation in Provides Conflicts Replaces; do
    [ "$(field tarvex-mta "$relation")" = mail-transport-agent ] ||
        fail "tarvex-mta's $relation is not mail-transport-agent"
done
# The language level is the user's to choose: the README states that C++20 is needed.
dpkg-deb --fsys-tarfile "${deb[libtarvex-dev]}" | tar -xO "./usr/lib/$multiarch/pkgconfig/tarvex.pc" |
    grep -q -- '-std=' && fail "tarvex.pc sets the language level"

echo "== lintian"
# Errors and warnings fail the check; an override a package ships says why it has one.
if ! lintian --fail-on error,warning "${deb[@]}" >"$work/lintian.log" 2>&1; then
    grep -v '^running with root privileges' "$work/lintian.log"
    fail "lintian found errors or warnings"
fi
echo "lintian: no errors or warnings in ${names[*]}"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the packages built and checked, not installed"
    exit 0
fi
for name in "${names[@]}"; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
        echo "$name is installed already: the packages built and checked, the installed one left alone"
        exit 0
    fi
done
# tarvex-mta takes the place of another mail transport agent, which this check leaves alone.
with_mta=yes
if [ -e /usr/sbin/sendmail ] || dpkg-query -W -f='${Provides} ${Status}\n' 2>/dev/null |
    grep -q "mail-transport-agent.*install ok installed"; then
    with_mta=""
fi

echo "== the installed packages"
# One run at a time on a machine: another's dpkg -r would pull the program from under this one.
exec 9>/tmp/tarvex-package-check.lock
flock 9
to_install=(tarvex libtarvex-dev tarvex-dbgsym)
[ -n "$with_mta" ] && to_install+=(tarvex-mta)
files=()
for name in "${to_install[@]}"; do files+=("${deb[$name]}"); done
installed=("${to_install[@]}")
dpkg -i "${files[@]}" >/dev/null
[ "$(command -v tarvex)" = /usr/bin/tarvex ] || fail "tarvex is not /usr/bin/tarvex"
/usr/bin/tarvex --version | grep -qx "tarvex [0-9.]*" || fail "tarvex --version failed"
zcat /usr/share/man/man1/tarvex.1.gz | grep -q '^\.TH TARVEX 1' || fail "no man page"
bash -c 'source /usr/share/bash-completion/completions/tarvex; COMP_WORDS=(tarvex se);
    COMP_CWORD=1; _tarvex; [ "${COMPREPLY[*]}" = "send serve sendmail" ]' ||
    fail "the installed completion does not complete"
build_id=$(readelf --notes /usr/bin/tarvex | awk '/Build ID:/{print $3}')
debug_file=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
readelf --sections "$debug_file" 2>/dev/null | grep -q '\.debug_info' ||
    fail "tarvex-dbgsym has no debugging information for /usr/bin/tarvex at $debug_file"
if [ -n "$with_mta" ]; then
    for link in /usr/sbin/sendmail /usr/lib/sendmail; do
        [ "$(readlink -f $link)" = /usr/bin/tarvex ] || fail "$link does not lead to /usr/bin/tarvex"
    done
else
    echo "another mail transport agent is installed: tarvex-mta is left out"
fi
# The library from the package, through pkg-config and through find_package.
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror tests/consumer/consumer.cpp $(pkg-config --cflags --libs tarvex) \
    -o "$work/consumer"
mkdir "$work/out"
"$work/consumer" "$work/out"
cmake -S tests/consumer -B "$work/find" >/dev/null
cmake --build "$work/find" -j "$jobs" >/dev/null
mkdir "$work/out-find"
"$work/find/consumer" "$work/out-find"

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
    [ -n "$port" ] || fail "the SMTP peer did not start"
    env -u all_proxy -u ALL_PROXY MAIL_PASSWORD="s3cret pass" /usr/bin/tarvex send \
        --server 127.0.0.1 --port "$port" --from me@example.org --user me@example.org \
        --password-env MAIL_PASSWORD --to you@example.org --subject "From the package" \
        --body "Sent by the installed tarvex."
    grep -q "^Subject: From the package" "$work/received/1.eml" ||
        fail "the server did not receive the message"
    echo "the installed tarvex sent a message to 127.0.0.1 port $port"
    kill "$peer"
    wait "$peer" || true
    peer=""
else
    echo "offline: the installed program's send is left out"
fi

dpkg -r "${installed[@]}" >/dev/null
installed=()
gone=(/usr/bin/tarvex "$debug_file" "/usr/lib/$multiarch/libtarvex.a")
[ -n "$with_mta" ] && gone+=(/usr/sbin/sendmail /usr/lib/sendmail)
for path in "${gone[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "dpkg -r left $path"; fi
done
echo "installed, used and removed ${to_install[*]}"
