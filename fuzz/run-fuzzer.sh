#!/usr/bin/env bash
# Runs one fuzzer for a fixed time.
#   fuzz/run-fuzzer.sh FUZZER NAME SECONDS WORK_DIR [ARTIFACT_DIR]
# NAME is reader or tokenizer. The seeds written from the case files (the
# build's seeds/NAME beside FUZZER), the hand-kept ones (fuzz/corpus/NAME) and
# the kept crash inputs (fuzz/regressions/NAME) are replayed first; new corpus
# entries go to WORK_DIR/corpus, crash inputs to ARTIFACT_DIR (default
# WORK_DIR). Exits non-zero on any crash, including a replayed one.
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,8p' "$0" >&2; exit 2; }
fuzzer=$1 name=$2 seconds=$3 work=$4 artifacts=${5:-$4}
here=$(cd "$(dirname "$0")" && pwd)

seeds="$(dirname "$fuzzer")/seeds/$name"
[ -d "$seeds" ] || { echo "run-fuzzer.sh: no $seeds: build the fuzzers target" >&2; exit 2; }

mkdir -p "$work/corpus" "$artifacts"
corpora=("$work/corpus" "$seeds" "$here/corpus/$name")
[ -d "$here/regressions/$name" ] && corpora+=("$here/regressions/$name")

# -timeout: a single input running for seconds is a hang, which is a fault too.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$here/$name.dict" -artifact_prefix="${artifacts%/}/" "${corpora[@]}"
