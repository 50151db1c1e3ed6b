#!/usr/bin/python3
"""WebSocket client agent for the service tests, built on python3-websockets (not libwebsockets).

Reads one JSON command per line on stdin and writes one JSON event per line on stdout:
  {"op": "open", "id": "a", "url": "ws://...", "subprotocols": [...], "origin": "..."}
        -> {"ev": "open", "id": "a", "subprotocol": null | "name"} or {"ev": "error", ...}
  {"op": "send", "id": "a", "text": "..."}                        -> {"ev": "sent", "id": "a"}
  {"op": "send_pattern", "id": "a", "size": N}                    -> {"ev": "sent", "id": "a"}
        (a text of N characters, character i being chr(ord('a') + i % 26))
  {"op": "send_fragments", "id": "a", "parts": ["ab", "cd"]}      -> {"ev": "sent", "id": "a"}
  {"op": "send_binary", "id": "a", "hex": "00ff"}                 -> {"ev": "sent", "id": "a"}
  {"op": "close", "id": "a"}                                      -> {"ev": "closed", "id": "a", ...}
Every message received: {"ev": "msg", "id": "a", "len": N, "text": first 256 characters,
  "tail": last 256 characters, "pattern": true when the text is the send_pattern text of its length}.
A connection closed by the server: {"ev": "closed", "id": "a", "code": ..., "reason": "..."}.
"""
import asyncio
import json
import sys

import websockets


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def pattern(size):
    unit = "abcdefghijklmnopqrstuvwxyz"
    return (unit * (size // 26 + 1))[:size]


class Agent:
    def __init__(self):
        self.conns = {}
        self.readers = {}

    async def reader(self, cid, ws):
        try:
            async for msg in ws:
                text = msg if isinstance(msg, str) else msg.decode("latin-1")
                emit({"ev": "msg", "id": cid, "len": len(text), "text": text[:256],
                      "tail": text[-256:], "pattern": len(text) > 256 and text == pattern(len(text))})
        except websockets.ConnectionClosed:
            pass
        emit({"ev": "closed", "id": cid, "code": ws.close_code, "reason": ws.close_reason})

    async def handle(self, cmd):
        op, cid = cmd["op"], cmd.get("id")
        if op == "open":
            try:
                # origin= (not a header argument): the one spelling websockets 10 (Debian 12) and
                # 14+ (Debian 13, where extra_headers= is gone) both take.
                ws = await websockets.connect(cmd["url"], subprotocols=cmd.get("subprotocols"),
                                              max_size=None, compression=None, ping_interval=None,
                                              origin=cmd.get("origin") or None, open_timeout=10)
            except Exception as e:  # the test reads the reason
                emit({"ev": "error", "id": cid, "error": repr(e)})
                return
            self.conns[cid] = ws
            emit({"ev": "open", "id": cid, "subprotocol": ws.subprotocol})
            self.readers[cid] = asyncio.create_task(self.reader(cid, ws))
            return
        ws = self.conns[cid]
        if op == "send":
            await ws.send(cmd["text"])
        elif op == "send_pattern":
            await ws.send(pattern(cmd["size"]))
        elif op == "send_fragments":
            await ws.send(iter(cmd["parts"]))
        elif op == "send_binary":
            await ws.send(bytes.fromhex(cmd["hex"]))
        elif op == "close":
            await ws.close()
            await self.readers[cid]
            return
        emit({"ev": "sent", "id": cid})


async def main():
    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    agent = Agent()
    while True:
        line = await stdin.readline()
        if not line:
            break
        try:
            await agent.handle(json.loads(line))
        except Exception as e:
            emit({"ev": "error", "id": None, "error": repr(e)})
    for ws in agent.conns.values():
        await ws.close()


if __name__ == "__main__":
    asyncio.run(main())
