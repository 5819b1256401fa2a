#!/usr/bin/env node
// A minimal room backend on the `ws` module: joins a room as its backend and
// publishes "tick N" every second. Every member of the room, this backend
// included, receives each tick as a binary message.
//
//   NODE_PATH=/usr/share/nodejs node examples/backend.js [ws://localhost:8080/] [room] [token]
//
// A relay configured with "auth" wants a signed token in the handshake
// (examples/mint_token.py makes one). It is the third argument, or else the
// environment variable ROOM_TOKEN, which keeps it out of the process list.
"use strict";
const WebSocket = require("ws");  // Debian's node-ws lives in /usr/share/nodejs

const url = process.argv[2] || "ws://localhost:8080/";
const room = process.argv[3] || "chat-1";
const token = process.argv[4] || process.env.ROOM_TOKEN || "";

const ws = new WebSocket(url);
let timer = null;

ws.on("open", () => {
  // The handshake message: the room and the role. It is the first message. A
  // relay that wants a token and gets none, or a bad one, closes with 1008
  // "Unauthorized".
  const hello = { roomId: room, isBackend: true };
  if (token) hello.token = token;
  ws.send(JSON.stringify(hello));
});

ws.on("message", (data, isBinary) => {
  if (!isBinary) {
    // The acknowledgement, {"status":"ok"}, is the relay's only text message.
    console.log(`joined as backend: ${data}`);
    let n = 0;
    timer = setInterval(() => ws.send(`tick ${++n}`), 1000);
    return;
  }
  console.log(`echo: ${data}`);  // our own ticks come back to us
});

// A second backend for the room is refused with 1008 "Backend already exists".
ws.on("close", (code, reason) => {
  clearInterval(timer);
  console.log(`closed: ${code} ${reason}`);
  process.exitCode = code === 1000 ? 0 : 1;
});

ws.on("error", (err) => console.error(`error: ${err.message}`));

// Ctrl-C: leave politely; the relay then closes every client of the room
// with 1000 "Backend disconnected".
process.on("SIGINT", () => ws.close(1000));
process.on("SIGTERM", () => ws.close(1000));
