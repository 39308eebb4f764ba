#!/bin/sh
# Each script given, run without arguments, fails with status 2 and prints
# its usage: the comment block after its first line, all of it and no more.
#   tests/check_usage.sh SCRIPT...
set -u
[ $# -ge 1 ] || { sed -n '2,$ { /^#/!q; p }' "$0" >&2; exit 2; }
passed=0 failed=0
for script in "$@"; do
    expected=$(sed -n '2,$ { /^#/!q; p }' "$script")
    printed=$("$script" 2>&1 >/dev/null </dev/null)
    status=$?
    if [ "$status" -eq 2 ] && [ "$printed" = "$expected" ]; then
        passed=$((passed + 1))
    else
        printf '%s without arguments: status %s, printed:\n%s\nexpected status 2 and:\n%s\n' \
            "$script" "$status" "$printed" "$expected" >&2
        failed=$((failed + 1))
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
