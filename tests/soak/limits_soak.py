#!/usr/bin/python3
"""Soak of the timeouts: many idle connections, with limits.handshakeTimeoutMs and
limits.pingIntervalMs set, must each be closed on time while a new client is
served throughout; afterwards the server's descriptors and resident memory come
back to their baseline. Loopback only; bounded in count and time.

The idle connections are of three kinds, in turn:
- silent TCP: connects and sends nothing; expects 408 after the handshake timeout;
- upgraded: sends no handshake message; expects close 1008 "Handshake timeout"
  after the handshake timeout;
- joined: a client of a room whose backend answers pings, silent from then on;
  expects a ping after one interval and close 1008 "Ping timeout" after two.
Each connection's answer must come within [bound - 50 ms, bound + slack] of its
own start (its connect, or its join). A prober opens a fresh backend and client
every 200 ms throughout and relays one message between them; every probe must
succeed. All figures are printed.

    /usr/bin/python3 tests/soak/limits_soak.py <quelvant binary> [--connections N]
        [--handshake-ms MS] [--ping-ms MS] [--slack-ms MS]
"""
import argparse
import asyncio
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsraw import (ACK, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, Closed, RawConn,  # noqa: E402
                   Relay, parse_close)

OPEN_AT_ONCE = 256   # connects in flight at a time
PROBE_EVERY = 0.2    # seconds between probes
PROBE_LIMIT = 3.0    # seconds one probe may take
SETTLE = 30          # seconds for descriptors and memory to come back
RSS_SLACK_KIB = 8192  # resident memory allowed above the baseline afterwards


class Results:
    def __init__(self):
        self.late = []      # (kind, seconds, why)
        self.wrong = []     # (kind, what)
        self.delays = {"tcp": [], "upgraded": [], "joined": []}
        self.probes = 0
        self.probe_failures = []
        self.probe_worst = 0.0


async def read_http_head(conn, timeout):
    return await asyncio.wait_for(conn.reader.readuntil(b"\r\n\r\n"), timeout)


async def expect_close(conn, reason, timeout, skip_pings=False):
    """The next frame (past pings, which are not answered, when skip_pings) must be
    close 1008 `reason`; echoes it."""
    while True:
        op, payload = await asyncio.wait_for(conn.frame(), timeout)
        if op == OP_PING and skip_pings:
            continue
        if op != OP_CLOSE:
            return "frame %d before the close" % op
        code, why = parse_close(payload)
        conn.send(OP_CLOSE, payload)  # the peer's answer, so that the end is at once
        if (code, why) != (1008, reason.encode()):
            return "close %r %r" % (code, why)
        return None


async def idle_tcp(port, gate, res, bound, slack):
    async with gate:
        start = time.monotonic()  # before the connect: the server's clock starts later
        c = await RawConn.connect(port)
    try:
        head = await read_http_head(c, bound + slack + 5)
        took = time.monotonic() - start
        if not head.startswith(b"HTTP/1.1 408 "):
            res.wrong.append(("tcp", head[:40]))
        res.delays["tcp"].append(took)
        if not bound - 0.05 <= took <= bound + slack:
            res.late.append(("tcp", took, "408"))
    finally:
        c.abort()


async def idle_upgraded(port, gate, res, bound, slack):
    async with gate:
        start = time.monotonic()
        c = await RawConn.open(port)
    try:
        # A ping interval shorter than the handshake timeout pings it first.
        err = await expect_close(c, "Handshake timeout", bound + slack + 5, skip_pings=True)
        took = time.monotonic() - start
        if err:
            res.wrong.append(("upgraded", err))
        res.delays["upgraded"].append(took)
        if not bound - 0.05 <= took <= bound + slack:
            res.late.append(("upgraded", took, "close"))
        await asyncio.wait_for(c.reader.read(), 10)  # the server ends TCP
    finally:
        c.abort()


async def idle_joined(port, gate, room, res, interval, slack):
    async with gate:
        c = await RawConn.open(port)
        joined = time.monotonic()  # before the handshake message: the last the server hears
        c.handshake(room, False)
        try:
            op, payload = await asyncio.wait_for(c.frame(), 10)
        except BaseException:
            c.abort()
            raise
    try:
        if (op, payload) != (OP_TEXT, ACK):
            res.wrong.append(("joined", "no acknowledgement: %r" % payload[:40]))
            return
        op, payload = await asyncio.wait_for(c.frame(), interval + slack + 5)
        if op != OP_PING:
            res.wrong.append(("joined", "frame %d instead of the ping" % op))
            return
        err = await expect_close(c, "Ping timeout", interval + slack + 5)
        took = time.monotonic() - joined
        if err:
            res.wrong.append(("joined", err))
        res.delays["joined"].append(took)
        if not 2 * interval - 0.05 <= took <= 2 * interval + slack:
            res.late.append(("joined", took, "close"))
        await asyncio.wait_for(c.reader.read(), 10)
    finally:
        c.abort()


async def keep_backend(conn, stop):
    """A backend that answers the server's pings until stopped."""
    while not stop.is_set():
        try:
            op, payload = await asyncio.wait_for(conn.frame(), 0.5)
        except asyncio.TimeoutError:
            continue
        if op == OP_PING:
            conn.send(OP_PONG, payload)


async def probe(port, n, res):
    started = time.monotonic()
    b = c = None
    try:
        b = await RawConn.open(port)
        b.handshake("probe-%d" % n, True)
        if await b.frame() != (OP_TEXT, ACK):
            raise RuntimeError("backend not acknowledged")
        c = await RawConn.open(port)
        c.handshake("probe-%d" % n, False)
        if await c.frame() != (OP_TEXT, ACK):
            raise RuntimeError("client not acknowledged")
        b.send(OP_TEXT, b"probe")
        while True:
            op, payload = await c.frame()
            if op != OP_PING:
                break
        if payload != b"probe":
            raise RuntimeError("relayed %r" % payload[:40])
    finally:
        for x in (b, c):
            if x:
                x.abort()
    return time.monotonic() - started


async def prober(port, res, stop):
    n = 0
    while not stop.is_set():
        n += 1
        try:
            took = await asyncio.wait_for(probe(port, n, res), PROBE_LIMIT)
            res.probe_worst = max(res.probe_worst, took)
        except (Exception, asyncio.TimeoutError) as e:  # noqa: B014
            res.probe_failures.append("%d: %r" % (n, e))
        res.probes += 1
        await asyncio.sleep(PROBE_EVERY)


async def run(relay, args, res):
    bound, interval, slack = args.handshake_ms / 1000, args.ping_ms / 1000, args.slack_ms / 1000
    stop = asyncio.Event()
    backend = await RawConn.open(relay.port)
    backend.handshake("idle", True)
    if await backend.frame() != (OP_TEXT, ACK):
        raise RuntimeError("the idle room's backend was not acknowledged")
    keeper = asyncio.create_task(keep_backend(backend, stop))
    probing = asyncio.create_task(prober(relay.port, res, stop))

    gate = asyncio.Semaphore(OPEN_AT_ONCE)
    tasks = []

    async def one(i):
        # The gate holds only the connect (and the join); the wait for the close does not.
        try:
            if i % 3 == 0:
                await idle_tcp(relay.port, gate, res, bound, slack)
            elif i % 3 == 1:
                await idle_upgraded(relay.port, gate, res, bound, slack)
            else:
                await idle_joined(relay.port, gate, "idle", res, interval, slack)
        except Exception as e:
            res.wrong.append((["tcp", "upgraded", "joined"][i % 3], repr(e)))

    opened_at = time.monotonic()
    for i in range(args.connections):
        tasks.append(asyncio.create_task(one(i)))
    await asyncio.gather(*tasks)
    print("idle connections: %d opened and closed in %.1f s"
          % (args.connections, time.monotonic() - opened_at))
    stop.set()
    await probing
    await keeper
    backend.abort()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--connections", type=int, default=19000)
    ap.add_argument("--handshake-ms", type=int, default=4000)
    ap.add_argument("--ping-ms", type=int, default=3000)
    ap.add_argument("--slack-ms", type=int, default=3000)
    args = ap.parse_args()

    relay = Relay(args.binary, sections={"limits": {"handshakeTimeoutMs": args.handshake_ms,
                                                    "pingIntervalMs": args.ping_ms}})
    res = Results()
    failed = []
    try:
        base_fds = relay.settled_fd_count()
        time.sleep(1.5)  # the allocator's purge after start-up
        base_rss = relay.rss_kib()
        print("baseline: %d descriptors, %d KiB resident" % (base_fds, base_rss))
        asyncio.run(asyncio.wait_for(run(relay, args, res),
                                     60 + 3 * (args.handshake_ms + args.ping_ms) / 1000
                                     + args.connections / 100))
        for kind, delays in res.delays.items():
            if delays:
                delays.sort()
                print("%-8s %5d closed: min %.2f s, median %.2f s, max %.2f s"
                      % (kind, len(delays), delays[0], delays[len(delays) // 2], delays[-1]))
        print("probes: %d, failed %d, slowest %.2f s"
              % (res.probes, len(res.probe_failures), res.probe_worst))
        if sum(len(d) for d in res.delays.values()) != args.connections:
            failed.append("only %d of %d connections were closed as expected"
                          % (sum(len(d) for d in res.delays.values()), args.connections))
        if res.wrong:
            failed.append("%d wrong answers, e.g. %r" % (len(res.wrong), res.wrong[:3]))
        if res.late:
            failed.append("%d off time, e.g. %r" % (len(res.late), res.late[:3]))
        if res.probe_failures or res.probes == 0:
            failed.append("probes failed: %r" % res.probe_failures[:3])

        fds = relay.wait_fds(base_fds, SETTLE)
        deadline = time.monotonic() + SETTLE
        rss = relay.rss_kib()
        while rss > base_rss + RSS_SLACK_KIB and time.monotonic() < deadline:
            time.sleep(0.5)
            rss = relay.rss_kib()
        print("after: %d descriptors, %d KiB resident" % (fds, rss))
        if fds != base_fds:
            failed.append("descriptors %d, baseline %d" % (fds, base_fds))
        if rss > base_rss + RSS_SLACK_KIB:
            failed.append("resident %d KiB, baseline %d KiB" % (rss, base_rss))
        if not relay.alive():
            failed.append("the server exited")
    finally:
        relay.stop()
        relay.cleanup()
    for f in failed:
        print("FAIL:", f)
    print("limits soak:", "FAIL" if failed else "ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
