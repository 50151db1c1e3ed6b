#!/usr/bin/python3
"""Pages that come and go: `cycles` WebSocket connections to the service, `parallel` at a time,
each opened, (every `ping_every`-th) asked {"func":"Ping"} and answered, and closed with a close
handshake. Prints one JSON object: counts, failures (with the first few reasons) and timings.

usage: churn_pages.py URL CYCLES PARALLEL PING_EVERY
"""
import asyncio
import json
import sys
import time

import websockets


async def one_cycle(url, ping):
    ws = await websockets.connect(url, open_timeout=10, close_timeout=10, ping_interval=None,
                                  compression=None, max_size=None)
    try:
        if ping:
            await ws.send('{"func":"Ping"}')
            # Replies go to every page connected at the moment: any "Ping" reply will do.
            while True:
                text = await asyncio.wait_for(ws.recv(), 10)
                if json.loads(text).get("func") == "Ping":
                    break
    finally:
        await ws.close()


async def worker(url, queue, ping_every, stats):
    while True:
        try:
            i = queue.get_nowait()
        except asyncio.QueueEmpty:
            return
        start = time.monotonic()
        try:
            await one_cycle(url, ping_every > 0 and i % ping_every == 0)
            stats["cycle_ms"].append((time.monotonic() - start) * 1000)
            stats["done"] += 1
            if ping_every > 0 and i % ping_every == 0:
                stats["pings"] += 1
        except Exception as e:  # counted and reported; the test judges
            stats["failed"] += 1
            if len(stats["errors"]) < 5:
                stats["errors"].append("cycle %d: %r" % (i, e))


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return round(values[min(len(values) - 1, int(len(values) * p))], 2)


async def main():
    url, cycles, parallel, ping_every = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    queue = asyncio.Queue()
    for i in range(cycles):
        queue.put_nowait(i)
    stats = {"done": 0, "failed": 0, "pings": 0, "errors": [], "cycle_ms": []}
    start = time.monotonic()
    await asyncio.gather(*(worker(url, queue, ping_every, stats) for _ in range(parallel)))
    seconds = time.monotonic() - start
    print(json.dumps({
        "cycles": cycles, "done": stats["done"], "failed": stats["failed"], "pings": stats["pings"],
        "errors": stats["errors"], "seconds": round(seconds, 2),
        "cycle_ms_p50": percentile(stats["cycle_ms"], 0.5), "cycle_ms_p99": percentile(stats["cycle_ms"], 0.99),
        "cycle_ms_max": percentile(stats["cycle_ms"], 1.0),
    }))


asyncio.run(main())
