#!/usr/bin/python3
"""The relay as an independent WebSocket client library sees it (python3-websockets).

Starts the server binary (argv[1]) in a temporary directory on a free port, then
checks relaying, both refusals and the close sent when a backend leaves.
"""
import asyncio
import json
import os
import sys

import websockets

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
# The server fixture is shared with the real-client tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "realclients"))
from relay_server import run_async_tests  # noqa: E402

ACK = '{"status":"ok"}'
TIMEOUT = 8


async def join(server, room, backend, expect_ack=True):
    ws = await websockets.connect(server.url("/room/" + room), open_timeout=TIMEOUT,
                                  close_timeout=TIMEOUT)
    await ws.send(json.dumps({"roomId": room, "isBackend": backend}))
    if expect_ack:
        ack = await asyncio.wait_for(ws.recv(), TIMEOUT)
        assert ack == ACK, "acknowledgement %r" % (ack,)
    return ws


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), TIMEOUT)


async def expect_closed(ws, code, reason):
    await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
    assert (ws.close_code, ws.close_reason) == (code, reason), \
        "closed with %r %r" % (ws.close_code, ws.close_reason)


async def test_text_relayed_as_bytes(server):
    backend = await join(server, "text", True)
    clients = [await join(server, "text", False) for _ in range(2)]
    await backend.send("hello, room \u00e9")
    for ws in [backend] + clients:
        got = await recv(ws)
        assert got == "hello, room \u00e9".encode(), "got %r" % (got,)
    for ws in [backend] + clients:
        await ws.close()


async def test_binary_relayed_in_order(server):
    backend = await join(server, "binary", True)
    clients = [await join(server, "binary", False) for _ in range(2)]
    payloads = [bytes([i]) * (i * 100) for i in range(1, 50)] + [os.urandom(32768)]
    for p in payloads:
        await backend.send(p)
    for ws in [backend] + clients:
        for p in payloads:
            got = await recv(ws)
            assert got == p, "payload of %d bytes differs" % len(p)
    for ws in [backend] + clients:
        await ws.close()


async def test_client_without_backend_refused(server):
    ws = await join(server, "nobody", False, expect_ack=False)
    await expect_closed(ws, 1008, "No backend")


async def test_second_backend_refused(server):
    first = await join(server, "taken", True)
    second = await join(server, "taken", True, expect_ack=False)
    await expect_closed(second, 1008, "Backend already exists")
    await first.send(b"still mine")
    assert await recv(first) == b"still mine"
    await first.close()


async def test_backend_leaving_closes_clients(server):
    backend = await join(server, "leaving", True)
    clients = [await join(server, "leaving", False) for _ in range(2)]
    await backend.close()
    for ws in clients:
        await expect_closed(ws, 1000, "Backend disconnected")
    assert server.wait_log("Unregistering backend for room leaving")


TESTS = [test_text_relayed_as_bytes, test_binary_relayed_in_order,
         test_client_without_backend_refused, test_second_backend_refused,
         test_backend_leaving_closes_clients]


def main():
    if len(sys.argv) != 2:
        print("usage: %s <server binary>" % sys.argv[0])
        return 2
    return run_async_tests(sys.argv[1], TESTS, 25)


if __name__ == "__main__":
    sys.exit(main())
