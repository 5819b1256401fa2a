"""The relay binary under test, for the real-client tests: started in a fresh
temporary directory with its own config.json on a free loopback port, its standard
error kept line by line so that tests can wait for log lines (never a fixed sleep).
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
from wsraw import free_port  # noqa: E402  (shared with the soak's raw client)

START_TIMEOUT = 10


class RelayServer:
    def __init__(self, binary, auth=None):
        """auth: the config's "auth" section, when the relay is to ask for signed tokens."""
        self.dir = tempfile.mkdtemp(prefix="quelvant-rc-")
        self.port = free_port()
        config = {"port": self.port}
        if auth is not None:
            config["auth"] = auth
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=self.dir,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.wait_log("WebSocket relay server started on :%d" % self.port,
                             START_TIMEOUT):
            self.stop()
            raise RuntimeError("no start line; stderr: %r" % self.lines)
        # The start line comes just before listening: wait until a connect succeeds.
        self._wait_listening()

    def _pump(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.01)

    def wait_log(self, needle, timeout=8):
        with self.cond:
            return self.cond.wait_for(lambda: any(needle in l for l in self.lines), timeout)

    def url(self, path="/"):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_async_tests(binary, tests, timeout, auth=None):
    """Runs each coroutine test against one server (with `auth` as its config's "auth"
    section, if given), `timeout` seconds each; prints a line per test, the server's log
    when any failed, and the total. Exit status."""
    server = RelayServer(binary, auth)
    passed = failed = 0
    try:
        for test in tests:
            try:
                asyncio.run(asyncio.wait_for(test(server), timeout))
                passed += 1
                print("ok      %s" % test.__name__)
            except Exception as e:  # report every test, then the total
                failed += 1
                print("FAILED  %s: %s: %s" % (test.__name__, type(e).__name__, e))
        if not server.alive():
            failed += 1
            print("FAILED  server exited with status %s" % server.proc.returncode)
    finally:
        server.stop()
    if failed:
        print("server log:\n" + "\n".join(server.lines[-60:]))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0
