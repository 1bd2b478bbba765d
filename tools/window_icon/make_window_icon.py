#!/usr/bin/env python3
"""Draws the program's window icon (a blue rounded square with a white ring and tail, the letter Q) and writes
it as 32-bit BMP files with an alpha channel: assets/window_icon_32.bmp and assets/window_icon_256.bmp.

Run from the repository root; the build embeds the files it writes. Pure Python, no imaging library."""
import math
import struct
import sys

SUPERSAMPLE = 4


def coverage(size, inside):
    """Fraction of each pixel's sub-samples for which inside(x, y) holds, x and y in 0..1."""
    step = 1.0 / (size * SUPERSAMPLE)
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = (px * SUPERSAMPLE + sx + 0.5) * step
                    y = (py * SUPERSAMPLE + sy + 0.5) * step
                    hits += inside(x, y)
            row.append(hits / (SUPERSAMPLE * SUPERSAMPLE))
        rows.append(row)
    return rows


def rounded_square(x, y, margin=0.04, radius=0.2):
    lo, hi = margin, 1 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def letter(x, y):
    d = math.hypot(x - 0.48, y - 0.47)
    ring = 0.19 <= d <= 0.29
    # The tail: a thick stroke from inside the ring towards the lower right corner.
    t = ((x - 0.52) * 0.7071 + (y - 0.52) * 0.7071)
    n = abs(-(x - 0.52) * 0.7071 + (y - 0.52) * 0.7071)
    tail = 0.02 <= t <= 0.36 and n <= 0.05
    return ring or tail


def draw(size):
    square = coverage(size, rounded_square)
    mark = coverage(size, letter)
    pixels = []
    for py in range(size):
        for px in range(size):
            g = py / max(size - 1, 1)
            blue = (int(0x2b + (0x1f - 0x2b) * g), int(0x80 + (0x65 - 0x80) * g), int(0xff + (0xd6 - 0xff) * g))
            m = mark[py][px]
            r = blue[0] * (1 - m) + 0xee * m
            gr = blue[1] * (1 - m) + 0xf3 * m
            b = blue[2] * (1 - m) + 0xfb * m
            a = square[py][px]
            pixels.append((round(r), round(gr), round(b), round(a * 255)))
    return pixels


def bmp(size, pixels):
    header_size = 108  # BITMAPV4HEADER: bit-field masks with alpha
    data = bytearray()
    for py in reversed(range(size)):  # bottom-up rows
        for px in range(size):
            r, g, b, a = pixels[py * size + px]
            data += bytes((b, g, r, a))
    offset = 14 + header_size
    file_header = struct.pack('<2sIHHI', b'BM', offset + len(data), 0, 0, offset)
    info = struct.pack('<IiiHHIIiiII', header_size, size, size, 1, 32, 3, len(data), 2835, 2835, 0, 0)
    info += struct.pack('<IIII', 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    info += struct.pack('<I', 0x73524742)  # 'sRGB'
    info += bytes(36 + 12)                 # colour-space end points and gamma (unused for sRGB)
    return file_header + info + bytes(data)


def main():
    for size in (32, 256):
        with open(f'assets/window_icon_{size}.bmp', 'wb') as out:
            out.write(bmp(size, draw(size)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
