#!/usr/bin/env python3
"""Draws the loader page's product mark, dist/logo.png: 128 x 128, 8-bit RGBA.

    tools/make_logo.py [output.png]

The program icon's shape (rounded square, quill stroke; tools/make_icons.py) in the loader page's
colours: a diagonal blue-to-cyan gradient, a soft light sheen at the top, and a near-white quill
with a thin dark shadow so the mark holds on the dark page. Standard library only and
deterministic; the file is committed and this script re-creates it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_icons import clamp01, coverage, png, quill, rounded_square  # noqa: E402

SIZE = 128
BLUE = (0x4F, 0x8C, 0xFF)  # --accent-2
CYAN = (0x37, 0xD0, 0xE6)  # --accent
INK = (0xF4, 0xFA, 0xFC)
SHADOW = (0x04, 0x22, 0x2A)


def mix(a, b, t):
    return [a[k] + (b[k] - a[k]) * t for k in range(3)]


def pixel(x, y, step):
    alpha = coverage(rounded_square(x, y), step)
    # Lower left blue, upper right cyan.
    colour = mix(BLUE, CYAN, clamp01((x + (1.0 - y)) / 2.0))
    # A sheen across the top third, strongest at the top edge.
    sheen = 0.16 * clamp01(1.0 - y / 0.45) ** 2
    colour = mix(colour, (255, 255, 255), sheen)
    # The quill's shadow, offset down and right by about a pixel and a half.
    shadow = coverage(quill(x - 0.012, y - 0.012), step) * 0.35
    colour = mix(colour, SHADOW, shadow)
    ink = coverage(quill(x, y), step)
    colour = mix(colour, INK, ink)
    return [round(c) for c in colour] + [round(alpha * 255)]


def render(size):
    step = 1.0 / size
    rows = []
    for j in range(size):
        row = bytearray([0])  # PNG filter type: none
        for i in range(size):
            # 2 x 2 samples per pixel: smoother edges on the diagonal stroke.
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in (0.25, 0.75):
                for sx in (0.25, 0.75):
                    p = pixel((i + sx) * step, (j + sy) * step, step)
                    weight = p[3] / 255.0
                    for k in range(3):
                        acc[k] += p[k] * weight
                    acc[3] += p[3]
            a = acc[3] / 4.0
            if a > 0:
                rgb = [round(acc[k] / (acc[3] / 255.0)) for k in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes([min(255, max(0, c)) for c in rgb] + [round(a)])
        rows.append(bytes(row))
    return b"".join(rows)



def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "dist", "logo.png")
    with open(out, "wb") as f:
        f.write(png(SIZE, render(SIZE)))


if __name__ == "__main__":
    main()
