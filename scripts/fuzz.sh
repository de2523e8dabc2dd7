#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 60) under AddressSanitizer and
# UndefinedBehaviorSanitizer, all targets at once. Each starts from its seeds in
# fuzz/corpus/<target>; what it finds new stays in build-fuzz/corpus/<target>. An input that
# fails is written to build-fuzz/crashes/<target>/ and the script fails; keep such an input in
# fuzz/corpus/<target>/ once fixed, so the ordinary build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(reply_assembler base64 variant recipients session dialogue)

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEX_FUZZ=ON -DTARVEX_WERROR=$werror >/dev/null
cmake --build build-fuzz -j 4 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for target in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$target" "build-fuzz/crashes/$target"
    dict=()
    [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
    build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$target/" "${dict[@]}" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
    # The last status line carries the coverage reached; the final stats the runs.
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "build-fuzz/$target.log" | tail -1 || true)
    runs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "build-fuzz/$target.log" |
        grep -Eo '[0-9]+$' || echo "?")
    printf '%-16s %-6s runs %-10s %s\n' "$target" "$status" "$runs" "$cov"
    if [ "$status" = FAILED ]; then
        grep -E 'ERROR|broken:|runtime error|SUMMARY|Test unit written' "build-fuzz/$target.log" |
            head -20
    fi
done
exit "$failed"
