#!/usr/bin/python3
"""A python3-websockets backend against the relay: examples/backend.py run as a
real process (its ticks reach the room, a second copy is refused, leaving closes
the room), and a backend that sends fragmented messages, which the relay must
deliver whole, and refuse once a message passes 32768 bytes. Then the example
against a relay that asks for signed tokens: with one minted by
examples/mint_token.py, and without.

    /usr/bin/python3 tests/realclients/websockets_backend_test.py <quelvant binary>
"""
import asyncio
import json
import os
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_server import run_async_tests  # noqa: E402

try:
    import websockets
except ImportError:
    websockets = None

ACK = '{"status":"ok"}'
TIMEOUT = 8
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
EXAMPLE = os.path.join(EXAMPLES, "backend.py")
SECRET = "a shared HS256 secret for the backend test!!"


async def join(server, room, backend):
    ws = await websockets.connect(server.url("/py"), open_timeout=TIMEOUT,
                                  close_timeout=TIMEOUT, max_size=None)
    await ws.send(json.dumps({"roomId": room, "isBackend": backend}))
    ack = await asyncio.wait_for(ws.recv(), TIMEOUT)
    assert ack == ACK, "acknowledgement %r" % (ack,)
    return ws


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), TIMEOUT)


async def expect_closed(label, ws, code, reason):
    await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
    assert (ws.close_code, ws.close_reason) == (code, reason), \
        "%s: closed with %r %r, expected %r %r" % (label, ws.close_code, ws.close_reason,
                                                    code, reason)


class Example:
    """examples/backend.py as a child process, its standard output read line by line."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []

    @classmethod
    async def start(cls, server, room, *token):
        proc = await asyncio.create_subprocess_exec(
            sys.executable, EXAMPLE, server.url("/example"), room, *token,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        return cls(proc)

    async def wait_line(self, prefix):
        while True:
            for line in self.lines:
                if line.startswith(prefix):
                    return line
            raw = await asyncio.wait_for(self.proc.stdout.readline(), TIMEOUT)
            if not raw:
                raise AssertionError("example ended without %r; printed %r" % (prefix,
                                                                               self.lines))
            self.lines.append(raw.decode().rstrip("\n"))

    async def exit_code(self):
        await asyncio.wait_for(self.proc.wait(), TIMEOUT)
        self.lines += (await self.proc.stdout.read()).decode().splitlines()
        return self.proc.returncode

    def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()


async def test_example_backend(server):
    first = await Example.start(server, "example")
    second = None
    try:
        await first.wait_line("joined as backend: " + ACK)
        clients = [await join(server, "example", False) for _ in range(2)]
        for ws in clients:
            ticks = [await recv(ws) for _ in range(2)]
            assert all(isinstance(t, bytes) for t in ticks), "ticks not binary: %r" % ticks
            a, b = (int(t.decode().split()[1]) for t in ticks)
            assert b == a + 1, "ticks out of order: %r" % ticks
        await first.wait_line("echo: tick 1")

        second = await Example.start(server, "example")
        code = await second.exit_code()
        assert code == 1 and "closed: 1008 Backend already exists" in second.lines, \
            "second backend: exit %s, printed %r" % (code, second.lines)

        first.proc.send_signal(signal.SIGTERM)
        for ws in clients:
            await expect_closed("client of the example backend", ws, 1000,
                                "Backend disconnected")
        code = await first.exit_code()
        assert code == 0, "example backend exited with %s, printed %r" % (code, first.lines)
        assert server.wait_log("Unregistering backend for room example")
    finally:
        first.kill()
        if second:
            second.kill()


async def test_fragmented_messages_whole(server):
    backend = await join(server, "frag", True)
    client = await join(server, "frag", False)
    await backend.send(["ab", "cd", "\u00e9\u2603"])            # text in three frames
    await backend.send([b"\x00" * 1000, b"\xff" * 20000, b"z"])  # binary in three frames
    await client.send("clients' messages are dropped")
    await backend.send(b"after")
    for who, ws in (("backend", backend), ("client", client)):
        got = [await recv(ws) for _ in range(3)]
        assert got == ["abcd\u00e9\u2603".encode(), b"\x00" * 1000 + b"\xff" * 20000 + b"z",
                       b"after"], "%s received %r" % (who, [g[:20] for g in got])

    # 40000 bytes in four frames: refused once 32769 bytes are read; nothing relayed.
    await backend.send([b"q" * 10000] * 4)
    await expect_closed("backend of a 40000-byte message", backend, 1009,
                        "read limited at 32769 bytes")
    got = []
    try:
        while True:
            got.append(await recv(client))
    except websockets.ConnectionClosed:
        pass
    assert got == [], "client received %d messages of the oversized one" % len(got)
    await expect_closed("client", client, 1000, "Backend disconnected")


async def test_example_backend_token(server):
    secret_file = os.path.join(server.dir, "hs256.secret")
    with open(secret_file, "w") as f:
        f.write(SECRET + "\n")
    token = subprocess.run(
        ["/usr/bin/python3", os.path.join(EXAMPLES, "mint_token.py"), "--room", "signed",
         "--role", "backend", "--ttl", "600", "--secret-file", secret_file],
        check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout.strip()
    signed = await Example.start(server, "signed", token)
    unsigned = None
    try:
        await signed.wait_line("joined as backend: " + ACK)
        await signed.wait_line("echo: tick 1")
        unsigned = await Example.start(server, "unsigned")
        code = await unsigned.exit_code()
        assert code == 1 and "closed: 1008 Unauthorized" in unsigned.lines, \
            "backend without a token: exit %s, printed %r" % (code, unsigned.lines)
        assert server.wait_log("Unauthorized: missing token")
        assert token.rpartition(".")[2] not in "\n".join(server.lines), "the token in the log"
        signed.proc.send_signal(signal.SIGTERM)
        code = await signed.exit_code()
        assert code == 0, "signed backend exited with %s, printed %r" % (code, signed.lines)
    finally:
        signed.kill()
        if unsigned:
            unsigned.kill()


TESTS = [test_example_backend, test_fragmented_messages_whole]
AUTH_TESTS = [test_example_backend_token]


def main():
    if len(sys.argv) != 2:
        print("usage: %s <quelvant binary>" % sys.argv[0])
        return 2
    if websockets is None:
        print("SKIPPED: python3-websockets backend test needs Debian's python3-websockets")
        return 0
    plain = run_async_tests(sys.argv[1], TESTS, 30)
    signed = run_async_tests(sys.argv[1], AUTH_TESTS, 30,
                             auth={"algorithm": "HS256", "secret": SECRET})
    return plain or signed


if __name__ == "__main__":
    sys.exit(main())
