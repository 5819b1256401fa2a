#!/usr/bin/env bash
# Runs the soak and fault test, then the descriptor-exhaustion test, against one
# relay binary, over loopback only. About half a minute in all; each test stops
# by itself within its own time bound.
#
#   tests/soak/run.sh build/release/quelvant
#   tests/soak/run.sh --asan build/asan/quelvant   (the soak alone, ending in a leak check)
set -uo pipefail

asan=()
tests=(soak_test.py fd_exhaustion_test.py)
if [ "${1:-}" = --asan ]; then
    asan=(--asan)
    tests=(soak_test.py)
    shift
fi
if [ $# -ne 1 ]; then
    echo "usage: $0 [--asan] <quelvant binary>" >&2
    exit 2
fi
binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

# The soak holds a few thousand sockets at once on the client side, and the
# server inherits this limit too.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
    echo "soak: open-file limit $(ulimit -n) is below 8192" >&2
    exit 1
fi

status=0
for test in "${tests[@]}"; do
    echo "== $test ${asan[*]}"
    timeout 240 /usr/bin/python3 "$here/$test" "${asan[@]}" "$binary" || status=1
done
exit $status
