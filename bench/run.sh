#!/usr/bin/env bash
# Side-by-side benchmark of quelvant and the yardstick peers (raw-limit, node-ws,
# python-websockets): builds what it needs, starts each server in turn on a free loopback
# port, runs the load generator's scenarios against it, stops it, and prints one table.
#
# usage: bench/run.sh [--sweep | --all | --isolation] [--servers "quelvant raw-limit ..."]
#                    [--duration S] [--rounds N] [--quick] [--cases "ping-flood ..."]
#                    [--attack S]
#   default      fan-out (64 B, 1 KiB), 100 rooms and connect in 3 rounds (servers take
#                turns in each; the table shows the median), then latency at half the
#                median fan-out rate; about 8 minutes
#   --sweep      deliveries per second against room size (10, 100, 1000, 5000 members);
#                about 2 minutes
#   --all        both
#   --isolation  an unrelated pair's latency, new pairs and the server's memory before,
#                during and after each attack (--cases: ping-flood pong-flood room-flood
#                bad-ids; --attack S, 10), each against a freshly started server; servers
#                quelvant and raw-limit unless --servers; about 5 minutes
#   --quick      2 s of measurement and 5000 connections, for a smoke run
# A server named quelvant+NAME is quelvant with Debian's libNAME.so preloaded, e.g.
# --servers "quelvant quelvant+jemalloc" (libjemalloc2) to compare allocators.
# quelvant+admin is quelvant with an admin listener on a free loopback port, its /metrics
# scraped every second while it runs: --servers "quelvant quelvant+admin" --rounds N gives
# paired rounds of the counting's cost.
# Results: build/bench/results.json (and sweep.json, isolation.json and isolation.md);
# logs in build/bench/logs/ (the servers' standard error too: bad-ids writes hundreds of
# MB). The whole run is bounded: each scenario by the load generator's own limits and by
# `timeout`, each server start by a bounded wait for its port.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/bench
LOGS=$OUT/logs
PEERS=$ROOT/build/peers
PY=/usr/bin/python3

MODE=main
SERVERS=
DURATION=5
WARMUP=1
ROUNDS=3
CONNECTIONS=19000
CASES="ping-flood pong-flood room-flood bad-ids"
ATTACK=10
while [ $# -gt 0 ]; do
    case "$1" in
        --sweep) MODE=sweep ;;
        --all) MODE=all ;;
        --isolation) MODE=isolation ;;
        --cases) CASES=$2; shift ;;
        --attack) ATTACK=$2; shift ;;
        --servers) SERVERS=$2; shift ;;
        --duration) DURATION=$2; shift ;;
        --rounds) ROUNDS=$2; shift ;;
        --quick) DURATION=2; CONNECTIONS=5000; ROUNDS=1 ;;
        -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$SERVERS" ]; then
    SERVERS="quelvant raw-limit node-ws python-websockets"
    [ "$MODE" != isolation ] || SERVERS="quelvant raw-limit"
fi

say() { echo "bench: $*" >&2; }

# The peers' sources: shared/ beside the repository (CI's layout), else the workplace's.
peer_sources() {
    for d in "${QUELVANT_PEERS:-}" "$ROOT/../shared/peers" /work/shared/peers; do
        if [ -n "$d" ] && [ -d "$d/raw-limit" ]; then echo "$d"; return 0; fi
    done
    return 1
}

# ---------------------------------------------------------------- build
build_all() {
    mkdir -p "$OUT" "$LOGS" "$PEERS"
    if ! command -v node >/dev/null || ! command -v npm >/dev/null ||
        ! "$PY" -c 'import matplotlib, websockets' 2>/dev/null; then
        say "installing benchmark tools (scripts/bootstrap bench)"
        "$ROOT/scripts/bootstrap" bench || say "bootstrap bench failed; going on without"
    fi
    LOADGEN=$ROOT/build/release/bench/loadgen
    QUELVANT=$ROOT/build/release/quelvant
    if ! (cd "$ROOT" && cmake --preset release && cmake --build --preset release \
            -j "$(nproc)" --target loadgen) >"$LOGS/cmake.log" 2>&1; then
        say "cmake could not build loadgen (see $LOGS/cmake.log); building it with g++"
        LOADGEN=$OUT/loadgen
        g++ -std=c++20 -O2 -pthread -o "$LOADGEN" \
            "$ROOT"/bench/{loadgen,options,worker,worker_read,report,isolation}.cpp
    fi
    if [[ " $SERVERS " == *" quelvant"* ]]; then
        (cd "$ROOT" && cmake --build --preset release -j "$(nproc)" --target quelvant \
            >"$LOGS/quelvant-build.log" 2>&1) ||
            say "quelvant did not build (see $LOGS/quelvant-build.log)"
    fi
    local src
    if ! src=$(peer_sources); then
        say "peer sources not found; only quelvant can run"
        return 0
    fi
    rm -rf "$PEERS/raw-limit" "$PEERS/python-websockets"
    cp -r "$src/raw-limit" "$src/python-websockets" "$PEERS/"
    chmod -R u+w "$PEERS"
    g++ -O2 -std=c++20 -o "$PEERS/raw-limit/raw-limit" "$PEERS/raw-limit/raw_limit.cpp" ||
        say "raw-limit did not build"
    if [[ " $SERVERS " == *" node-ws "* ]] && command -v npm >/dev/null &&
        [ ! -d "$PEERS/node-ws/node_modules/ws" ]; then
        rm -rf "$PEERS/node-ws"
        cp -r "$src/node-ws" "$PEERS/"
        chmod -R u+w "$PEERS/node-ws"
        (cd "$PEERS/node-ws" && timeout 300 npm install --no-package-lock --no-audit --no-fund \
            >"$LOGS/npm.log" 2>&1) || say "npm install for node-ws failed (see $LOGS/npm.log)"
    fi
}

# ---------------------------------------------------------------- servers
free_port() {
    "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sets SERVER_PID and PORT, or returns 1 with UNAVAILABLE set to the reason.
start_server() {
    local name=$1 tag=$2
    PORT=$(free_port)
    SERVER_PID=
    UNAVAILABLE=
    local out=$LOGS/$name-$tag.out err=$LOGS/$name-$tag.err
    case "$name" in
        quelvant|quelvant+*)
            [ -x "$QUELVANT" ] || { UNAVAILABLE="not built"; return 1; }
            # quelvant+NAME: the same binary with Debian's libNAME.so preloaded (an
            # allocator, for comparison: quelvant+jemalloc, quelvant+mimalloc).
            local dir preload= admin=
            if [ "$name" = quelvant+admin ]; then
                ADMIN_PORT=$(free_port)
                admin=", \"admin\": {\"port\": $ADMIN_PORT}"
            elif [ "$name" != quelvant ]; then
                preload=$(ldconfig -p | awk -v lib="lib${name#quelvant+}.so" \
                    'index($1, lib) == 1 { print $NF; exit }')
                [ -n "$preload" ] || { UNAVAILABLE="lib${name#quelvant+} not installed"; return 1; }
            fi
            dir=$(mktemp -d "$OUT/quelvant.XXXXXX")
            echo "{\"port\": $PORT$admin}" >"$dir/config.json"
            (cd "$dir" && exec env ${preload:+LD_PRELOAD=$preload} "$QUELVANT") >"$out" 2>"$err" &
            ;;
        raw-limit)
            [ -x "$PEERS/raw-limit/raw-limit" ] || { UNAVAILABLE="not built"; return 1; }
            "$PEERS/raw-limit/raw-limit" "$PORT" >"$out" 2>"$err" &
            ;;
        node-ws)
            command -v node >/dev/null || { UNAVAILABLE="no node"; return 1; }
            [ -d "$PEERS/node-ws/node_modules/ws" ] || { UNAVAILABLE="ws not installed"; return 1; }
            node "$PEERS/node-ws/relay.js" "$PORT" >"$out" 2>"$err" &
            ;;
        python-websockets)
            if ! "$PY" -c 'import websockets' 2>/dev/null; then
                UNAVAILABLE="no python3-websockets"
                return 1
            fi
            "$PY" "$PEERS/python-websockets/relay.py" "$PORT" >"$out" 2>"$err" &
            ;;
        *) UNAVAILABLE="unknown server"; return 1 ;;
    esac
    SERVER_PID=$!
    # Ready when the port takes a connection: at most 20 s, checked every 50 ms.
    local i
    for i in $(seq 400); do
        if ! kill -0 "$SERVER_PID" 2>/dev/null; then
            UNAVAILABLE="exited at start (see $err)"
            SERVER_PID=
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
            [ "$name" != quelvant+admin ] || start_scraper "$LOGS/$name-$tag.metrics"
            return 0
        fi
        sleep 0.05
    done
    UNAVAILABLE="port $PORT never opened"
    stop_server
    return 1
}

# Scrapes the admin listener's /metrics every second, as Prometheus would, until the
# server is stopped; the last scrape is kept in $1.
start_scraper() {
    local keep=$1 pid=$SERVER_PID
    (
        while kill -0 "$pid" 2>/dev/null; do
            if exec 3<>"/dev/tcp/127.0.0.1/$ADMIN_PORT"; then
                printf 'GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >&3
                timeout 5 cat <&3 >"$keep.tmp" && mv "$keep.tmp" "$keep"
                exec 3<&-
            fi 2>/dev/null
            sleep 1
        done
    ) &
    SCRAPER_PID=$!
}

stop_server() {
    if [ -n "${SCRAPER_PID:-}" ]; then
        kill "$SCRAPER_PID" 2>/dev/null || true
        wait "$SCRAPER_PID" 2>/dev/null || true
        SCRAPER_PID=
    fi
    [ -n "${SERVER_PID:-}" ] || return 0
    kill "$SERVER_PID" 2>/dev/null || true
    local i
    for i in $(seq 100); do  # at most 5 s, then SIGKILL
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill -9 "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
}
trap stop_server EXIT

# ---------------------------------------------------------------- scenarios
# Runs one loadgen scenario against the running server and appends its JSON line to $1.
scenario() {
    local into=$1 name=$2
    shift 2
    local line
    line=$(timeout 300 "$LOADGEN" --port "$PORT" --pid "$SERVER_PID" --label "$name" \
        --warmup "$WARMUP" --duration "$DURATION" "$@" 2>>"$LOGS/loadgen.log" | tail -n 1) || true
    tail -n 1 "$LOGS/loadgen.log" >&2
    if [ -z "$line" ]; then
        line="{\"server\":\"$name\",\"ok\":false,\"error\":\"no result from loadgen $*\"}"
    fi
    echo "$line" >>"$into"
    LAST=$line
}

alive() {
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
        say "$1 died during the run (see $LOGS/)"
        echo "{\"server\":\"$1\",\"ok\":false,\"error\":\"server died\"}" >>"$2"
        SERVER_PID=
        return 1
    fi
}

run_main() {
    local jsonl=$OUT/results.jsonl
    : >"$jsonl"
    # The throughput scenarios run in rounds, the servers taking turns in each, so that
    # a slower or faster stretch of the machine falls on all of them; the table shows
    # the median round.
    local round s
    local -A gone=()
    for round in $(seq "$ROUNDS"); do
        for s in $SERVERS; do
            [ -z "${gone[$s]:-}" ] || continue
            say "== $s (round $round of $ROUNDS)"
            if ! start_server "$s" traffic; then
                say "$s unavailable: $UNAVAILABLE"
                echo "{\"server\":\"$s\",\"ok\":false,\"unavailable\":\"$UNAVAILABLE\"}" \
                    >>"$jsonl"
                gone[$s]=1
                continue
            fi
            scenario "$jsonl" "$s" --scenario fanout --payload 64
            alive "$s" "$jsonl" || continue
            scenario "$jsonl" "$s" --scenario fanout --payload 1024
            alive "$s" "$jsonl" || continue
            scenario "$jsonl" "$s" --scenario rooms --payload 64
            alive "$s" "$jsonl" || continue
            stop_server
            # A fresh process, so its resident memory before the clients is its idle footprint.
            if ! start_server "$s" connect; then
                say "$s unavailable for connect: $UNAVAILABLE"
                continue
            fi
            scenario "$jsonl" "$s" --scenario connect --connections "$CONNECTIONS" --timeout 150
            alive "$s" "$jsonl" || continue
            stop_server
        done
    done
    for s in $SERVERS; do
        [ -z "${gone[$s]:-}" ] || continue
        say "== $s"
        local rate
        rate=$("$PY" "$ROOT/bench/plot.py" half-rate "$jsonl" --server "$s")
        if [ "$rate" -gt 0 ] && start_server "$s" latency; then
            scenario "$jsonl" "$s" --scenario latency --payload 64 --rate "$rate" --hist
            alive "$s" "$jsonl" || continue
            stop_server
        fi
    done
    "$PY" "$ROOT/bench/plot.py" table "$jsonl" --json "$OUT/results.json"
    "$PY" "$ROOT/bench/plot.py" latency "$OUT/results.json" --out "$ROOT/docs/bench-latency.png" ||
        say "no latency plot"
}

run_sweep() {
    local jsonl=$OUT/sweep.jsonl
    : >"$jsonl"
    for s in $SERVERS; do
        say "== $s (room-size sweep)"
        if ! start_server "$s" sweep; then
            say "$s unavailable: $UNAVAILABLE"
            continue
        fi
        for members in 10 100 1000 5000; do
            scenario "$jsonl" "$s" --scenario fanout --payload 64 --clients $((members - 1)) \
                --duration 3
            alive "$s" "$jsonl" || break
        done
        stop_server
    done
    "$PY" "$ROOT/bench/plot.py" sweep "$jsonl" --json "$OUT/sweep.json" \
        --out "$ROOT/docs/bench-fanout.png"
}

# Each attack against a freshly started server, the servers taking turns case by case.
run_isolation() {
    local jsonl=$OUT/isolation.jsonl c s
    : >"$jsonl"
    # The room flood needs 10000 descriptors on each side; the load generator takes fewer
    # members when the limit is short, and says so.
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    for c in $CASES; do
        for s in $SERVERS; do
            say "== $s (isolation: $c)"
            if ! start_server "$s" "isolation-$c"; then
                say "$s unavailable: $UNAVAILABLE"
                echo "{\"server\":\"$s\",\"case\":\"$c\",\"ok\":false,\"unavailable\":\"$UNAVAILABLE\"}" \
                    >>"$jsonl"
                continue
            fi
            scenario "$jsonl" "$s" --scenario isolation --case "$c" --attack "$ATTACK" \
                --timeout 240
            stop_server
        done
    done
    "$PY" "$ROOT/bench/plot.py" isolation "$jsonl" --json "$OUT/isolation.json" \
        --md "$OUT/isolation.md"
}

build_all
rm -rf "$OUT"/quelvant.*
: >"$LOGS/loadgen.log"
# Other work on the machine moves every figure: the load at the start goes with the results.
export BENCH_LOAD_START
BENCH_LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
say "load average at start: $BENCH_LOAD_START on $(nproc) cores"
case "$MODE" in
    main) run_main ;;
    sweep) run_sweep ;;
    all) run_main; run_sweep ;;
    isolation) run_isolation ;;
esac
rm -rf "$OUT"/quelvant.*
