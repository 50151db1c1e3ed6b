#!/usr/bin/python3
"""A web page's side of the service protocol for the tests, on python3-websockets.

Reads one JSON command per line on stdin, writes one JSON event per line on stdout:
  {"op": "open", "id": "a", "url": "ws://127.0.0.1:12351/"}  -> {"ev": "open", "id": "a"}
                                                              or {"ev": "error", "id": "a", ...}
  {"op": "send", "id": "a", "text": "..."}                    -> {"ev": "sent", "id": "a"}
  {"op": "close", "id": "a"}                                  -> {"ev": "closed", "id": "a"}
Every message a connection receives: {"ev": "msg", "id": "a", "text": the whole text, "t": the
monotonic receive time in seconds}. End of stdin closes every connection and ends the program.
"""
import asyncio
import json
import sys
import time

import websockets


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Page:
    def __init__(self):
        self.conns = {}
        self.readers = {}

    async def read(self, cid, ws):
        try:
            async for msg in ws:
                text = msg if isinstance(msg, str) else msg.decode("latin-1")
                emit({"ev": "msg", "id": cid, "text": text, "t": time.monotonic()})
        except websockets.ConnectionClosed:
            pass
        emit({"ev": "closed", "id": cid})

    async def handle(self, cmd):
        op, cid = cmd["op"], cmd["id"]
        if op == "open":
            try:
                ws = await websockets.connect(cmd["url"], max_size=None, compression=None,
                                              ping_interval=None, open_timeout=10)
            except Exception as e:  # the test reads the reason
                emit({"ev": "error", "id": cid, "error": repr(e)})
                return
            self.conns[cid] = ws
            self.readers[cid] = asyncio.create_task(self.read(cid, ws))
            emit({"ev": "open", "id": cid})
        elif op == "send":
            await self.conns[cid].send(cmd["text"])
            emit({"ev": "sent", "id": cid})
        elif op == "close":
            await self.conns[cid].close()
            await self.readers.pop(cid)


async def main():
    page = Page()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        if line.strip():
            await page.handle(json.loads(line))
    for ws in page.conns.values():
        await ws.close()
    await asyncio.gather(*page.readers.values(), return_exceptions=True)


asyncio.run(main())
