#!/usr/bin/env bash
# Checks tarvex as others use it, from a finished build (default: build):
# - an upward include fails to build in every layer;
# - cmake --install gives a tree that a consumer builds against with find_package and with
#   pkg-config, and the consumer runs;
# - a consumer that pulls tarvex in with add_subdirectory builds and runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== layering: an include of a layer that is not below fails"
layers=(platform outcome content engine message_file automation host)
# Written outside the source tree: a quoted include looks beside the including file first.
probe="$work/probe.cpp"
compiles() { echo "#include \"$2\"" >"$probe" && g++ -std=c++20 -fsyntax-only -I "$1" "$probe"; }
for root in "$build"/layers/*/; do
    layer=$(basename "$root")
    for other in "${layers[@]}"; do
        header=$(cd "$other" && ls ./*.h | head -n 1)
        header="$other/${header#./}"
        if [ -e "$root/$other" ]; then
            compiles "$root" "$header" ||
                { echo "$layer cannot include $header, which it is meant to"; exit 1; }
        elif compiles "$root" "$header" 2>/dev/null; then
            echo "$layer can include $header, which is not below it"
            exit 1
        fi
    done
done

echo "== install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/tarvex" ] || { echo "the program was not installed"; exit 1; }
for file in share/man/man1/tarvex.1 share/bash-completion/completions/tarvex; do
    [ -f "$work/prefix/$file" ] || { echo "$file was not installed"; exit 1; }
done
if find "$work/prefix/include" -name 'engine*' | grep -q .; then
    echo "the installed headers show the engine"
    exit 1
fi

echo "== consumer with find_package"
cmake -S tests/consumer -B "$work/find" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/find" -j "$jobs" >/dev/null
mkdir "$work/out-find"
"$work/find/consumer" "$work/out-find"

echo "== consumer with pkg-config"
flags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tarvex)
# tarvex.pc leaves the language level to its user; the library needs C++20.
# shellcheck disable=SC2086
g++ -std=c++20 -Wall -Wextra -Werror tests/consumer/consumer.cpp $flags -o "$work/consumer-pc"
mkdir "$work/out-pc"
"$work/consumer-pc" "$work/out-pc"

echo "== consumer with add_subdirectory"
cmake -S tests/consumer/subproject -B "$work/sub" -DTARVEX_SOURCE="$PWD" >/dev/null
cmake --build "$work/sub" -j "$jobs" --target consumer >/dev/null
mkdir "$work/out-sub"
"$work/sub/consumer" "$work/out-sub"
