#!/usr/bin/env bash
# Runs one fuzzer for a fixed time.
#   fuzz/run-fuzzer.sh FUZZER NAME SECONDS WORK_DIR [ARTIFACT_DIR]
# NAME is the fuzzer's name (reader for reader_fuzzer). The seeds written
# from its case file (the build's seeds/NAME beside FUZZER), the hand-kept ones
# (fuzz/corpus/NAME) and the kept crash inputs (fuzz/regressions/NAME) are
# replayed first, those that exist; new corpus entries go to WORK_DIR/corpus,
# crash inputs to ARTIFACT_DIR (default WORK_DIR); fuzz/NAME.dict is used
# where it exists. Exits non-zero on any crash, including a replayed one.
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,$ { /^#/!q; p }' "$0" >&2; exit 2; }
fuzzer=$1 name=$2 seconds=$3 work=$4 artifacts=${5:-$4}
here=$(cd "$(dirname "$0")" && pwd)

seeds="$(dirname "$fuzzer")/seeds/$name"

mkdir -p "$work/corpus" "$artifacts"
corpora=("$work/corpus")
for dir in "$seeds" "$here/corpus/$name" "$here/regressions/$name"; do
    [ -d "$dir" ] && corpora+=("$dir")
done
options=()
[ -f "$here/$name.dict" ] && options+=("-dict=$here/$name.dict")

# -timeout: a single input running for seconds is a hang, which is a fault too.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    "${options[@]}" -artifact_prefix="${artifacts%/}/" "${corpora[@]}"
