#!/usr/bin/env bash
# Cluster mode's cost: for each row, a fresh Redis (when the row uses one) and N
# quelvant nodes, then one loadgen run over all nodes (--nodes), for two shapes:
# a wide room (1 x 3000 members) and many small rooms (1000 x 3), 256 B each.
# Rows: 1 node with no cluster section, then 1, 2 and 3 nodes on one Redis.
#
# Each row records: backend messages sent, Redis publishes per backend message
# (INFO commandstats' cmdstat_spublish calls over messages sent: at most 1, a publish
# carrying what one read of a backend brought;
# the backends' departures at the end add one per room, as the release script
# publishes it),
# and the CPU-seconds of every process (each node, Redis) per million
# deliveries (messages sent x members per room), from /proc over the whole
# loadgen run. Figures are for a quiet machine; under other load they mean
# nothing.
#
# usage: bench/cluster.sh [--duration S] [--warmup S] [--nodes "0 1 2 3"] [--shapes "wide small"]
#        [--out FILE]
#   --nodes: the rows; 0 is one node with cluster off.
#   QUELVANT=... LOADGEN=... override the binaries (build/release by default).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUELVANT=${QUELVANT:-$ROOT/build/release/quelvant}
LOADGEN=${LOADGEN:-$ROOT/build/release/bench/loadgen}
DURATION=5
WARMUP=1
ROWS="0 1 2 3"
SHAPES="wide small"
OUTFILE=
while [ $# -gt 0 ]; do
    case "$1" in
        --duration) DURATION=$2; shift ;;
        --warmup) WARMUP=$2; shift ;;
        --nodes) ROWS=$2; shift ;;
        --shapes) SHAPES=$2; shift ;;
        --out) OUTFILE=$2; shift ;;
        -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
        *) echo "cluster.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
QUELVANT=$(realpath "$QUELVANT")
LOADGEN=$(realpath "$LOADGEN")
for f in "$QUELVANT" "$LOADGEN"; do
    [ -x "$f" ] || { echo "cluster.sh: $f missing; build the release preset (quelvant, loadgen)" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "cluster.sh: redis-server not found" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    PIDS=()
}
trap 'cleanup; rm -rf "$WORK"' EXIT

say() { echo "cluster.sh: $*" >&2; }
free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (at most 10 s) until something listens on port $1.
wait_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# utime + stime of pid $1, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
spublish_calls() {
    redis-cli -p "$1" INFO commandstats | tr -d '\r' |
        sed -n 's/^cmdstat_spublish:calls=\([0-9]*\),.*/\1/p' | head -n 1
}

HZ=$(getconf CLK_TCK)
RESULTS=()

for row in $ROWS; do
    for shape in $SHAPES; do
        case "$shape" in
            wide) ROOMS=1 CLIENTS=3000 ;;
            small) ROOMS=1000 CLIENTS=3 ;;
            *) say "unknown shape $shape"; exit 2 ;;
        esac
        cleanup
        names=() pids=() ports=()
        REDIS_PORT=
        nodes=$row
        if [ "$row" -gt 0 ]; then
            REDIS_PORT=$(free_port)
            mkdir -p "$WORK/redis"
            redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
                --dir "$WORK/redis" --logfile "$WORK/redis/log" --daemonize no &
            PIDS+=($!)
            pids+=($!) names+=(redis)
            wait_port "$REDIS_PORT" || { say "redis did not start"; exit 1; }
        else
            nodes=1
        fi
        for i in $(seq "$nodes"); do
            dir=$WORK/node-$row-$shape-$i
            mkdir -p "$dir"
            port=$(free_port)
            if [ "$row" -gt 0 ]; then
                echo "{\"port\": $port, \"cluster\": {\"redis\": \"127.0.0.1:$REDIS_PORT\", \"nodeId\": \"n$i\"}}" >"$dir/config.json"
            else
                echo "{\"port\": $port}" >"$dir/config.json"
            fi
            (cd "$dir" && exec "$QUELVANT") >/dev/null 2>"$dir/err" &
            PIDS+=($!)
            pids+=($!) names+=("node$i")
            ports+=("$port")
            wait_port "$port" || { say "node $i did not start (see $dir/err)"; exit 1; }
        done
        before=()
        for p in "${pids[@]}"; do before+=("$(ticks "$p")"); done
        calls0=0
        [ -z "$REDIS_PORT" ] || calls0=$(spublish_calls "$REDIS_PORT"); calls0=${calls0:-0}
        nodelist=$(IFS=,; echo "${ports[*]}")
        label="nodes=$row"
        [ "$row" -gt 0 ] || label="nodes=1,cluster=off"
        line=$("$LOADGEN" --nodes "$nodelist" --label "$label" --rooms "$ROOMS" --clients "$CLIENTS" \
            --payload 256 --warmup "$WARMUP" --duration "$DURATION" 2>"$WORK/loadgen.err" | tail -n 1) || true
        tail -n 1 "$WORK/loadgen.err" >&2 || true
        sent=$(sed -n 's/.*"sent":\([0-9]*\).*/\1/p' <<<"$line")
        sent=${sent:-0}
        # The node's queue to Redis may still hold publishes: read the count
        # once it has not moved for a second (at most 30 s).
        calls=0
        if [ -n "$REDIS_PORT" ]; then
            calls=$(spublish_calls "$REDIS_PORT")
            still=0
            for _ in $(seq 150); do
                sleep 0.2
                now=$(spublish_calls "$REDIS_PORT")
                if [ "$now" = "$calls" ]; then still=$((still + 1)); else still=0; fi
                calls=$now
                [ "$still" -lt 5 ] || break
            done
            calls=${calls:-0}
        fi
        deliveries=$((sent * CLIENTS))
        cpu="{"
        total=0
        for k in "${!pids[@]}"; do
            d=$(( $(ticks "${pids[$k]}") - ${before[$k]} ))
            total=$((total + d))
            per=$(awk -v d="$d" -v hz="$HZ" -v n="$deliveries" 'BEGIN { if (n > 0) printf "%.4f", d / hz / (n / 1e6); else print "null" }')
            cpu+="\"${names[$k]}\":$per,"
        done
        per=$(awk -v d="$total" -v hz="$HZ" -v n="$deliveries" 'BEGIN { if (n > 0) printf "%.4f", d / hz / (n / 1e6); else print "null" }')
        cpu+="\"all\":$per}"
        pubs=null
        if [ -n "$REDIS_PORT" ] && [ "$sent" -gt 0 ]; then
            pubs=$(awk -v c="$((calls - calls0))" -v s="$sent" 'BEGIN { printf "%.4f", c / s }')
        fi
        result="{\"row\":\"$label\",\"shape\":\"$shape\",\"rooms\":$ROOMS,\"clients\":$CLIENTS,\"payload\":256,\"sent\":$sent,\"deliveries\":$deliveries,\"spublish_calls\":$((calls - calls0)),\"spublish_per_message\":$pubs,\"cpu_s_per_million_deliveries\":$cpu,\"loadgen\":${line:-null}}"
        echo "$result"
        RESULTS+=("$result")
        cleanup
    done
done
if [ -n "$OUTFILE" ]; then printf '%s\n' "${RESULTS[@]}" >"$OUTFILE"; fi
