#!/usr/bin/env bash
# Runs every test: the unit and end-to-end tests in a normal build, then the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then (in CI, or when
# TARVEX_FUZZ_SECONDS is set) every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WERROR=$werror >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE=ON -DTARVEX_WERROR=$werror >/dev/null
cmake --build build-sanitize -j "$jobs"

echo "== unit tests, sanitizers on"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs"
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
    TARVEX_PROGRAM="$PWD/build/tarvex" /usr/bin/python3 -m pytest -q tests/e2e
fi

fuzz_seconds=${TARVEX_FUZZ_SECONDS:-}
[ "${CI:-}" = "true" ] && fuzz_seconds=${fuzz_seconds:-60}
if [ -n "$fuzz_seconds" ]; then
    echo "== fuzz targets, ${fuzz_seconds} s each"
    scripts/fuzz.sh "$fuzz_seconds"
fi
