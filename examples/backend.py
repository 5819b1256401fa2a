#!/usr/bin/python3
"""A minimal room backend on python3-websockets: joins a room as its backend and
publishes "tick N" every second. Every member of the room, this backend included,
receives each tick as a binary message.

    /usr/bin/python3 examples/backend.py [ws://localhost:8080/] [room] [token]

A relay configured with "auth" wants a signed token in the handshake (examples/mint_token.py
makes one). It is the third argument, or else the environment variable ROOM_TOKEN, which keeps
it out of the process list.
"""
import asyncio
import json
import os
import signal
import sys

import websockets  # Debian: python3-websockets


async def publish_ticks(ws):
    n = 0
    try:
        while True:
            await asyncio.sleep(1)
            n += 1
            await ws.send("tick %d" % n)
    except websockets.ConnectionClosed:
        pass  # the reader reports why


async def read_room(ws):
    ticker = None
    try:
        async for data in ws:
            if isinstance(data, str):
                # The acknowledgement, {"status":"ok"}, is the relay's only text message.
                print("joined as backend: %s" % data, flush=True)
                ticker = asyncio.create_task(publish_ticks(ws))
            else:
                # Relayed messages are binary; our own ticks come back to us too.
                print("echo: %s" % data.decode("utf-8", "replace"), flush=True)
    except websockets.ConnectionClosed:
        pass  # a refusal: the close code and reason are printed below
    finally:
        if ticker:
            ticker.cancel()


async def main(url, room, token):
    async with websockets.connect(url) as ws:
        # The handshake message names the room and the role; it must come first. A relay that
        # wants a token and gets none, or a bad one, closes with 1008 "Unauthorized".
        hello = {"roomId": room, "isBackend": True}
        if token:
            hello["token"] = token
        await ws.send(json.dumps(hello))

        # Ctrl-C or a kill: leave politely; the relay then closes every client
        # of the room with 1000 "Backend disconnected".
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            asyncio.get_running_loop().add_signal_handler(sig, stop.set)

        reader = asyncio.create_task(read_room(ws))
        stopping = asyncio.create_task(stop.wait())
        await asyncio.wait([reader, stopping], return_when=asyncio.FIRST_COMPLETED)
        stopping.cancel()
        await ws.close(1000)  # does nothing when the relay has closed us already
        await reader
        # A second backend for the room is refused with 1008 "Backend already exists".
        print("closed: %s %s" % (ws.close_code, ws.close_reason), flush=True)
        return 0 if ws.close_code == 1000 else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "ws://localhost:8080/",
                              sys.argv[2] if len(sys.argv) > 2 else "chat-1",
                              sys.argv[3] if len(sys.argv) > 3 else os.environ.get("ROOM_TOKEN"))))
