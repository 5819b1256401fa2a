"""Tools of the soak and descriptor tests: the relay binary as a child process
(optionally under a low descriptor limit, its log in a file, its descriptors and
resident memory read from /proc), and a raw asyncio WebSocket client that can stop
anywhere: mid-request, mid-frame, mid-close, or by a reset.
"""
import asyncio
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

ACK = b'{"status":"ok"}'
OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10


class Relay:
    """The relay in a fresh directory with its own config.json on a free loopback port."""

    def __init__(self, binary, nofile=None, sections=None):
        """sections: more of config.json beside the port, e.g. {"limits": {...}}."""
        self.dir = tempfile.mkdtemp(prefix="quelvant-soak-")
        self.port = free_port()
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(dict({"port": self.port}, **(sections or {})), f)
        self.log_path = os.path.join(self.dir, "stderr.log")
        argv = [os.path.abspath(binary)]
        if nofile is not None:
            # Soft and hard limit both: the server cannot raise it back.
            argv = ["prlimit", "--nofile=%d:%d" % (nofile, nofile), "--"] + argv
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=subprocess.DEVNULL,
                                         stderr=log, stdin=subprocess.DEVNULL)
        if not self.wait_log("WebSocket relay server started on :%d" % self.port, 10):
            self.stop()
            raise RuntimeError("no start line; log: %r" % self.log_lines())
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or not self.alive():
                    raise
                time.sleep(0.01)

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_log(self, needle, timeout=8.0, pattern=False):
        """Polls the log file until a line contains needle (a regex if pattern)."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log_lines():
                if (re.search(needle, line) if pattern else needle in line):
                    return line
            if time.monotonic() > deadline or not self.alive():
                return None
            time.sleep(0.01)

    def alive(self):
        return self.proc.poll() is None

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def wait_fds(self, target, timeout):
        """Waits until the server holds `target` descriptors; returns the last count."""
        deadline = time.monotonic() + timeout
        while True:
            n = self.fd_count()
            if n == target or time.monotonic() > deadline:
                return n
            time.sleep(0.05)

    def settled_fd_count(self):
        """The descriptor count once it has stayed the same for half a second."""
        last, same_since = self.fd_count(), time.monotonic()
        while time.monotonic() - same_since < 0.5:
            time.sleep(0.05)
            n = self.fd_count()
            if n != last:
                last, same_since = n, time.monotonic()
        return last

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    """A loopback port below the kernel's ephemeral range, picked at random: a port
    bind(0) hands out may go to the next outgoing connection before the server binds it."""
    import random

    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(200 if low > 12000 else 0):
        port = random.randint(10000, low - 1)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mask_payload(payload, key):
    n = len(payload)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def client_frame(op, payload, fin=True):
    """A masked frame, as a client must send it (RFC 6455 5.3)."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | op])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    key = os.urandom(4)
    return head + key + mask_payload(payload, key)


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


def upgrade_request(port, path="/soak"):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (path, port, key)).encode()


class Closed(Exception):
    """The server ended the TCP stream (EOF or reset)."""


class RawConn:
    """One TCP connection to the relay, spoken to frame by frame."""

    def __init__(self, reader, writer, sock):
        self.reader, self.writer, self.sock = reader, writer, sock

    @classmethod
    async def connect(cls, port, rcvbuf=None, limit=1 << 20):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            # Before connect, so that the window the server sees stays small.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
            # limit: how much the client buffers before it stops reading the socket.
            reader, writer = await asyncio.open_connection(sock=sock, limit=limit)
        except BaseException:
            sock.close()
            raise
        return cls(reader, writer, sock)

    @classmethod
    async def open(cls, port, rcvbuf=None, limit=1 << 20, timeout=10):
        """Connects and completes the upgrade; raises on anything but 101."""
        c = await cls.connect(port, rcvbuf, limit)
        try:
            c.writer.write(upgrade_request(port))
            head = await asyncio.wait_for(c.reader.readuntil(b"\r\n\r\n"), timeout)
            if not head.startswith(b"HTTP/1.1 101 "):
                raise RuntimeError("upgrade answered %r" % head[:40])
        except BaseException:
            c.abort()
            raise
        return c

    def send(self, op, payload, fin=True):
        self.writer.write(client_frame(op, payload, fin))

    def send_raw(self, data):
        self.writer.write(data)

    def handshake(self, room, backend):
        msg = {"roomId": room, "isBackend": True} if backend else {"roomId": room}
        self.send(OP_TEXT, json.dumps(msg).encode())

    async def frame(self):
        """The next frame from the server as (opcode, payload); raises Closed at the end."""
        try:
            b0, b1 = await self.reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
            if b1 & 0x80:
                raise RuntimeError("masked frame from the server")
            if not b0 & 0x80:
                raise RuntimeError("fragmented frame from the server")
            return b0 & 0x0F, (await self.reader.readexactly(n) if n else b"")
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            raise Closed(str(e)) from None

    async def drain(self):
        try:
            await self.writer.drain()
        except ConnectionError as e:
            raise Closed(str(e)) from None

    def close(self):
        """Ends the TCP stream with a FIN and no close frame."""
        self.writer.close()

    def abort(self):
        """Ends the TCP stream with a reset: SO_LINGER 0, then close."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.writer.transport.abort()


def parse_close(payload):
    if len(payload) < 2:
        return (None, b"")
    return (struct.unpack("!H", payload[:2])[0], payload[2:])
