#!/usr/bin/python3
"""Descriptor exhaustion: the relay runs with a hard limit of 64 open files, and
more connections arrive than it can accept. It must log each failed accept as
"http: Accept error: ... too many open files; retrying in 5ms" with the pause
doubling up to 1s, stay quiet on the CPU while it waits, keep relaying for the
room it already serves, accept the waiting connections once descriptors are free,
and start again from 5ms after a successful accept.

    /usr/bin/python3 tests/soak/fd_exhaustion_test.py <quelvant binary>
"""
import asyncio
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsraw import ACK, OP_BINARY, OP_TEXT, RawConn, Relay, upgrade_request  # noqa: E402

LIMIT = 64
FILLERS = 100          # more than the server has descriptors left
ACCEPT_ERROR = re.compile(r"http: Accept error: (.*); retrying in (\d+(?:ms|s))$")
PAUSES = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]


def accept_errors(relay):
    """(error text, pause) of every accept-error line so far, in order."""
    out = []
    for line in relay.log_lines():
        m = ACCEPT_ERROR.search(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


async def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        await asyncio.sleep(0.02)


async def settled_fds(relay, target, timeout):
    """Waits, with the event loop running (it performs our sockets' closes), until
    the server holds `target` descriptors; returns the last count."""
    deadline = time.monotonic() + timeout
    while True:
        n = relay.fd_count()
        if n == target or time.monotonic() > deadline:
            return n
        await asyncio.sleep(0.05)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def member(relay, room, backend):
    c = await RawConn.open(relay.port)
    c.handshake(room, backend)
    got = await asyncio.wait_for(c.frame(), 5)
    assert got == (OP_TEXT, ACK), "%s: acknowledgement %r" % (room, got)
    return c


async def relays(backend, members, text):
    backend.send(OP_BINARY, text)
    for m in [backend] + members:
        got = await asyncio.wait_for(m.frame(), 5)
        assert got == (OP_BINARY, text), "relayed %r, expected %r" % (got, text)


async def fill(relay, count):
    """Plain TCP connections that never send: each one the server accepts holds a
    descriptor; the rest wait in the listen backlog."""
    return [await RawConn.connect(relay.port) for _ in range(count)]


class Test:
    def __init__(self, relay):
        self.relay = relay
        self.passed = self.failed = 0
        self.figures = []

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("ok      %s" % name)
        else:
            self.failed += 1
            print("FAILED  %s: %s" % (name, detail))

    async def run(self):
        relay = self.relay
        baseline = relay.settled_fd_count()
        backend = await member(relay, "kept", True)
        client = await member(relay, "kept", False)
        await relays(backend, [client], b"before")

        # Exhaust: the accept loop fails and backs off.
        fillers = await fill(relay, FILLERS)
        await wait_for(lambda: len(accept_errors(relay)) >= len(PAUSES), 10,
                       "%d accept-error lines" % len(PAUSES))
        cpu0, t0 = cpu_seconds(relay.proc.pid), time.monotonic()
        errors = accept_errors(relay)
        at_limit = relay.fd_count()
        self.figures.append("baseline %d descriptors; at exhaustion %d (limit %d)" % (
            baseline, at_limit, LIMIT))
        self.check("accept errors name the cause", all(
            "too many open files" in e for e, _ in errors), errors[:2])
        pauses = [p for _, p in errors]
        self.check("pauses double from 5ms up to 1s", pauses[:len(PAUSES)] == PAUSES,
                   "pauses %s" % pauses)
        print("        first line: %s" % next(l for l in relay.log_lines()
                                               if "Accept error" in l))

        # Meanwhile the room it serves goes on, and a newcomer waits in the backlog.
        late = await RawConn.connect(relay.port)
        late.send_raw(upgrade_request(relay.port))
        try:
            for i in range(20):
                await relays(backend, [client], b"during %d" % i)
            self.check("a served room still relays while descriptors are out", True)
        except Exception as e:  # noqa: BLE001
            self.check("a served room still relays while descriptors are out", False, e)
        await asyncio.sleep(max(0.0, 1.5 - (time.monotonic() - t0)))  # at least one 1s pause
        cpu = cpu_seconds(relay.proc.pid) - cpu0
        span = time.monotonic() - t0
        self.figures.append("server CPU while exhausted: %.2f s over %.1f s" % (cpu, span))
        self.check("no busy loop while waiting for descriptors", cpu < 0.25 * span,
                   "%.2f s CPU in %.1f s" % (cpu, span))

        # Free the descriptors: the newcomer is served, new connections too.
        for f in fillers:
            f.close()
        try:
            head = await asyncio.wait_for(late.reader.readuntil(b"\r\n\r\n"), 5)
            assert head.startswith(b"HTTP/1.1 101 "), head[:40]
            late.handshake("kept", False)
            got = await asyncio.wait_for(late.frame(), 5)
            assert got == (OP_TEXT, ACK), "acknowledgement %r" % (got,)
            await relays(backend, [client, late], b"after")
            fresh = [await member(relay, "kept", False) for _ in range(5)]
            await relays(backend, [client, late] + fresh, b"after, to more")
            self.check("accepts again once descriptors are free", True)
        except Exception as e:  # noqa: BLE001
            self.check("accepts again once descriptors are free", False,
                       "%s: %s" % (type(e).__name__, e))
            fresh = []
        quiet_from = len(accept_errors(relay))
        await member(relay, "kept", False)  # one more accept, now the backlog is drained
        self.figures.append("accept-error lines in the first exhaustion: %d" % quiet_from)

        # A successful accept resets the pause: the next exhaustion starts at 5ms again.
        fillers = await fill(relay, FILLERS)
        try:
            await wait_for(lambda: len(accept_errors(relay)) > quiet_from, 10,
                           "a second exhaustion")
            again = accept_errors(relay)[quiet_from][1]
            self.check("the pause restarts at 5ms after a successful accept", again == "5ms",
                       "first pause of the second exhaustion: %s" % again)
        except AssertionError as e:
            self.check("the pause restarts at 5ms after a successful accept", False, e)
        for f in fillers:
            f.close()
        for c in [backend, client, late] + fresh:
            c.abort()
        fds = await settled_fds(relay, baseline, 15)
        self.figures.append("descriptors after everyone left: %d" % fds)
        self.check("descriptors back to baseline", fds == baseline,
                   "%d open, baseline %d" % (fds, baseline))
        self.check("server alive", relay.alive(), "exit status %s" % relay.proc.returncode)


def main():
    if len(sys.argv) != 2:
        print("usage: %s <quelvant binary>" % sys.argv[0])
        return 2
    relay = Relay(sys.argv[1], nofile=LIMIT)
    test = Test(relay)
    try:
        asyncio.run(asyncio.wait_for(test.run(), 90))
    except Exception as e:  # noqa: BLE001 - the run stops; what it found stands
        test.check("run completes", False, "%s: %s" % (type(e).__name__, e))
    finally:
        relay.stop()
    for f in test.figures:
        print("        %s" % f)
    if test.failed:
        print("server log (last 30 lines):\n" + "\n".join(relay.log_lines()[-30:]))
    relay.cleanup()
    print("%d passed, %d failed" % (test.passed, test.failed))
    return 1 if test.failed else 0


if __name__ == "__main__":
    sys.exit(main())
