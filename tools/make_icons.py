#!/usr/bin/env python3
"""Draws the program's icons into icons/: a rounded teal square with a light diagonal quill
stroke, the same mark as the built-in window icon, at every size the packaging names.

    tools/make_icons.py [output-dir]

Standard library only: PNG is written with zlib, and the ICO holds PNG images (which Windows
reads from Vista on), so no imaging package is needed. The output is deterministic; the files
are committed and this script re-creates them.
"""
import math
import os
import struct
import sys
import zlib

TEAL = (0x14, 0x8A, 0x84)
LIGHT = (0xF2, 0xF5, 0xF4)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def coverage(distance, pixel):
    """Area of a pixel inside a shape, from the signed distance (negative inside) of its
    centre, over a one-pixel ramp."""
    return clamp01(0.5 - distance / pixel)


def rounded_square(x, y):
    # Unit coordinates: the square fills [0.03, 0.97] with corners of radius 0.16.
    half, radius = 0.47, 0.16
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def quill(x, y):
    # A tapered stroke from the nib (lower left) to the feather's end (upper right).
    ax, ay, bx, by = 0.27, 0.73, 0.74, 0.26
    r_nib, r_top = 0.018, 0.07
    vx, vy = bx - ax, by - ay
    t = clamp01(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy))
    px, py = ax + t * vx, ay + t * vy
    # The feather is widest three quarters up and narrows again at its end.
    width = r_nib + (r_top - r_nib) * math.sin(min(t / 0.75, 1.0) * math.pi / 2)
    if t > 0.75:
        width *= 1.0 - 0.55 * ((t - 0.75) / 0.25) ** 2
    return math.hypot(x - px, y - py) - width


def render(size):
    pixel = 1.0 / size
    rows = []
    for j in range(size):
        row = bytearray([0])  # PNG filter type: none
        y = (j + 0.5) / size
        for i in range(size):
            x = (i + 0.5) / size
            alpha = coverage(rounded_square(x, y), pixel)
            ink = coverage(quill(x, y), pixel) * alpha
            colour = [round(TEAL[k] * (1 - ink) + LIGHT[k] * ink) for k in range(3)]
            row += bytes(colour + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, rgba=None):
    """A square 8-bit RGBA PNG of `rgba` (filtered rows), by default the icon at that size."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    pixels = render(size) if rgba is None else rgba
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon directory whose entries are whole PNG files."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    cache = {size: png(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    files = {"32x32.png": cache[32], "128x128.png": cache[128], "128x128@2x.png": cache[256],
             "icon.ico": ico([(s, cache[s]) for s in (16, 24, 32, 48, 64, 128, 256)])}
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
