#!/usr/bin/env python3
"""Draws the program's window icon (assets/icon.png): an emerald shield with a
check mark on a dark rounded square. Our own drawing; rerun to regenerate.

    python3 assets/tools/draw_icon.py assets/icon.png [size]
"""
import math
import struct
import sys
import zlib

BACKGROUND = (10, 10, 10)
BORDER = (38, 38, 38)
SHIELD = (16, 185, 129)
SHIELD_DARK = (5, 150, 105)
MARK = (250, 250, 250)
SAMPLES = 4  # per axis, for smooth edges


def rounded_square(u, v, radius):
    dx = max(abs(u - 0.5) - (0.5 - radius), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - radius), 0.0)
    return math.hypot(dx, dy) <= radius


def shield_half_width(v):
    top, shoulder, tip = 0.17, 0.50, 0.86
    if v < top or v > tip:
        return -1.0
    if v <= shoulder:
        return 0.31 - 0.02 * (v - top) / (shoulder - top)
    t = (v - shoulder) / (tip - shoulder)
    return 0.29 * (1.0 - t ** 1.7) ** 0.8


def segment_distance(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def colour_at(u, v):
    if not rounded_square(u, v, 0.2):
        return None
    if not rounded_square((u - 0.5) / 0.96 + 0.5, (v - 0.5) / 0.96 + 0.5, 0.19):
        return BORDER
    half = shield_half_width(v)
    if half >= 0 and abs(u - 0.5) <= half:
        mark = min(segment_distance(u, v, 0.36, 0.50, 0.46, 0.61),
                   segment_distance(u, v, 0.46, 0.61, 0.65, 0.40))
        if mark <= 0.04:
            return MARK
        return SHIELD if u <= 0.5 else SHIELD_DARK
    return BACKGROUND


def draw(size):
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = SAMPLES * SAMPLES
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], 255 * acc[3] // n])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(draw(size), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
