#!/usr/bin/env bash
# System calls, context switches and CPU time per connection over the connect scenario's
# opening phase, for quelvant and raw-limit in turn: where connection set-up spends its time.
# Counts only the 100 ms intervals in which connections were being accepted (successful
# accept/accept4 calls, counted from their return values, serve as the count).
#
# usage: bench/connect_syscalls.sh [--connections N] [--servers "quelvant raw-limit"]
# Needs perf (Debian's linux-perf) with access to syscall tracepoints (run as root), and the
# builds that bench/run.sh makes (build/release, build/peers).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
LOADGEN=$ROOT/build/release/bench/loadgen
QUELVANT=$ROOT/build/release/quelvant
RAW=$ROOT/build/peers/raw-limit/raw-limit
CONNECTIONS=19000
SERVERS="quelvant raw-limit"
while [ $# -gt 0 ]; do
    case "$1" in
        --connections) CONNECTIONS=$2; shift ;;
        --servers) SERVERS=$2; shift ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) echo "connect_syscalls.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
command -v perf >/dev/null || { echo "connect_syscalls.sh: perf not found" >&2; exit 1; }
for f in "$LOADGEN" "$QUELVANT" "$RAW"; do
    [ -x "$f" ] || { echo "connect_syscalls.sh: $f missing; run bench/run.sh --quick first" >&2; exit 1; }
done

WORK=$(mktemp -d)
PID=
cleanup() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

CALLS="accept accept4 epoll_wait epoll_ctl read write recvfrom sendto sendmsg writev futex
       getpeername setsockopt ioctl"
EVENTS=$(for s in $CALLS; do printf 'syscalls:sys_enter_%s,' "$s"; done)context-switches,task-clock
# Accepts that returned a descriptor: one per connection.
ACCEPTED=(-e syscalls:sys_exit_accept --filter 'ret >= 0' -e syscalls:sys_exit_accept4 --filter 'ret >= 0')

for server in $SERVERS; do
    PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    case "$server" in
        quelvant)
            echo "{\"port\": $PORT}" >"$WORK/config.json"
            (cd "$WORK" && exec "$QUELVANT") >/dev/null 2>"$WORK/quelvant.err" & ;;
        raw-limit) "$RAW" "$PORT" >/dev/null 2>&1 & ;;
        *) echo "connect_syscalls.sh: unknown server $server" >&2; exit 2 ;;
    esac
    PID=$!
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
        sleep 0.05
    done
    perf stat -I 100 -x, -e "$EVENTS" "${ACCEPTED[@]}" -p "$PID" -o "$WORK/stat" 2>/dev/null &
    STAT=$!
    sleep 0.3
    timeout 200 "$LOADGEN" --port "$PORT" --pid "$PID" --label "$server" --scenario connect \
        --connections "$CONNECTIONS" --timeout 150 >"$WORK/result" 2>/dev/null || true
    kill -INT "$STAT"; wait "$STAT" 2>/dev/null || true
    kill "$PID"; wait "$PID" 2>/dev/null || true
    PID=
    /usr/bin/python3 - "$server" "$WORK/stat" "$WORK/result" <<'PY'
import collections, json, sys
server, stat, result = sys.argv[1:4]
rows = collections.defaultdict(dict)
for line in open(stat):
    f = line.split(",")
    if line.startswith("#") or len(f) < 4:
        continue
    try:
        rows[float(f[0])][f[3].replace("syscalls:sys_enter_", "")] = float(f[1])
    except ValueError:
        pass
total, conns = collections.Counter(), 0.0
for t in sorted(rows):
    accepted = rows[t].pop("syscalls:sys_exit_accept", 0) + rows[t].pop("syscalls:sys_exit_accept4", 0)
    if accepted > 0:
        conns += accepted
        total.update(rows[t])
try:
    r = json.loads(open(result).read().splitlines()[-1])
    rate = "%.0f connections/s, server CPU %.1f us per connection" % (
        r["conns_per_s"], r.get("server_cpu_us_per_conn", -1))
except (IndexError, ValueError, KeyError):
    rate = "no result from the load generator"
print("%s: %d connections counted; %s" % (server, conns, rate))
if conns:
    calls = sum(v for k, v in total.items() if k not in ("context-switches", "task-clock"))
    print("  system calls per connection: %.1f" % (calls / conns))
    for k, v in sorted(total.items()):
        if k != "task-clock" and v > 0:
            print("    %-18s %6.2f" % (k, v / conns))
PY
done
