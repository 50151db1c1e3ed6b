#!/usr/bin/python3
"""Draws the tray icon service/tray/logo.png: a blue rounded tile with a white signature stroke
and a pen nib. Python standard library only; run it again after changing the drawing."""
import math
import os
import struct
import sys
import zlib

SIZE = 64
TILE = (0x1F, 0x5F, 0xBF)      # tile colour
INK = (0xFF, 0xFF, 0xFF)       # stroke colour
NIB = (0xFF, 0xC8, 0x3C)       # pen colour
SAMPLES = 4                    # supersampling per axis for anti-aliasing


def rounded_tile(x, y, radius=12.0, margin=2.0):
    lo, hi = margin + radius, SIZE - margin - radius
    dx = max(lo - x, 0.0, x - hi)
    dy = max(lo - y, 0.0, y - hi)
    return dx * dx + dy * dy <= radius * radius


def signature_points():
    # A looping handwriting-like curve across the tile.
    pts = []
    for i in range(241):
        t = i / 240.0
        x = 10 + 40 * t + 4 * math.sin(t * math.pi * 6)
        y = 38 - 9 * math.sin(t * math.pi * 3) * (1 - t * 0.5) - 6 * math.cos(t * math.pi * 6) * 0.6
        pts.append((x, y))
    return pts


def near_polyline(x, y, pts, width):
    r2 = (width / 2.0) ** 2
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        vx, vy = x1 - x0, y1 - y0
        l2 = vx * vx + vy * vy
        t = 0.0 if l2 == 0 else max(0.0, min(1.0, ((x - x0) * vx + (y - y0) * vy) / l2))
        px, py = x0 + t * vx - x, y0 + t * vy - y
        if px * px + py * py <= r2:
            return True
    return False


def in_nib(x, y):
    # A slanted pen body ending in a point near the stroke's end.
    ax, ay, bx, by = 58.0, 14.0, 50.5, 33.0
    vx, vy = bx - ax, by - ay
    l2 = vx * vx + vy * vy
    t = ((x - ax) * vx + (y - ay) * vy) / l2
    if t < 0 or t > 1:
        return False
    px, py = ax + t * vx - x, ay + t * vy - y
    half = 3.5 * (1 - t) + 0.5
    return px * px + py * py <= half * half


def pixel(x, y, pts):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            fx, fy = x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES
            if not rounded_tile(fx, fy):
                continue
            colour = TILE
            if in_nib(fx, fy):
                colour = NIB
            elif near_polyline(fx, fy, pts, 3.2):
                colour = INK
            for c in range(3):
                acc[c] += colour[c]
            acc[3] += 255
    n = SAMPLES * SAMPLES
    covered = acc[3] / 255.0
    if covered == 0:
        return (0, 0, 0, 0)
    return tuple(int(round(acc[c] / covered)) for c in range(3)) + (int(round(acc[3] / n)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "service", "tray", "logo.png")
    pts = signature_points()
    rows = [[pixel(x, y, pts) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
