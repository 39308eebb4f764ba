#!/bin/sh
# Each module given exports one symbol alone: SYMBOL, the init function the
# interpreter looks up on import (the build hides everything else).
#   tests/check_exports.sh SYMBOL MODULE...
set -eu
[ $# -ge 2 ] || { sed -n '2,$ { /^#/!q; p }' "$0" >&2; exit 2; }
symbol=$1
shift
checked=0 failed=0
for module in "$@"; do
    exported=$(nm -D --defined-only "$module" | awk '{ print $2 " " $3 }')
    if [ "$exported" = "T $symbol" ]; then
        checked=$((checked + 1))
    else
        echo "$module exports, instead of only $symbol:" >&2
        echo "${exported:-(nothing)}" >&2
        failed=$((failed + 1))
    fi
done
echo "$checked passed, $failed failed"
[ "$failed" -eq 0 ]
