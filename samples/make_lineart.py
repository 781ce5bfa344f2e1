#!/usr/bin/env python3
"""Draws samples/lineart.png: a cel-style figure with hard, unsmoothed edges.

Every pixel takes the colour of the shape under its centre (no anti-aliasing),
the way cel paint and ink files come out of a scanner's line-art mode or a
paint program with smoothing off: outlines against transparency and edges between
flat colours show the staircase steps that Smoothing removes.  Pure standard
library, so anyone can regenerate the file: python3 samples/make_lineart.py
"""
import math
import struct
import zlib
from pathlib import Path

W, H = 480, 360

INK = (24, 20, 28, 255)
SKIN = (250, 218, 190, 255)
HAIR = (70, 88, 160, 255)
HAIR_LIGHT = (110, 132, 210, 255)
CLOTH = (220, 70, 80, 255)
CLOTH_DARK = (160, 40, 60, 255)
WHITE = (255, 255, 255, 255)
EYE = (40, 120, 90, 255)
BLADE = (200, 210, 225, 255)
GOLD = (235, 190, 60, 255)


def ellipse(cx, cy, rx, ry, angle=0.0):
    c, s = math.cos(angle), math.sin(angle)

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u, v = dx * c + dy * s, -dx * s + dy * c
        return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0

    return inside


def ring(shape_outer, shape_inner):
    return lambda x, y: shape_outer(x, y) and not shape_inner(x, y)


def segment(x0, y0, x1, y1, half_width):
    def inside(x, y):
        vx, vy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * vx + (y - y0) * vy) / (vx * vx + vy * vy)))
        px, py = x0 + t * vx, y0 + t * vy
        return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2

    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < xa + (y - ya) * (xb - xa) / (yb - ya):
                hit = not hit
        return hit

    return inside


def outlined(layers, shape, fill, ink_width=3.0):
    """A filled shape with an ink outline: ink where the grown shape is, fill inside."""
    layers.append((grow(shape, ink_width), INK))
    layers.append((shape, fill))


def grow(shape, r):
    offsets = [(r * math.cos(a), r * math.sin(a)) for a in
               [k * math.pi / 8 for k in range(16)]] + [(0.0, 0.0)]
    return lambda x, y: any(shape(x + dx, y + dy) for dx, dy in offsets)


def scene():
    layers = []
    # Sword behind the figure: long shallow diagonals are the jaggiest edges.
    outlined(layers, polygon([(60, 300), (70, 292), (330, 120), (336, 128)]), BLADE, 2.5)
    outlined(layers, segment(70, 300, 40, 320, 6), GOLD, 2.5)
    # Body and sleeves.
    outlined(layers, polygon([(170, 230), (310, 230), (350, 352), (130, 352)]), CLOTH)
    layers.append((polygon([(240, 232), (262, 232), (250, 352), (236, 352)]), CLOTH_DARK))
    outlined(layers, ellipse(150, 290, 26, 60, 0.5), CLOTH)
    outlined(layers, ellipse(330, 290, 26, 60, -0.5), CLOTH)
    # Head, hair and face.
    outlined(layers, ellipse(240, 150, 82, 92), SKIN)
    hair = lambda x, y: (ellipse(240, 110, 92, 62)(x, y) and y < 128) or \
        ellipse(176, 150, 24, 66, 0.25)(x, y) or ellipse(304, 150, 24, 66, -0.25)(x, y)
    outlined(layers, hair, HAIR)
    layers.append((ellipse(214, 84, 36, 12, -0.35), HAIR_LIGHT))
    for cx in (208, 272):
        outlined(layers, ellipse(cx, 160, 15, 20), WHITE, 2.5)
        layers.append((ellipse(cx + 2, 164, 9, 14), EYE))
        layers.append((ellipse(cx + 2, 166, 4, 6), INK))
        layers.append((ellipse(cx - 3, 154, 3, 4), WHITE))
    layers.append((segment(226, 206, 254, 202, 2.0), INK))
    layers.append((ring(ellipse(240, 186, 5, 3), ellipse(240, 184, 5, 3)), INK))
    return layers


def render():
    layers = scene()
    rows = []
    for y in range(H):
        row = bytearray()
        for x in range(W):
            px = (0, 0, 0, 0)
            for shape, colour in layers:
                if shape(x + 0.5, y + 0.5):
                    px = colour
            row += bytes(px)
        rows.append(bytes(row))
    return rows


def write_png(path, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(png)


if __name__ == "__main__":
    out = Path(__file__).with_name("lineart.png")
    write_png(out, render())
    print(f"wrote {out}")
