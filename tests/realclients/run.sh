#!/usr/bin/env bash
# Runs the real-client tests (headless Chromium, Node's ws, python3-websockets)
# against one relay binary. Each test starts its own server on a free loopback
# port. Exit status 0 only when every test passed or was skipped for a missing stack.
#
#   tests/realclients/run.sh build/release/quelvant
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <quelvant binary>" >&2
    exit 2
fi
binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
export NODE_PATH=/usr/share/nodejs

status=0
run() {
    echo "== $*"
    "$@" "$binary" || status=1
}
# The first python3 on PATH may not be Debian's, which holds selenium and websockets.
run /usr/bin/python3 "$here/browser_test.py"
# Debian's node, beside Debian's ws (a node earlier on PATH may be another build).
node=/usr/bin/node
[ -x "$node" ] || node=$(command -v node || true)
if [ -n "$node" ]; then
    run "$node" "$here/node_ws_test.js"
else
    echo "== node_ws_test.js"
    echo "SKIPPED: Node ws test needs node (Debian's nodejs) and node-ws"
fi
run /usr/bin/python3 "$here/websockets_backend_test.py"
exit $status
