#!/usr/bin/python3
"""Soak and fault test: two identical rounds, each a few thousand loopback
connections over many rooms at once, with churn and faults around rooms that are
left undisturbed:

- undisturbed rooms: a backend publishes a numbered series (text and binary frames,
  paced by its own echoes); members from the start must receive all of it, in order,
  nothing lost, doubled or foreign; late joiners a gap-free tail; early leavers
  (polite close, FIN, reset, cut mid-frame, reset right after their close frame) a
  gap-free head;
- disturbed rooms: the backend leaves under load (close frame, FIN, reset, cut
  mid-frame); members get a gap-free head and close 1000 "Backend disconnected",
  also those that then vanish mid-close or never answer the close frame;
- a room with two members that stop reading: they must be dropped, not waited
  for; the backend and the other members go on at full speed;
- refused registrations in a loop (second backends that send right behind their
  handshake message, clients of rooms without backend): 1008 with its reason;
- connections that vanish mid-request or mid-handshake message.

After each round, once every connection is gone, the server's open descriptors
must be back at their baseline; resident memory after the second round must stay
within a small bound of that after the first. All figures are printed.

With --asan the binary is an AddressSanitizer build: the memory bound is not
checked (the allocator's quarantine holds freed memory), and once the rounds are
over the server is asked for a LeakSanitizer check (SIGUSR2); any sanitizer
report in its log fails the run.

    /usr/bin/python3 tests/soak/soak_test.py [--asan] <quelvant binary>
"""
import asyncio
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsraw import (ACK, OP_BINARY, OP_CLOSE, OP_TEXT, Closed, RawConn, Relay,  # noqa: E402
                   client_frame, close_payload, parse_close, upgrade_request)

ROUNDS = 2
ROOMS = 150            # undisturbed rooms
STAYERS = 12           # members from the start to the end, per undisturbed room
LATE = 2               # members that join midway, per undisturbed room
MESSAGES = 120         # published per undisturbed room
WINDOW = 32            # a backend's messages not yet echoed back to it
DISTURBED = 24         # rooms whose backend leaves under load
DISTURBED_MEMBERS = 6  # ordinary members per disturbed room (three more vanish mid-close)
STALL_MESSAGES = 2400  # in the room with members that stop reading ...
STALL_SIZE = 8000      # ... of this many bytes each
REFUSALS = 300
HANDSHAKE_FAULTS = 300
OPEN_AT_ONCE = 64      # upgrades in flight at a time
ROUND_LIMIT = 75       # seconds
FD_SETTLE = 20         # seconds for descriptors to return once every peer is gone
RSS_SLACK_KIB = 4096   # allowed growth of resident memory from round 1 to round 2 ...
RSS_SLACK_SHARE = 0.10  # ... plus this share of round 1's figure

LEAVE_WAYS = ["close", "fin", "reset-mid-frame", "close-then-reset"]
BACKEND_EXITS = ["close", "fin", "reset", "mid-frame"]


def payload(room, seq, size=None):
    """Message seq of a room: its name, the number, then filler that depends on both."""
    head = b"%s#%d#" % (room.encode(), seq)
    n = (seq * 37) % 700 if size is None else size - len(head)
    return head + bytes([(seq + len(room)) % 251]) * n


class Checks:
    """Named checks; each fails on its first recorded fault, all faults are kept."""

    def __init__(self):
        self.names = []
        self.faults = {}

    def declare(self, name):
        if name not in self.names:
            self.names.append(name)
            self.faults[name] = []

    def fail(self, name, text):
        self.declare(name)
        self.faults[name].append(text)


class Member:
    """A room member over a raw connection: reads every frame, checks each payload
    against the room's series as it arrives, and acts on the close frame as told."""

    def __init__(self, conn, room, total, size=None, from_start=True, on_close="answer"):
        self.conn, self.room, self.total, self.size = conn, room, total, size
        self.from_start, self.on_close = from_start, on_close
        self.prefix = room.encode() + b"#"
        self.acked = asyncio.Event()
        self.done = asyncio.Event()       # the last message of the series arrived
        self.ended = asyncio.Event()      # the read loop is over
        self.texts = 0
        self.first = self.next = None
        self.count = 0
        self.errors = []
        self.close = None                 # (code, reason) of the first close frame
        self.close_at = self.eof_at = None
        self.data_after_close = 0
        self.resume = None                # an Event: the member stops reading until it is set
        self.on_message = None            # called with each in-order sequence number

    def check_payload(self, p):
        if not p.startswith(self.prefix):
            self.errors.append("foreign message %r" % p[:40])
            return
        try:
            seq = int(p[len(self.prefix):p.index(b"#", len(self.prefix))])
        except ValueError:
            self.errors.append("unreadable message %r" % p[:40])
            return
        if p != payload(self.room, seq, self.size):
            self.errors.append("message %d corrupted (%d bytes)" % (seq, len(p)))
        if self.next is None:
            self.first = seq
            if self.from_start and seq != 0:
                self.errors.append("first message is %d, not 0" % seq)
        elif seq != self.next:
            self.errors.append("message %d after %d" % (seq, self.next - 1))
        self.next = seq + 1
        self.count += 1
        if self.on_message:
            self.on_message(seq)
        if seq == self.total - 1:
            self.done.set()

    async def run(self):
        try:
            while True:
                if self.resume is not None and self.acked.is_set():
                    await self.resume.wait()
                op, p = await self.conn.frame()
                if op == OP_TEXT:
                    self.texts += 1
                    if p != ACK or self.texts > 1 or self.close:
                        self.errors.append("unexpected text message %r" % p[:40])
                    self.acked.set()
                elif op == OP_BINARY:
                    if self.close:
                        self.data_after_close += 1
                    else:
                        self.check_payload(p)
                elif op == OP_CLOSE:
                    if self.close is None:
                        self.close, self.close_at = parse_close(p), time.monotonic()
                        if await self.act_on_close(p):
                            break
                    # Later close frames answer our own; nothing to do.
                else:
                    self.errors.append("unexpected opcode %d" % op)
        except Closed:
            self.eof_at = time.monotonic()
        finally:
            self.acked.set()
            self.ended.set()
            self.conn.close()

    async def act_on_close(self, p):
        """Returns True when the member vanishes here."""
        if self.on_close == "answer":
            self.conn.send(OP_CLOSE, p)
            return False
        if self.on_close == "silent":      # never answers: the server must give up
            return False
        if self.on_close == "reset":
            self.conn.abort()
            return True
        if self.on_close == "half-answer":  # two bytes of the answer, then gone
            self.conn.send_raw(client_frame(OP_CLOSE, p)[:2])
            await asyncio.sleep(0)
            self.conn.abort()
            return True
        raise ValueError(self.on_close)


class Round:
    def __init__(self, relay, checks, number):
        self.relay, self.checks, self.n = relay, checks, number
        self.gate = asyncio.Semaphore(OPEN_AT_ONCE)
        self.connections = 0
        self.published = 0
        self.delivered = 0
        self.tasks = []
        self.fd_peak = 0
        self.stall_figures = None
        self.undelivered = {w: [0, 0] for w in BACKEND_EXITS}  # way -> [published, lost]
        self.silent_close_wait = []
        self.calm_backends = 0
        self.calm_up = asyncio.Event()       # every undisturbed room has its backend
        self.refusals_done = asyncio.Event()  # so second backends still meet the first

    def fail(self, check, text):
        self.checks.fail(check, "round %d: %s" % (self.n, text))

    async def open(self, rcvbuf=None, limit=1 << 20):
        async with self.gate:
            conn = await RawConn.open(self.relay.port, rcvbuf, limit)
            self.connections += 1
            return conn

    async def join(self, room, backend, total, **kw):
        """A member that has sent its handshake message and got its acknowledgement."""
        conn = await self.open(kw.pop("rcvbuf", None))
        conn.handshake(room, backend)
        m = Member(conn, room, total, **kw)
        self.tasks.append(asyncio.create_task(m.run()))
        await asyncio.wait_for(m.acked.wait(), 10)
        if m.texts != 1:
            raise RuntimeError("%s: no acknowledgement (closed %r)" % (room, m.close))
        return m

    async def publish(self, backend, total, window, size=None, pause=None):
        """Sends the room's series, at most `window` messages ahead of its own echoes;
        pause = (seq, coroutine): awaits the coroutine before sending message seq."""
        credit = asyncio.Semaphore(window)
        backend.on_message = lambda seq: credit.release()
        for seq in range(total):
            if pause and seq == pause[0]:
                await backend.conn.drain()
                await pause[1]
            await credit.acquire()
            backend.conn.send(OP_TEXT if seq % 3 == 0 else OP_BINARY,
                              payload(backend.room, seq, size))
            if seq % 8 == 7:
                await backend.conn.drain()
            self.published += 1
        await backend.conn.drain()

    async def leave_politely(self, m):
        m.conn.send(OP_CLOSE, close_payload(1000))
        await asyncio.wait_for(m.ended.wait(), 10)

    # ---- undisturbed rooms -------------------------------------------------

    async def undisturbed_room(self, i):
        check = "undisturbed rooms: every message to every member, in order"
        room = "calm-%d-%d" % (self.n, i)
        backend = await self.join(room, True, MESSAGES)
        self.calm_backends += 1
        if self.calm_backends == ROOMS:
            self.calm_up.set()
        stayers = [await self.join(room, False, MESSAGES) for _ in range(STAYERS)]
        leavers = [await self.join(room, False, MESSAGES) for _ in LEAVE_WAYS]
        late = []

        async def late_joins():
            for _ in range(LATE):
                late.append(await self.join(room, False, MESSAGES, from_start=False))

        async def leave(m, way):
            while m.count < MESSAGES // 4 and not m.ended.is_set():
                await asyncio.sleep(0.01)
            if way == "close":
                await self.leave_politely(m)
            elif way == "fin":
                m.conn.close()
            elif way == "reset-mid-frame":   # a client's message cut short, then a reset
                m.conn.send_raw(client_frame(OP_BINARY, b"x" * 1000)[:200])
                await m.conn.drain()
                m.conn.abort()
            elif way == "close-then-reset":  # no wait for the server's answer
                m.conn.send(OP_CLOSE, close_payload(1001, b"bye"))
                await m.conn.drain()
                m.conn.abort()

        # A third of the way, the backend waits until the late joiners are in.
        await asyncio.gather(self.publish(backend, MESSAGES, WINDOW,
                                          pause=(MESSAGES // 3, late_joins())),
                             *(leave(m, w) for m, w in zip(leavers, LEAVE_WAYS)))
        everyone = [backend] + stayers + late
        try:
            await asyncio.wait_for(asyncio.gather(*(m.done.wait() for m in everyone)), 20)
        except asyncio.TimeoutError:
            pass
        for who, m in [("backend", backend)] + [("member", m) for m in stayers]:
            if m.errors or m.count != MESSAGES or m.close:
                self.fail(check, "%s of %s: %d of %d messages, close %r, %s" % (
                    who, room, m.count, MESSAGES, m.close, m.errors[:3]))
        for m in late:
            # Joined before message MESSAGES // 3 was sent: everything from there on.
            if m.errors or m.next != MESSAGES or m.first > MESSAGES // 3 or m.close:
                self.fail("late joiners: a gap-free tail", "%s: first %r, next %r, %s" % (
                    room, m.first, m.next, m.errors[:3]))
        for m, way in zip(leavers, LEAVE_WAYS):
            if m.errors:
                self.fail("early leavers: a gap-free head", "%s (%s): %s" % (
                    room, way, m.errors[:3]))
        self.delivered += sum(m.count for m in everyone + leavers)

        # Everyone has everything: the backend leaves, and so the room ends.
        await asyncio.wait_for(self.refusals_done.wait(), 30)
        await self.leave_politely(backend)
        rest = stayers + late
        await asyncio.wait_for(asyncio.gather(*(m.ended.wait() for m in rest)), 15)
        for m in rest:
            if m.close != (1000, b"Backend disconnected") or m.data_after_close:
                self.fail("members closed with 1000 Backend disconnected",
                          "%s: close %r, %d data frames after it" % (
                              room, m.close, m.data_after_close))

    # ---- disturbed rooms ---------------------------------------------------

    async def disturbed_room(self, i):
        check = "backend leaving under load: gap-free head, then 1000 Backend disconnected"
        room = "storm-%d-%d" % (self.n, i)
        exit_way = BACKEND_EXITS[i % len(BACKEND_EXITS)]
        cut = 10 + (i * 13) % (MESSAGES - 10)   # messages published before leaving
        backend = await self.join(room, True, MESSAGES)
        members = [await self.join(room, False, MESSAGES) for _ in range(DISTURBED_MEMBERS)]
        odd = [await self.join(room, False, MESSAGES, on_close=w)
               for w in ("silent", "reset", "half-answer")]
        await self.publish(backend, cut, 64)
        if exit_way == "close":
            backend.conn.send(OP_CLOSE, close_payload(1000))
        elif exit_way == "fin":
            backend.conn.close()
        elif exit_way == "reset":
            backend.conn.abort()
        elif exit_way == "mid-frame":   # message `cut` never completes: nothing of it relays
            frame = client_frame(OP_BINARY, payload(room, cut))
            backend.conn.send_raw(frame[:len(frame) // 2])
            await backend.conn.drain()
            backend.conn.close()
        try:
            await asyncio.wait_for(asyncio.gather(*(m.ended.wait() for m in members + odd)), 15)
        except asyncio.TimeoutError:
            pass
        for m in members + odd:
            if m.errors or (m.next or 0) > cut or m.close != (1000, b"Backend disconnected") \
                    or m.data_after_close or not m.ended.is_set():
                self.fail(check, "%s (backend %s after %d, member %s): got %d up to %r, "
                          "close %r, %d data after close, ended %s, %s" % (
                              room, exit_way, cut, m.on_close, m.count, m.next, m.close,
                              m.data_after_close, m.ended.is_set(), m.errors[:3]))
            self.undelivered[exit_way][0] += cut
            self.undelivered[exit_way][1] += cut - m.count
            self.delivered += m.count
        silent = odd[0]
        if silent.eof_at and silent.close_at:
            # It never answered the close frame: the server gives up after its 5 s.
            self.silent_close_wait.append(silent.eof_at - silent.close_at)

    # ---- members that stop reading ---------------------------------------

    async def stall_room(self):
        check = "members that stop reading are dropped, not waited for"
        room = "stall-%d" % self.n
        size = STALL_SIZE
        backend = await self.join(room, True, STALL_MESSAGES, size=size)
        fast = [await self.join(room, False, STALL_MESSAGES, size=size) for _ in range(3)]
        resume = asyncio.Event()
        # A small receive window and a small client-side buffer, so the server's
        # queue for these two fills within a few hundred messages.
        stalled = []
        for _ in range(2):
            m = Member(await self.open(rcvbuf=4096, limit=16384), room, STALL_MESSAGES,
                       size=size)
            m.resume = resume
            m.conn.handshake(room, False)
            self.tasks.append(asyncio.create_task(m.run()))
            await asyncio.wait_for(m.acked.wait(), 10)
            stalled.append(m)
        t0 = time.monotonic()
        await asyncio.wait_for(self.publish(backend, STALL_MESSAGES, 64, size=size), 40)
        try:
            await asyncio.wait_for(asyncio.gather(*(m.done.wait() for m in [backend] + fast)),
                                   20)
        except asyncio.TimeoutError:
            pass
        elapsed = time.monotonic() - t0
        for m in [backend] + fast:
            if m.errors or m.count != STALL_MESSAGES:
                self.fail(check, "reading member: %d of %d, %s" % (
                    m.count, STALL_MESSAGES, m.errors[:3]))
        # The stalled pair reads again: what the server had queued, then nothing more.
        resume.set()
        await asyncio.sleep(0.5)
        while True:
            before = [m.count for m in stalled]
            await asyncio.sleep(0.5)
            if [m.count for m in stalled] == before:
                break
        for m in stalled:
            if m.errors or not 0 < m.count < STALL_MESSAGES or m.close:
                self.fail(check, "stalled member: %d of %d received, close %r, %s" % (
                    m.count, STALL_MESSAGES, m.close, m.errors[:3]))
        self.stall_figures = (elapsed, [m.count for m in stalled])
        self.delivered += sum(m.count for m in [backend] + fast + stalled)
        await self.leave_politely(backend)
        await asyncio.wait_for(asyncio.gather(*(m.ended.wait() for m in fast)), 10)
        for m in fast:
            if m.close != (1000, b"Backend disconnected"):
                self.fail(check, "reading member closed with %r" % (m.close,))
        for m in stalled:
            m.conn.close()

    # ---- refusals and handshake faults -----------------------------------

    async def refusal(self, i):
        check = "refused registrations: 1008 with the reason, nothing relayed"
        if i % 2:
            room, backend, want = "calm-%d-%d" % (self.n, i % ROOMS), True, \
                b"Backend already exists"
        else:
            room, backend, want = "nobody-%d-%d" % (self.n, i), False, b"No backend"
        conn = await self.open()
        conn.handshake(room, backend)
        # Right behind the handshake message, before any answer: must reach nobody
        # (members check every payload they get against their room's series).
        conn.send(OP_BINARY, b"%s#0#intruder" % room.encode())
        m = Member(conn, "-", 1)
        await asyncio.wait_for(m.run(), 10)
        if m.close != (1008, want) or m.count or m.errors:
            self.fail(check, "%s as %s: close %r, %d messages, %s" % (
                room, "backend" if backend else "client", m.close, m.count, m.errors[:3]))

    async def handshake_fault(self, i):
        """A connection that vanishes before it becomes a member."""
        way = i % 10
        port = self.relay.port
        if way < 5:
            async with self.gate:
                conn = await RawConn.connect(port)
                self.connections += 1
            request = upgrade_request(port)
            if way in (2, 3):
                conn.send_raw(request[:len(request) // 2])
            elif way == 4:
                conn.send_raw(request)
            await conn.drain()
            conn.abort() if way in (1, 3, 4) else conn.close()
            return
        conn = await self.open()
        if way == 6:      # a cut handshake message
            conn.send_raw(client_frame(OP_TEXT, b'{"roomId": "calm-0-0"}')[:5])
        elif way == 7:    # a registration whose peer is gone before the acknowledgement
            conn.handshake("calm-%d-%d" % (self.n, i % ROOMS), False)
        elif way == 8:
            conn.send(OP_TEXT, b'{"roomId": ')
        elif way == 9:    # a refusal that finds its peer gone
            conn.handshake("nobody-%d" % i, False)
        await conn.drain()
        conn.abort() if way in (6, 7, 9) else conn.close()

    async def bounded(self, count, work):
        gate = asyncio.Semaphore(16)

        async def one(i):
            async with gate:
                try:
                    await work(i)
                except Exception as e:  # noqa: BLE001 - a peer's failure is a finding
                    self.fail("refused registrations: 1008 with the reason, nothing relayed"
                              if work == self.refusal else "handshake faults",
                              "%s %d: %s: %s" % (work.__name__, i, type(e).__name__, e))
        await asyncio.gather(*(one(i) for i in range(count)))

    async def sample_fds(self):
        while True:
            try:
                self.fd_peak = max(self.fd_peak, self.relay.fd_count())
            except OSError:
                return
            await asyncio.sleep(0.2)

    async def run(self):
        sampler = asyncio.create_task(self.sample_fds())
        calm = [asyncio.create_task(self.undisturbed_room(i)) for i in range(ROOMS)]
        # Refusals need the undisturbed rooms' backends in place.
        await asyncio.wait_for(self.calm_up.wait(), 30)

        async def refusals():
            try:
                await self.bounded(REFUSALS, self.refusal)
            finally:
                self.refusals_done.set()
        others = [asyncio.create_task(c) for c in (
            *(self.disturbed_room(i) for i in range(DISTURBED)), self.stall_room(),
            refusals(), self.bounded(HANDSHAKE_FAULTS, self.handshake_fault))]
        results = await asyncio.gather(*calm, *others, return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException):
                self.fail("no client-side failure", "%s: %s" % (type(r).__name__, r))
        # Every member's read loop must end once its socket is gone.
        for t in self.tasks:
            if not t.done():
                t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        sampler.cancel()
        await asyncio.sleep(0.1)  # the loop carries out the sockets' pending closes


async def probe(relay):
    """A fresh room still works: backend, client, one message."""
    b = await RawConn.open(relay.port)
    c = await RawConn.open(relay.port)
    try:
        b.handshake("probe", True)
        assert (await asyncio.wait_for(b.frame(), 5)) == (OP_TEXT, ACK)
        c.handshake("probe", False)
        assert (await asyncio.wait_for(c.frame(), 5)) == (OP_TEXT, ACK)
        b.send(OP_BINARY, b"still here")
        for x in (b, c):
            got = await asyncio.wait_for(x.frame(), 5)
            assert got == (OP_BINARY, b"still here"), "probe received %r" % (got,)
    finally:
        b.abort()
        c.abort()
        await asyncio.sleep(0)  # the loop carries out the resets


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def leak_check(relay, checks):
    """Asks an AddressSanitizer build for a leak check; fails on any sanitizer report."""
    name = "no sanitizer report, no leak once every peer is gone"
    os.kill(relay.proc.pid, signal.SIGUSR2)
    t0 = time.monotonic()
    done = relay.wait_log("leak check done", timeout=120)
    print("leak check: %s after %.1f s" % (done or "no answer", time.monotonic() - t0))
    if done is None or done != "leak check done":
        checks.fail(name, done or "the server never finished its leak check")
    lines = relay.log_lines()
    for i, line in enumerate(lines):
        if any(m in line for m in SANITIZER_MARKS):
            checks.fail(name, "\n".join(lines[i:i + 40]))
            break


def main():
    args = sys.argv[1:]
    asan = args[:1] == ["--asan"]
    if asan:
        args = args[1:]
    if len(args) != 1:
        print("usage: %s [--asan] <quelvant binary>" % sys.argv[0])
        return 2
    if asan:
        # Reports go to the server's standard error, which the test reads.
        os.environ["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1"
        os.environ["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    relay = Relay(args[0])
    checks = Checks()
    for name in ("undisturbed rooms: every message to every member, in order",
                 "late joiners: a gap-free tail", "early leavers: a gap-free head",
                 "members closed with 1000 Backend disconnected",
                 "backend leaving under load: gap-free head, then 1000 Backend disconnected",
                 "members that stop reading are dropped, not waited for",
                 "refused registrations: 1008 with the reason, nothing relayed",
                 "handshake faults", "no client-side failure",
                 "server alive and serving after each round",
                 "descriptors back to baseline after each round",
                 "no sanitizer report, no leak once every peer is gone" if asan else
                 "resident memory of round 2 within bound of round 1"):
        checks.declare(name)
    rss = []
    t_start = time.monotonic()
    try:
        baseline = relay.settled_fd_count()
        asyncio.run(probe(relay))
        if relay.wait_fds(baseline, FD_SETTLE) != baseline:
            checks.fail("descriptors back to baseline after each round",
                        "the first probe's descriptors stay: %d, baseline %d" % (
                            relay.fd_count(), baseline))
        print("server pid %d, baseline %d descriptors, %d KiB resident" % (
            relay.proc.pid, baseline, relay.rss_kib()))
        for n in range(1, ROUNDS + 1):
            r = Round(relay, checks, n)
            t0 = time.monotonic()
            try:
                asyncio.run(asyncio.wait_for(r.run(), ROUND_LIMIT))
            except asyncio.TimeoutError:
                checks.fail("no client-side failure", "round %d over %d s" % (n, ROUND_LIMIT))
            took = time.monotonic() - t0
            if not relay.alive():
                checks.fail("server alive and serving after each round",
                            "round %d: server exited with %s" % (n, relay.proc.returncode))
                break
            try:
                asyncio.run(probe(relay))
            except Exception as e:  # noqa: BLE001
                checks.fail("server alive and serving after each round",
                            "round %d: probe failed: %s: %s" % (n, type(e).__name__, e))
            t1 = time.monotonic()
            fds = relay.wait_fds(baseline, FD_SETTLE)
            settle = time.monotonic() - t1
            if fds != baseline:
                kinds = {}
                for fd in os.listdir("/proc/%d/fd" % relay.proc.pid):
                    try:
                        k = os.readlink("/proc/%d/fd/%s" % (relay.proc.pid, fd)).split(":")[0]
                    except OSError:
                        continue
                    kinds[k] = kinds.get(k, 0) + 1
                checks.fail("descriptors back to baseline after each round",
                            "round %d: %d descriptors %d s after the last peer left, "
                            "baseline %d: %r" % (n, fds, FD_SETTLE, baseline, kinds))
            rss.append(relay.rss_kib())
            print("round %d: %.1f s, %d connections, %d messages published, %d deliveries "
                  "checked; descriptors peak %d, after %d (baseline %d, settled in %.1f s); "
                  "VmRSS %d KiB" % (n, took, r.connections, r.published, r.delivered,
                                    r.fd_peak, fds, baseline, settle, rss[-1]))
            if r.stall_figures:
                print("  stall room: %d x %d B published in %.1f s; the two stalled members "
                      "got %s before being dropped" % (STALL_MESSAGES, STALL_SIZE,
                                                       r.stall_figures[0], r.stall_figures[1]))
            print("  disturbed rooms, messages sent to members before the backend left / not "
                  "delivered to them, by the backend's way out: %s" % ", ".join(
                      "%s %d/%d" % (w, sent, lost) for w, (sent, lost) in r.undelivered.items()))
            waits = sorted(r.silent_close_wait)
            if waits:
                print("  members that never answered the close frame: TCP ended by the server "
                      "%.1f to %.1f s after it" % (waits[0], waits[-1]))
        if asan:
            if relay.alive():
                leak_check(relay, checks)
            else:
                checks.fail("no sanitizer report, no leak once every peer is gone",
                            "\n".join(relay.log_lines()[-60:]))
        elif len(rss) == ROUNDS:
            bound = rss[0] + RSS_SLACK_KIB + int(rss[0] * RSS_SLACK_SHARE)
            print("VmRSS after round 1: %d KiB, after round 2: %d KiB (bound %d KiB)" % (
                rss[0], rss[1], bound))
            if rss[1] > bound:
                checks.fail("resident memory of round 2 within bound of round 1",
                            "%d KiB after round 2 > %d KiB" % (rss[1], bound))
        else:
            checks.fail("resident memory of round 2 within bound of round 1", "rounds missing")
    finally:
        relay.stop()
    passed = failed = 0
    for name in checks.names:
        faults = checks.faults[name]
        if faults:
            failed += 1
            print("FAILED  %s (%d faults)" % (name, len(faults)))
            for f in faults[:8]:
                print("        %s" % f)
        else:
            passed += 1
            print("ok      %s" % name)
    if failed:
        print("server log (last 40 lines):\n" + "\n".join(relay.log_lines()[-40:]))
    relay.cleanup()
    print("total %.1f s" % (time.monotonic() - t_start))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
