#!/usr/bin/env bash
# Runs every test: the formatting check, the unit, integration and end-to-end tests in a
# normal build, the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the checks of the layering, the install and the consumers, and
# the Debian package. In CI, or when TARVEX_FUZZ_SECONDS is set, every fuzz target then runs
# for a bounded time.
# One kind alone: ctest --test-dir build -L unit (or -L integration).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

echo "== formatting"
find platform outcome content engine message_file automation host tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) \
    -print0 | xargs -0 clang-format --dry-run --Werror

jobs=${JOBS:-$(nproc)}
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

echo "== layering, install and consumers"
JOBS=$jobs scripts/consumer_check.sh build

# The Debian package, installed, used and removed again (as root; built only otherwise).
JOBS=$jobs scripts/package_check.sh

fuzz_seconds=${TARVEX_FUZZ_SECONDS:-}
[ "${CI:-}" = "true" ] && fuzz_seconds=${fuzz_seconds:-60}
if [ -n "$fuzz_seconds" ]; then
    echo "== fuzz targets, ${fuzz_seconds} s each"
    scripts/fuzz.sh "$fuzz_seconds"
fi
