#!/usr/bin/python3
"""The relay as an independent WebSocket client library sees it (python3-websockets).

Starts the server binary (argv[1]) in a temporary directory on a free port, then
checks relaying, both refusals and the close sent when a backend leaves.
"""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

ACK = '{"status":"ok"}'
TIMEOUT = 8


class Server:
    """The binary in a fresh directory with its own config.json; stderr kept."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="quelvant-py-")
        self.port = free_port()
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"port": self.port}, f)
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.wait_log("WebSocket relay server started on :%d" % self.port):
            raise RuntimeError("no start line: %r" % self.lines)
        # The start line comes just before listening.
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def _pump(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, needle, timeout=TIMEOUT):
        with self.cond:
            return self.cond.wait_for(lambda: any(needle in l for l in self.lines), timeout)

    def url(self, path="/"):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    server = Server(sys.argv[1])
    passed = failed = 0
    try:
        for test in TESTS:
            try:
                asyncio.run(asyncio.wait_for(test(server), 25))
                passed += 1
                print("ok      %s" % test.__name__)
            except Exception as e:  # report every test, then the total
                failed += 1
                print("FAILED  %s: %s: %s" % (test.__name__, type(e).__name__, e))
    finally:
        server.stop()
    if failed:
        print("server log:\n" + "\n".join(server.lines))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
