#!/usr/bin/python3
"""The relay as a real browser sees it: headless Chromium, driven by Selenium,
talks to the relay with its own WebSocket API from pages served by a small HTTP
server on another loopback port (so every socket is cross-origin, as in use).

Checks relaying (text in, binary out; ArrayBuffer and Blob delivery; order), the
message size limit, both refusals and a departing backend as CloseEvent reports
them, and examples/index.html driven as a person would (type, click, read), also
against a relay that asks for signed tokens.

    /usr/bin/python3 tests/realclients/browser_test.py <quelvant binary>
"""
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_server import RelayServer  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
ACK = '{"status":"ok"}'

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

# Members the scripts below share: qv.join() opens a socket, sends the handshake
# message and resolves at the acknowledgement or at the close, whichever comes first.
HELPERS = r"""
window.qv = {
  url: arguments[0],
  // first: a message sent right behind the handshake message, before any answer.
  join(room, backend, binaryType, first) {
    return new Promise((resolve) => {
      const m = { ws: new WebSocket(qv.url), ack: null, msgs: [], close: null };
      m.ws.binaryType = binaryType || "arraybuffer";
      m.ws.onopen = () => {
        m.ws.send(JSON.stringify(backend ? { roomId: room, isBackend: true } : { roomId: room }));
        if (first !== undefined) m.ws.send(first);
      };
      m.ws.onmessage = (e) => {
        if (typeof e.data === "string" && m.ack === null) { m.ack = e.data; resolve(m); }
        else m.msgs.push(e.data);
      };
      m.ws.onclose = (e) => {
        m.close = { code: e.code, reason: e.reason, clean: e.wasClean };
        resolve(m);
      };
    });
  },
  // Resolves when pred() holds, or after ms with whatever there is.
  until(pred, ms) {
    return new Promise((resolve) => {
      const t0 = performance.now();
      const poll = () => (pred() || performance.now() - t0 > ms) ? resolve() : setTimeout(poll, 5);
      poll();
    });
  },
  // A received message as [kind, bytes as hex]: kind is the constructor name.
  async describe(d) {
    const kind = Object.prototype.toString.call(d).slice(8, -1);
    const buf = d instanceof Blob ? await d.arrayBuffer() : d;
    if (typeof buf === "string") return [kind, buf];
    return [kind, Array.from(new Uint8Array(buf), (x) => x.toString(16).padStart(2, "0")).join("")];
  },
};
"""


def run_async(driver, body, *args):
    """Runs an async JS function body in the page; its return value comes back."""
    script = ("const done = arguments[arguments.length - 1];"
              "(async (...args) => {" + body + "})(...arguments)"
              ".then(done, (e) => done({ error: String(e) }));")
    result = driver.execute_async_script(script, *args)
    if isinstance(result, dict) and "error" in result:
        raise AssertionError("script failed: %s" % result["error"])
    return result


def expect_closes(cases):
    """cases: label -> (CloseEvent as seen, code, reason). All are compared, then reported."""
    wrong = ["%s: CloseEvent %r, expected %d %r (clean)" % (label, seen, code, reason)
             for label, (seen, code, reason) in cases.items()
             if seen != {"code": code, "reason": reason, "clean": True}]
    assert not wrong, "; ".join(wrong)


def test_relay_binary_and_order(driver, server):
    r = run_async(driver, r"""
        const b = await qv.join("relay", true);
        const c1 = await qv.join("relay", false, "arraybuffer");
        const c2 = await qv.join("relay", false, "blob");
        const all = [b, c1, c2];
        b.ws.send(new Uint8Array(256).map((_, i) => i).buffer);   // every byte value
        b.ws.send("h\u00e9llo \u2603");                            // text goes out as binary
        b.ws.send(new Uint8Array(32768).fill(0x5a));               // the largest message
        for (let i = 0; i < 200; i++) b.ws.send("n" + i);
        await qv.until(() => all.every((m) => m.msgs.length >= 203), 8000);
        await new Promise((r) => setTimeout(r, 200));              // room for extra copies
        const out = [];
        for (const m of all) {
          out.push({ ack: m.ack, close: m.close, n: m.msgs.length,
                     msgs: await Promise.all(m.msgs.map(qv.describe)) });
          m.ws.close(1000);
        }
        return out;
    """)
    expected = ([bytes(range(256)).hex(), "h\u00e9llo \u2603".encode().hex(), "5a" * 32768]
                + [("n%d" % i).encode().hex() for i in range(200)])
    for who, m, kind in zip(["backend", "arraybuffer client", "blob client"], r,
                            ["ArrayBuffer", "ArrayBuffer", "Blob"]):
        assert m["ack"] == ACK, "%s: acknowledgement %r" % (who, m["ack"])
        assert m["close"] is None, "%s closed: %r" % (who, m["close"])
        kinds = {k for k, _ in m["msgs"]}
        assert kinds == {kind}, "%s: received kinds %r, expected only %s" % (who, kinds, kind)
        got = [h for _, h in m["msgs"]]
        assert len(got) == len(expected), "%s: %d messages, expected %d" % (
            who, len(got), len(expected))
        for i, (g, e) in enumerate(zip(got, expected)):
            assert g == e, "%s: message %d differs (%d hex chars, expected %d)" % (
                who, i, len(g), len(e))


def test_refusals_and_departure(driver, server):
    r = run_async(driver, r"""
        const nobody = await qv.join("empty-room", false);
        const b = await qv.join("depart", true);
        // The refused backend is cut off: what it sends reaches nobody.
        const second = await qv.join("depart", true, "", "from the refused backend");
        const clients = [await qv.join("depart", false), await qv.join("depart", false)];
        await qv.until(() => nobody.close && second.close, 5000);
        b.ws.send("from the real backend");
        await qv.until(() => clients.every((c) => c.msgs.length >= 1), 5000);
        b.ws.close(1000);
        await qv.until(() => clients.every((c) => c.close) && b.close, 5000);
        const text = (m) => m.msgs.map((d) => new TextDecoder().decode(d));
        return { nobody: nobody.close, nobodyAck: nobody.ack, second: second.close,
                 clients: clients.map((c) => ({ close: c.close, msgs: text(c) })),
                 backend: b.close };
    """)
    expect_closes({
        "client of a room without backend": (r["nobody"], 1008, "No backend"),
        "second backend": (r["second"], 1008, "Backend already exists"),
        "client 1 of a departing backend": (r["clients"][0]["close"], 1000,
                                            "Backend disconnected"),
        "client 2 of a departing backend": (r["clients"][1]["close"], 1000,
                                            "Backend disconnected"),
    })
    for c in r["clients"]:
        assert c["msgs"] == ["from the real backend"], "client received %r" % c["msgs"]
    assert r["backend"]["code"] == 1000, "departing backend: %r" % r["backend"]
    assert server.wait_log("Unregistering backend for room depart")


def test_message_too_big(driver, server):
    r = run_async(driver, r"""
        const b = await qv.join("big", true);
        const c = await qv.join("big", false);
        b.ws.send(new Uint8Array(32769));
        await qv.until(() => b.close && c.close, 5000);
        return { backend: b.close, client: c.close, relayed: c.msgs.length };
    """)
    assert r["relayed"] == 0, "%d messages relayed from an oversized send" % r["relayed"]
    expect_closes({
        "backend that sent 32769 bytes": (r["backend"], 1009, "read limited at 32769 bytes"),
        "its client": (r["client"], 1000, "Backend disconnected"),
    })


def wait_text(driver, element_id, expected, timeout=8):
    """Waits until the element shows the text; on a time-out says what it shows."""
    try:
        WebDriverWait(driver, timeout).until(
            lambda d: d.find_element(By.ID, element_id).text == expected)
    except TimeoutException:
        raise AssertionError("#%s shows %r, expected %r" % (
            element_id, driver.find_element(By.ID, element_id).text, expected)) from None


def test_example_page(driver, server, page_base):
    """examples/index.html as a person uses it: a backend tab that publishes, a client tab."""
    query = "server=%s" % server.url()
    driver.get("%s/index.html?room=page&backend=1&%s" % (page_base, query))
    backend_tab = driver.current_window_handle
    wait = WebDriverWait(driver, 8)
    wait_text(driver, "ack", ACK)
    assert driver.find_element(By.ID, "publish").is_displayed(), "no publish box for a backend"

    driver.switch_to.new_window("tab")
    client_tab = driver.current_window_handle
    driver.get("%s/index.html?room=page&%s" % (page_base, query))
    wait_text(driver, "ack", ACK)
    assert not driver.find_element(By.ID, "publish").is_displayed(), "publish box for a client"

    driver.switch_to.window(backend_tab)
    box = driver.find_element(By.ID, "text")
    box.send_keys("gr\u00fc\u00df dich")
    driver.find_element(By.ID, "send").click()
    for tab in (backend_tab, client_tab):
        driver.switch_to.window(tab)
        wait.until(lambda d: [e.text for e in d.find_elements(By.CLASS_NAME, "message")]
                   == ["gr\u00fc\u00df dich"])
        assert driver.find_element(By.CLASS_NAME, "message").get_attribute("data-bytes") == \
            str(len("gr\u00fc\u00df dich".encode()))

    # A second backend tab for the room: refused.
    driver.switch_to.new_window("tab")
    driver.get("%s/index.html?room=page&backend=1&%s" % (page_base, query))
    wait_text(driver, "close", "1008 Backend already exists")
    driver.close()

    # Closing the backend's tab ends the room for its client.
    driver.switch_to.window(backend_tab)
    driver.close()
    driver.switch_to.window(client_tab)
    wait_text(driver, "close", "1000 Backend disconnected")
    assert driver.find_element(By.ID, "state").text == "closed"

    driver.get("%s/index.html?room=page&%s" % (page_base, query))
    wait_text(driver, "close", "1008 No backend")


def mint(secret_file, room, role):
    """A token from examples/mint_token.py, as a person following the README makes one."""
    return subprocess.run(
        ["/usr/bin/python3", os.path.join(EXAMPLES, "mint_token.py"), "--room", room,
         "--role", role, "--ttl", "600", "--secret-file", secret_file],
        check=True, capture_output=True, text=True, timeout=30).stdout.strip()


def test_example_page_token(driver, binary, page_base):
    """examples/index.html against a relay that asks every member for a token: a token in the
    page's fragment, none (refused), then one typed into the field and joined again."""
    secret = "a shared HS256 secret for the browser test!!"
    server = RelayServer(binary, auth={"algorithm": "HS256", "secret": secret, "clients": True})
    try:
        secret_file = os.path.join(server.dir, "hs256.secret")
        with open(secret_file, "w") as f:
            f.write(secret + "\n")
        backend_token = mint(secret_file, "signed", "backend")
        client_token = mint(secret_file, "signed", "client")
        query = "server=%s" % server.url()
        driver.get("%s/index.html?room=signed&backend=1&%s#token=%s"
                   % (page_base, query, backend_token))
        wait_text(driver, "ack", ACK)

        driver.switch_to.new_window("tab")
        driver.get("%s/index.html?room=signed&%s" % (page_base, query))
        wait_text(driver, "close", "1008 Unauthorized")
        driver.find_element(By.ID, "token").send_keys(client_token)
        driver.find_element(By.ID, "rejoin").click()
        wait_text(driver, "ack", ACK)
        wait_text(driver, "close", "(open)")
        driver.close()
        driver.switch_to.window(driver.window_handles[0])

        assert server.wait_log("Unauthorized: missing token"), server.lines
        assert server.wait_log("Registering client for room signed"), server.lines
        log = "\n".join(server.lines)
        for token in (backend_token, client_token):
            assert token.rpartition(".")[2] not in log, "a token in the log"
        if not server.alive():
            raise AssertionError("the relay exited with status %s" % server.proc.returncode)
    finally:
        server.stop()


class PageHandler(http.server.SimpleHTTPRequestHandler):
    """Serves examples/, plus /blank.html: an empty page to run scripts in."""

    def do_GET(self):
        if self.path != "/blank.html":
            return super().do_GET()
        body = b"<!doctype html><title>blank</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_page_server():
    handler = functools.partial(PageHandler, directory=os.path.abspath(EXAMPLES))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_script_timeout(30)
    driver.set_page_load_timeout(15)
    return driver


def main():
    if len(sys.argv) != 2:
        print("usage: %s <quelvant binary>" % sys.argv[0])
        return 2
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if webdriver is None or missing:
        print("SKIPPED: browser test needs python3-selenium, chromium and chromium-driver "
              "(missing: %s)" % (", ".join(missing) or "python3-selenium"))
        return 0

    server = RelayServer(sys.argv[1])
    httpd = start_page_server()
    page_base = "http://127.0.0.1:%d" % httpd.server_address[1]
    profile = tempfile.mkdtemp(prefix="quelvant-chromium-")
    driver = None
    passed = failed = 0
    try:
        driver = start_browser(profile)
        api_tests = [test_relay_binary_and_order, test_refusals_and_departure,
                     test_message_too_big]
        for test in api_tests + [test_example_page, test_example_page_token]:
            try:
                if test is test_example_page:
                    test(driver, server, page_base)
                elif test is test_example_page_token:
                    test(driver, sys.argv[1], page_base)
                else:
                    # A blank page of the page server: sockets from it are cross-origin.
                    driver.get(page_base + "/blank.html")
                    driver.execute_script(HELPERS, server.url("/browser"))
                    test(driver, server)
                passed += 1
                print("ok      %s" % test.__name__)
            except Exception as e:  # report every test, then the total
                failed += 1
                print("FAILED  %s: %s: %s" % (test.__name__, type(e).__name__, e))
            # What Chromium itself said about its sockets (why it failed one, say).
            for entry in driver.get_log("browser"):
                if "WebSocket" in entry["message"]:
                    print("        console: %s" % entry["message"])
        if not server.alive():
            failed += 1
            print("FAILED  server exited with status %s" % server.proc.returncode)
    finally:
        if driver is not None:
            driver.quit()
        httpd.shutdown()
        server.stop()
        shutil.rmtree(profile, ignore_errors=True)
    if failed:
        print("server log:\n" + "\n".join(server.lines[-60:]))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
