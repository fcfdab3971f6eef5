#!/usr/bin/env python3
"""Draws the programs' icon, quarrydock.ico beside this script: a "Q" on a dark-blue tile, its tail a
quay's edge over a band of water. Python's standard library only; every size is drawn from the same
shapes (supersampled 4 x 4 per pixel), the small ones as 32-bit bitmaps, 256 x 256 as PNG.

    python3 packaging/windows/draw_icon.py        rewrites packaging/windows/quarrydock.ico
"""
import math
import os
import struct
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
SAMPLES = 4  # per pixel and axis

TILE = (0x1d, 0x4e, 0x89)      # dark blue
TILE_EDGE = (0x12, 0x33, 0x5c)
LETTER = (0xff, 0xff, 0xff)
WATER = (0x4f, 0xb3, 0xe8)     # light blue band under the letter


def rounded_square(x, y, inset, radius):
    """Signed distance (negative inside) of the square [inset, 1-inset] with rounded corners."""
    cx = abs(x - 0.5) - (0.5 - inset - radius)
    cy = abs(y - 0.5) - (0.5 - inset - radius)
    outside = math.hypot(max(cx, 0.0), max(cy, 0.0))
    return outside + min(max(cx, cy), 0.0) - radius


def segment(x, y, ax, ay, bx, by):
    """Distance from (x, y) to the segment from a to b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def colour_at(x, y, size):
    """The colour (r, g, b, a) of the point (x, y) of the unit square, y downwards."""
    # Small sizes get a bolder letter so that it stays readable at 16 pixels.
    stroke = 0.15 if size <= 24 else 0.12
    tile = rounded_square(x, y, 0.03, 0.16)
    if tile > 0:
        return (0, 0, 0, 0)
    colour = TILE if tile < -0.035 else TILE_EDGE
    if 0.74 < y < 0.84 and tile < -0.035:
        colour = WATER
    # The Q: a ring around (0.47, 0.45) and a tail from its lower right out to the quay's edge.
    ring = abs(math.hypot(x - 0.47, y - 0.45) - 0.25) - stroke / 2
    tail = segment(x, y, 0.53, 0.53, 0.79, 0.81) - stroke / 2
    if min(ring, tail) < 0:
        colour = LETTER
    return colour + (255,)


def draw(size):
    """Rows of RGBA pixels, top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                           (py + (sy + 0.5) / SAMPLES) / size, size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
        rows.append(row)
    return rows


def as_bitmap(rows):
    """An icon image as a 32-bit DIB: the header, bottom-up BGRA rows, then the 1-bit AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4  # each mask row padded to 32 bits
    mask = b"".join(
        bytes(sum(0x80 >> (i % 8) for i in range(byte * 8, byte * 8 + 8) if i < size and row[i][3] == 0)
              for byte in range(mask_row))
        for row in reversed(rows))
    return header + pixels + mask


def as_png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [as_png(draw(s)) if s >= 256 else as_bitmap(draw(s)) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quarrydock.ico")
    with open(path, "wb") as f:
        f.write(out)
    print("%s: %d bytes, sizes %s" % (path, len(out), ", ".join(map(str, SIZES))))


if __name__ == "__main__":
    main()
