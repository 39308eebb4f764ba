#!/usr/bin/env bash
# A long fuzzing session: every fuzzer at once, each for SECONDS (default 600).
#   fuzz/run-long.sh [SECONDS]
# The corpus grows in fuzz/corpus-work/ (not tracked) and is reused by the
# next session; a crash input lands in fuzz/regressions/NAME/, where the test
# entries replay it: commit it together with the fix. Logs go to
# fuzz/corpus-work/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build_dir=${DRALVO_BUILD_DIR:-build}

cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target fuzzers >/dev/null

# The fuzzers the build made (fuzz/CMakeLists.txt lists them).
names=()
for fuzzer in "$build_dir"/fuzz/*_fuzzer; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer" _fuzzer)
    names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzzers in $build_dir/fuzz" >&2; exit 1; }

mkdir -p fuzz/corpus-work
pids=()
for name in "${names[@]}"; do
    fuzz/run-fuzzer.sh "$build_dir/fuzz/${name}_fuzzer" "$name" "$seconds" \
        "fuzz/corpus-work/$name" "fuzz/regressions/$name" >"fuzz/corpus-work/$name.log" 2>&1 &
    pids+=($!)
done
echo "fuzzing ${names[*]} for ${seconds}s each; logs in fuzz/corpus-work/"

status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for name in "${names[@]}"; do
    log="fuzz/corpus-work/$name.log"
    echo "== $name: $(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -1)"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" || true
done
exit $status
