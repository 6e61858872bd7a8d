#!/usr/bin/env python3
"""Draws the application icon and writes resources/ulvexocr.png and
resources/ulvexocr.ico (one 256 x 256 PNG entry), using only the standard
library so that it runs on a bare Python.

The picture is a page with lines of text under a magnifying glass. Each pixel
is sampled on a 4 x 4 grid for antialiasing; the output is byte-for-byte the
same on every run.

Usage: resources/make_icon.py [output folder]   (default: this script's folder)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 256
GRID = 4  # samples per pixel along each axis

# Colours as (r, g, b, a) with components in 0..1, straight alpha.
PAGE_EDGE = (0.18, 0.32, 0.55, 1.0)
PAGE = (0.98, 0.99, 1.0, 1.0)
FOLD = (0.80, 0.86, 0.94, 1.0)
TEXT = (0.36, 0.49, 0.69, 1.0)
LENS = (0.62, 0.82, 0.98, 0.35)
RIM = (0.16, 0.22, 0.30, 1.0)
HANDLE = (0.86, 0.20, 0.16, 1.0)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


# The page: a rounded sheet whose top-right corner is folded over.
PAGE_BOX = (36, 20, 196, 236)
PAGE_RADIUS = 20
BORDER = 9
FOLD_SIZE = 46
LINES = [(62, 70, 166), (62, 100, 150), (62, 130, 160), (62, 160, 112), (62, 190, 96)]
LINE_HEIGHT = 13

# The magnifier over the lower right of the page.
LENS_CENTRE = (160, 158)
LENS_RADIUS = 46
RIM_WIDTH = 12
HANDLE_FROM = (196, 194)
HANDLE_TO = (232, 230)
HANDLE_WIDTH = 22


def below_fold(x, y, inset):
    """Whether (x, y) lies on the page's side of the folded corner's diagonal, moved in by `inset`."""
    _, y0, x1, _ = PAGE_BOX
    return (x - (x1 - FOLD_SIZE)) - (y - y0) <= -inset * math.sqrt(2)


def in_page(x, y, inset):
    x0, y0, x1, y1 = PAGE_BOX
    r = PAGE_RADIUS - inset
    return in_round_rect(x, y, x0 + inset, y0 + inset, x1 - inset, y1 - inset, r) and below_fold(x, y, inset)


def in_flap(x, y, inset):
    """The folded-over corner: a right triangle whose right angle points into the page."""
    _, y0, x1, _ = PAGE_BOX
    return x >= x1 - FOLD_SIZE + inset and y <= y0 + FOLD_SIZE - inset and below_fold(x, y, inset)


def layers_at(x, y):
    """Yields the colours that cover the point (x, y), bottom first."""
    if in_page(x, y, 0):
        yield PAGE_EDGE
        if in_page(x, y, BORDER):
            yield PAGE
            for left, top, right in LINES:
                if in_round_rect(x, y, left, top, right, top + LINE_HEIGHT, LINE_HEIGHT / 2):
                    yield TEXT
        if in_flap(x, y, 0):
            yield PAGE_EDGE
            if in_flap(x, y, BORDER * 0.75):
                yield FOLD
    if segment_distance(x, y, *HANDLE_FROM, *HANDLE_TO) <= HANDLE_WIDTH / 2:
        yield HANDLE
    d = math.hypot(x - LENS_CENTRE[0], y - LENS_CENTRE[1])
    if d <= LENS_RADIUS - RIM_WIDTH:
        yield LENS
    elif d <= LENS_RADIUS:
        yield RIM


def render():
    """Returns the picture as rows of straight-alpha RGBA bytes."""
    rows = []
    step = 1.0 / GRID
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(GRID):
                for sx in range(GRID):
                    x = px + (sx + 0.5) * step
                    y = py + (sy + 0.5) * step
                    r = g = b = a = 0.0
                    for cr, cg, cb, ca in layers_at(x, y):
                        keep = 1.0 - ca
                        r, g, b, a = cr * ca + r * keep, cg * ca + g * keep, cb * ca + b * keep, ca + a * keep
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            n = GRID * GRID
            alpha = acc[3] / n
            if alpha <= 0.0:
                row += b"\0\0\0\0"
                continue
            row += bytes(round(min(1.0, c / n / alpha) * 255) for c in acc[:3])
            row.append(round(alpha * 255))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def encode_png(rows):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def encode_ico(png):
    # ICONDIR, then one ICONDIRENTRY (0 means 256 for width and height), then the PNG.
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
    return directory + entry + png


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    png = encode_png(render())
    with open(os.path.join(out, "ulvexocr.png"), "wb") as f:
        f.write(png)
    with open(os.path.join(out, "ulvexocr.ico"), "wb") as f:
        f.write(encode_ico(png))


if __name__ == "__main__":
    main()
