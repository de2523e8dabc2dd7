#!/usr/bin/env bash
# Runs every test: the unit, integration and end-to-end tests in a normal build, then the unit
# and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer. One kind
# alone: ctest --test-dir build -L unit (or -L integration).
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

echo "== unit and integration tests, sanitizers on"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== unit, integration and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs"
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
    TARVEX_PROGRAM="$PWD/build/tarvex" /usr/bin/python3 -m pytest -q tests/e2e
fi
