#!/usr/bin/env python3
"""Draws the Quenlaris icon: a blue globe crossed by two linked chain rings.

Writes six palette PNGs next to this script: 16, 32 and 48 pixels square,
each with a 16-colour (4-bit) and a 256-colour (8-bit) palette. Standard
library only; the output is deterministic, so re-running it changes nothing.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def shade(x, y, size):
    """The colour (r, g, b, a) of the pixel centre (x, y), in 0..1 units."""
    u = (x + 0.5) / size * 2 - 1
    v = (y + 0.5) / size * 2 - 1
    r = math.hypot(u, v)
    colour = None
    if r <= 0.94:
        # The globe: lit from the upper left, with two meridians and the
        # equator drawn a little lighter.
        light = max(0.0, 1 - math.hypot(u + 0.35, v + 0.35) / 1.6)
        base = (0.10 + 0.25 * light, 0.30 + 0.35 * light, 0.65 + 0.30 * light)
        line = 0.06 if size >= 32 else 0.09
        grid = (abs(v) < line or abs(u) < line or
                abs(math.hypot(u * 2.2, v) - 0.94) < line * 2.2)
        colour = tuple(min(1.0, c + 0.18) for c in base) if grid else base
        if r > 0.94 - 1.5 / size * 2:
            colour = (0.05, 0.15, 0.35)  # outline
    # Two chain rings, tilted, in orange and white, over the globe.
    for cx, cy, ring in ((-0.25, 0.12, (1.0, 0.55, 0.10)), (0.25, -0.12, (1.0, 1.0, 1.0))):
        du, dv = u - cx, v - cy
        # An ellipse stretched along the diagonal.
        a = (du + dv) / math.sqrt(2)
        b = (du - dv) / math.sqrt(2)
        e = math.hypot(a / 0.55, b / 0.30)
        width = 0.28 if size >= 32 else 0.36
        if abs(e - 1) < width:
            colour = ring if abs(e - 1) < width * 0.6 else (0.2, 0.2, 0.2)
    if colour is None:
        return (0.0, 0.0, 0.0, 0.0)
    return colour + (1.0,)


PALETTE_16 = [
    (0, 0, 0), (13, 38, 89), (26, 77, 166), (51, 102, 191), (77, 140, 217),
    (115, 166, 235), (255, 255, 255), (255, 140, 26), (204, 102, 0),
    (51, 51, 51), (128, 128, 128), (192, 192, 192), (0, 51, 128),
    (160, 200, 250), (255, 190, 110), (30, 60, 120),
]


def palette_256():
    colours = list(PALETTE_16)
    # Blues for the globe's shading, then greys, then oranges.
    for i in range(160):
        t = i / 159
        colours.append((int(10 + 80 * t), int(35 + 130 * t), int(90 + 165 * t)))
    for i in range(40):
        g = int(255 * i / 39)
        colours.append((g, g, g))
    for i in range(40):
        t = i / 39
        colours.append((255, int(100 + 120 * t), int(0 + 120 * t)))
    return colours[:256]


def nearest(palette, rgb):
    best, index = None, 0
    for i, p in enumerate(palette[1:], start=1):  # 0 is transparent
        d = sum((a - b) ** 2 for a, b in zip(p, rgb))
        if best is None or d < best:
            best, index = d, i
    return index


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def write_png(path, size, palette, depth):
    rows = []
    for y in range(size):
        indices = []
        for x in range(size):
            r, g, b, a = shade(x, y, size)
            indices.append(0 if a == 0 else
                           nearest(palette, (round(r * 255), round(g * 255), round(b * 255))))
        if depth == 4:
            packed = bytes((indices[i] << 4) | (indices[i + 1] if i + 1 < size else 0)
                           for i in range(0, size, 2))
        else:
            packed = bytes(indices)
        rows.append(b"\x00" + packed)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, depth, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    png += chunk(b"tRNS", b"\x00")  # index 0 is transparent
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    for size in (16, 32, 48):
        write_png(os.path.join(HERE, "quenlaris-%d-16colors.png" % size), size, PALETTE_16, 4)
        write_png(os.path.join(HERE, "quenlaris-%d-256colors.png" % size), size,
                  palette_256(), 8)


if __name__ == "__main__":
    main()
