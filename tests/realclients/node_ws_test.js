#!/usr/bin/env node
// The relay as Node's `ws` module (Debian's node-ws) sees it: a backend and
// clients on ws, relaying (text in, binary out, order, the largest and the empty
// message), pings, both refusals, and examples/backend.js run as a real backend.
//
//   NODE_PATH=/usr/share/nodejs node tests/realclients/node_ws_test.js <quelvant binary>
"use strict";
const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

let WebSocket;
try {
  try { WebSocket = require("ws"); } catch (e) { WebSocket = require("/usr/share/nodejs/ws"); }
} catch (e) {
  console.log("SKIPPED: Node ws test needs Debian's node-ws (/usr/share/nodejs/ws)");
  process.exit(0);
}

const ACK = '{"status":"ok"}';
const TIMEOUT = 8000;
const EXAMPLE = path.join(__dirname, "..", "..", "examples", "backend.js");

// ---- the server under test ------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on("error", reject);
  });
}

// Waits until some line of the stream's output so far contains needle.
function lineWaiter(stream) {
  const state = { text: "", waiters: [] };
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    state.text += chunk;
    state.waiters = state.waiters.filter((w) => !(state.text.includes(w.needle) && w.resolve()));
  });
  state.wait = (needle, ms = TIMEOUT) => new Promise((resolve, reject) => {
    if (state.text.includes(needle)) return resolve();
    const timer = setTimeout(() => reject(new Error(`no line with ${JSON.stringify(needle)}`)), ms);
    state.waiters.push({ needle, resolve: () => { clearTimeout(timer); resolve(); return true; } });
  });
  return state;
}

// `auth`: the config's "auth" section, for a relay that asks for signed tokens.
async function startServer(binary, auth) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quelvant-node-"));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(auth ? { port, auth } : { port }));
  const proc = spawn(binary, [], { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const log = lineWaiter(proc.stderr);
  await log.wait(`WebSocket relay server started on :${port}`);
  // The start line comes just before listening: wait until a connect succeeds.
  for (const t0 = Date.now(); ; ) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (ok) break;
    if (Date.now() - t0 > TIMEOUT) throw new Error("server does not listen");
    await new Promise((r) => setTimeout(r, 10));
  }
  return {
    url: `ws://127.0.0.1:${port}/node`, log, proc, dir,
    stop() { proc.kill("SIGKILL"); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// ---- a member -------------------------------------------------------------

// Opens a socket, sends the handshake message (and `first` right behind it, before
// any answer), and resolves at the acknowledgement or the close, whichever is first.
function join(server, room, backend, first) {
  return new Promise((resolve, reject) => {
    const m = { ws: new WebSocket(server.url), ack: null, msgs: [], close: null, textMsgs: 0 };
    m.closed = new Promise((r) => { m.onClosed = r; });
    m.ws.on("open", () => {
      m.ws.send(JSON.stringify(backend ? { roomId: room, isBackend: true } : { roomId: room }));
      if (first !== undefined) m.ws.send(first);
    });
    m.ws.on("message", (data, isBinary) => {
      if (!isBinary && m.ack === null) { m.ack = data.toString(); resolve(m); return; }
      if (!isBinary) m.textMsgs++;
      m.msgs.push(Buffer.from(data));
      if (m.want && m.msgs.length >= m.want.n) m.want.resolve();
    });
    m.ws.on("close", (code, reason) => {
      m.close = { code, reason: reason.toString() };
      m.onClosed(); resolve(m);
    });
    m.ws.on("error", (e) => { if (m.ack === null && m.close === null) reject(e); });
  });
}

function receive(m, n, ms = TIMEOUT) {
  if (m.msgs.length >= n) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(
      `received ${m.msgs.length} of ${n} messages`)), ms);
    m.want = { n, resolve: () => { clearTimeout(timer); resolve(); } };
  });
}

function within(promise, what, ms = TIMEOUT) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

function expectClose(label, m, code, reason) {
  const seen = m.close ? `${m.close.code} ${JSON.stringify(m.close.reason)}` : "still open";
  if (!m.close || m.close.code !== code || m.close.reason !== reason)
    throw new Error(`${label}: closed with ${seen}, expected ${code} ${JSON.stringify(reason)}`);
}

// ---- tests ----------------------------------------------------------------

async function testRelayAsBinaryInOrder(server) {
  const backend = await join(server, "relay", true);
  const clients = [await join(server, "relay", false), await join(server, "relay", false)];
  const sent = [Buffer.from("h\u00e9llo \u2603"), Buffer.from([...Array(256).keys()]),
                Buffer.alloc(32768, 0x61), Buffer.alloc(0)];
  for (let i = 0; i < 300; i++) sent.push(Buffer.from(`n${i}`));
  backend.ws.send(sent[0].toString());            // text: must come back as binary
  for (const b of sent.slice(1)) backend.ws.send(b);
  const members = [["backend", backend], ["client 1", clients[0]], ["client 2", clients[1]]];
  for (const [who, m] of members) {
    if (m.ack !== ACK) throw new Error(`${who}: acknowledgement ${m.ack}`);
    await receive(m, sent.length);
    if (m.textMsgs) throw new Error(`${who}: ${m.textMsgs} relayed messages came as text`);
    for (let i = 0; i < sent.length; i++)
      if (!m.msgs[i].equals(sent[i]))
        throw new Error(`${who}: message ${i} differs (${m.msgs[i].length} bytes)`);
  }
  for (const m of [backend, ...clients]) m.ws.close(1000);
  await within(Promise.all([backend, ...clients].map((m) => m.closed)), "the closes");
}

async function testPingAnswered(server) {
  const backend = await join(server, "ping", true);
  const payload = Buffer.alloc(125, 0x70);
  const pong = new Promise((resolve) => backend.ws.once("pong", resolve));
  backend.ws.ping(payload);
  const got = await within(pong, "the pong");
  if (!got.equals(payload)) throw new Error(`pong carries ${got.length} other bytes`);
  backend.ws.close(1000);
  await within(backend.closed, "the close");
}

async function testRefusals(server) {
  const nobody = await join(server, "nobody-here", false);
  const backend = await join(server, "taken", true);
  const client = await join(server, "taken", false);
  const second = await join(server, "taken", true, "from the refused backend");
  await within(Promise.all([nobody.closed, second.closed]), "the refusals");
  expectClose("client of a room without backend", nobody, 1008, "No backend");
  expectClose("second backend", second, 1008, "Backend already exists");
  // The room is undisturbed and the refused backend's message reached nobody.
  backend.ws.send("from the real backend");
  await receive(client, 1);
  await new Promise((r) => setTimeout(r, 100));
  const got = client.msgs.map(String);
  if (got.join("|") !== "from the real backend")
    throw new Error(`client received ${JSON.stringify(got)}`);
  backend.ws.close(1000);
  await within(client.closed, "the client's close");
  expectClose("client of a departing backend", client, 1000, "Backend disconnected");
}

async function testExampleBackend(server) {
  const proc = spawn(process.execPath, [EXAMPLE, server.url, "example"],
                     { stdio: ["ignore", "pipe", "pipe"],
                       env: { ...process.env, NODE_PATH: "/usr/share/nodejs" } });
  const out = lineWaiter(proc.stdout);
  const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  try {
    await out.wait(`joined as backend: ${ACK}`);
    const client = await join(server, "example", false);
    await receive(client, 2, 4000);  // ticks come once a second
    const ticks = client.msgs.map(String);
    if (!/^tick \d+$/.test(ticks[0]) ||
        Number(ticks[1].split(" ")[1]) !== Number(ticks[0].split(" ")[1]) + 1)
      throw new Error(`client received ${JSON.stringify(ticks)}`);
    await out.wait(`echo: ${ticks[0]}`);  // the backend hears its own ticks
    proc.kill("SIGTERM");                 // the example leaves politely
    const code = await within(exited, "the example backend's exit");
    await within(client.closed, "the client's close");
    expectClose("client of the example backend", client, 1000, "Backend disconnected");
    if (code !== 0) throw new Error(`example backend exited with ${code}:\n${out.text}`);
  } finally {
    proc.kill("SIGKILL");
  }
}

const SECRET = "a shared HS256 secret for the node ws test!!";

// examples/backend.js against a relay that asks for tokens: one minted by
// examples/mint_token.py in ROOM_TOKEN admits it; without one it is refused.
async function testExampleBackendToken(server) {
  const secretFile = path.join(server.dir, "hs256.secret");
  fs.writeFileSync(secretFile, SECRET + "\n");
  const mint = spawnSync("/usr/bin/python3",
                         [path.join(path.dirname(EXAMPLE), "mint_token.py"), "--room", "signed",
                          "--role", "backend", "--ttl", "600", "--secret-file", secretFile],
                         { encoding: "utf8", timeout: TIMEOUT });
  if (mint.status !== 0) throw new Error(`mint_token.py: ${mint.stderr}`);
  const token = mint.stdout.trim();
  const run = (room, env) => {
    const proc = spawn(process.execPath, [EXAMPLE, server.url, room],
                       { stdio: ["ignore", "pipe", "pipe"],
                         env: { ...process.env, NODE_PATH: "/usr/share/nodejs", ...env } });
    const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
    return { proc, out: lineWaiter(proc.stdout), exited };
  };
  const signed = run("signed", { ROOM_TOKEN: token });
  const unsigned = run("unsigned", { ROOM_TOKEN: "" });  // none inherited either
  try {
    await signed.out.wait(`joined as backend: ${ACK}`);
    await unsigned.out.wait("closed: 1008 Unauthorized");
    const code = await within(unsigned.exited, "the refused example's exit");
    if (code !== 1) throw new Error(`refused example exited with ${code}`);
    await server.log.wait("Unauthorized: missing token");
    if (server.log.text.includes(token.split(".")[2])) throw new Error("the token in the log");
    signed.proc.kill("SIGTERM");
    const signedCode = await within(signed.exited, "the signed example's exit");
    if (signedCode !== 0) throw new Error(`signed example exited with ${signedCode}`);
  } finally {
    signed.proc.kill("SIGKILL");
    unsigned.proc.kill("SIGKILL");
  }
}

async function main() {
  if (process.argv.length !== 3) {
    console.log(`usage: ${process.argv[1]} <quelvant binary>`);
    return 2;
  }
  const server = await startServer(process.argv[2]);
  let passed = 0, failed = 0;
  try {
    for (const test of [testRelayAsBinaryInOrder, testPingAnswered, testRefusals,
                        testExampleBackend]) {
      try {
        await within(test(server), test.name, 20000);
        passed++;
        console.log(`ok      ${test.name}`);
      } catch (e) {
        failed++;
        console.log(`FAILED  ${test.name}: ${e.message}`);
      }
    }
    if (server.proc.exitCode !== null) {
      failed++;
      console.log(`FAILED  server exited with status ${server.proc.exitCode}`);
    }
  } finally {
    server.stop();
  }
  if (failed) console.log("server log:\n" + server.log.text.split("\n").slice(-60).join("\n"));

  const signedServer = await startServer(process.argv[2], { algorithm: "HS256", secret: SECRET });
  try {
    await within(testExampleBackendToken(signedServer), "testExampleBackendToken", 20000);
    passed++;
    console.log("ok      testExampleBackendToken");
  } catch (e) {
    failed++;
    console.log(`FAILED  testExampleBackendToken: ${e.message}`);
    console.log("server log:\n" + signedServer.log.text.split("\n").slice(-60).join("\n"));
  } finally {
    signedServer.stop();
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  console.log(`FAILED  ${e.stack}`);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
