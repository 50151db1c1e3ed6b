#!/usr/bin/python3
"""A web page's side of the service protocol for the tests, on python3-websockets.

Reads one JSON command per line on stdin, writes one JSON event per line on stdout:
  {"op": "open", "id": "a", "url": "ws://127.0.0.1:12351/", "origin": "https://..." (optional)}
                                                              -> {"ev": "open", "id": "a"}
                                                              or {"ev": "error", "id": "a", ...}
  {"op": "raw_upgrade", "id": "a", "port": 12351, "host": "...", "origin": "..." (optional)}
        -> {"ev": "upgrade", "id": "a", "status": N, "after": hex of every byte after the response
           head until the server closed or 0.3 s passed} (a WebSocket handshake on a raw socket)
  {"op": "send", "id": "a", "text": "..."}                    -> {"ev": "sent", "id": "a"}
  {"op": "close", "id": "a"}                                  -> {"ev": "closed", "id": "a", ...}
A connection that closes: {"ev": "closed", "id": "a", "code": N, "reason": "..."}.
  {"op": "fuzz", "id": "a", "count": N, "seed": S}            -> {"ev": "sent", "id": "a"}
        (N random or malformed frames: bytes, text, mutated requests, deep nesting, huge
        numbers, wrong types; none of them asks the pad for capture or an evaluation)
Every message a connection receives: {"ev": "msg", "id": "a", "text": the whole text, "t": the
monotonic receive time in seconds}. End of stdin closes every connection and ends the program.
"""
import asyncio
import json
import random
import sys
import time

import websockets


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


FUZZ_SEEDS = [
    '{"func":"GetDeviceStatus"}',
    '{"func":"GetDeviceInfo"}',
    '{"func":"Nothing","flag":1,"timeout":"10"}',
    '{"func":"SetCmdToDevice","point_type":0}',
    '{"func":"SetEvaluateCmd","flag":true,"timeout":[1],"num":{"a":null}}',
]


def fuzz_frame(rnd):
    kind = rnd.randrange(7)
    if kind == 0:
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(80)))
    if kind == 1:
        return "".join(chr(rnd.randrange(32, 127)) for _ in range(rnd.randrange(80)))
    if kind == 2:
        frame = list(rnd.choice(FUZZ_SEEDS))
        for _ in range(rnd.randrange(1, 5)):
            at = rnd.randrange(len(frame))
            op = rnd.randrange(3)
            if op == 0:
                frame[at] = rnd.choice('{}[]":,0123456789-+.eEtruefalsnl\\u\x01\xe9')
            elif op == 1 and len(frame) > 1:
                del frame[at]
            else:
                frame.insert(at, chr(rnd.randrange(1, 256)))
        text = "".join(frame)
        if "SetCmdToDevice" in text and '"flag"' in text or "SetEvaluateCmd" in text and "true" not in text:
            return "{}"  # never start capture or an evaluation on the pad
        return text
    if kind == 3:
        depth = rnd.randrange(1, 2000)
        return '{"func":"GetDeviceStatus","x":' + "[" * depth + "]" * depth + "}"
    if kind == 4:
        return '{"func":"SetEvaluateCmd","flag":%s,"timeout":5,"num":5}' % rnd.choice(
            ["1e999", "-1e999", "18446744073709551616", "2.5", "true", "null", '"99999999999"'])
    if kind == 5:
        return '{"func":%s}' % rnd.choice(["1", "[]", "{}", "null", "false", '"%s"' % ("x" * 70000)])
    return "[" * rnd.randrange(1, 5000)


async def raw_upgrade(cid, cmd):
    reader, writer = await asyncio.open_connection("127.0.0.1", cmd["port"])
    request = ("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
    if cmd.get("host"):
        request += "Host: %s\r\n" % cmd["host"]
    if cmd.get("origin"):
        request += "Origin: %s\r\n" % cmd["origin"]
    writer.write((request + "\r\n").encode())
    await writer.drain()
    data = b""
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        try:
            chunk = await asyncio.wait_for(reader.read(65536), deadline - time.monotonic())
        except asyncio.TimeoutError:
            break
        if not chunk:
            break
        data += chunk
    writer.close()
    head, _, after = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    emit({"ev": "upgrade", "id": cid, "status": status, "after": after.hex()})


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
        emit({"ev": "closed", "id": cid, "code": ws.close_code, "reason": ws.close_reason})

    async def handle(self, cmd):
        op, cid = cmd["op"], cmd["id"]
        if op == "open":
            try:
                ws = await websockets.connect(cmd["url"], max_size=None, compression=None,
                                              ping_interval=None, open_timeout=10,
                                              origin=cmd.get("origin") or None)
            except Exception as e:  # the test reads the reason
                emit({"ev": "error", "id": cid, "error": repr(e)})
                return
            self.conns[cid] = ws
            self.readers[cid] = asyncio.create_task(self.read(cid, ws))
            emit({"ev": "open", "id": cid})
        elif op == "send":
            await self.conns[cid].send(cmd["text"])
            emit({"ev": "sent", "id": cid})
        elif op == "fuzz":
            rnd = random.Random(cmd["seed"])
            for _ in range(cmd["count"]):
                await self.conns[cid].send(fuzz_frame(rnd))
            emit({"ev": "sent", "id": cid})
        elif op == "raw_upgrade":
            await raw_upgrade(cid, cmd)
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
