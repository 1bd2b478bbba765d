#!/usr/bin/env python3
"""Draws the built-in 24 x 24 UI icons and writes them as 24-bit BMP files beside this script.

The icons are white line drawings on pure magenta (255, 0, 255), which the program makes transparent and
then tints with a theme colour; no anti-aliasing, because a colour key cannot blend edges. Run it again after
changing a drawing; the BMPs are checked in and embedded into the program at build time.
"""
import math
import os
import struct

SIZE = 24
STROKE = 1.0  # half width of a line: lines are 2 pixels wide


class Canvas:
    def __init__(self):
        self.on = [[False] * SIZE for _ in range(SIZE)]

    def plot_if(self, test):
        for y in range(SIZE):
            for x in range(SIZE):
                if test(x + 0.5, y + 0.5):
                    self.on[y][x] = True

    def line(self, x0, y0, x1, y1, r=STROKE):
        def near(px, py):
            dx, dy = x1 - x0, y1 - y0
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / length2))
            qx, qy = x0 + t * dx, y0 + t * dy
            return (px - qx) ** 2 + (py - qy) ** 2 <= r * r
        self.plot_if(near)

    def polyline(self, points, closed=False, r=STROKE):
        pairs = list(zip(points, points[1:]))
        if closed:
            pairs.append((points[-1], points[0]))
        for (a, b) in pairs:
            self.line(a[0], a[1], b[0], b[1], r)

    def ring(self, cx, cy, radius, start=0.0, end=360.0, r=STROKE):
        def near(px, py):
            d = math.hypot(px - cx, py - cy)
            if abs(d - radius) > r:
                return False
            angle = math.degrees(math.atan2(py - cy, px - cx)) % 360
            if start <= end:
                return start <= angle <= end
            return angle >= start or angle <= end
        self.plot_if(near)

    def disc(self, cx, cy, radius):
        self.plot_if(lambda px, py: math.hypot(px - cx, py - cy) <= radius)

    def box(self, x0, y0, x1, y1):
        """Filled rectangle over pixel columns x0..x1-1 and rows y0..y1-1."""
        for y in range(max(0, y0), min(SIZE, y1)):
            for x in range(max(0, x0), min(SIZE, x1)):
                self.on[y][x] = True

    def frame(self, x0, y0, x1, y1):
        """Two-pixel outline of the pixel rectangle x0..x1-1, y0..y1-1."""
        self.box(x0, y0, x1, y0 + 2)
        self.box(x0, y1 - 2, x1, y1)
        self.box(x0, y0, x0 + 2, y1)
        self.box(x1 - 2, y0, x1, y1)

    def polygon(self, points):
        def inside(px, py):
            result = False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                    result = not result
                j = i
            return result
        self.plot_if(inside)

    def clear_box(self, x0, y0, x1, y1):
        for y in range(max(0, y0), min(SIZE, y1)):
            for x in range(max(0, x0), min(SIZE, x1)):
                self.on[y][x] = False

    def bmp(self):
        row_bytes = SIZE * 3  # 72: already a multiple of 4
        pixels = bytearray()
        for y in range(SIZE - 1, -1, -1):  # bottom-up
            for x in range(SIZE):
                pixels += b"\xff\xff\xff" if self.on[y][x] else b"\xff\x00\xff"  # BGR
        header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
        assert row_bytes % 4 == 0
        return header + info + bytes(pixels)


def chevron(c, cx, cy, size, direction):
    if direction == "up":
        c.polyline([(cx - size, cy + size / 2), (cx, cy - size / 2), (cx + size, cy + size / 2)])
    elif direction == "down":
        c.polyline([(cx - size, cy - size / 2), (cx, cy + size / 2), (cx + size, cy - size / 2)])
    elif direction == "left":
        c.polyline([(cx + size / 2, cy - size), (cx - size / 2, cy), (cx + size / 2, cy + size)])
    else:
        c.polyline([(cx - size / 2, cy - size), (cx + size / 2, cy), (cx - size / 2, cy + size)])


def corner_brackets(c, x0, y0, x1, y1, arm=5):
    for (x, y, dx, dy) in ((x0, y0, 1, 1), (x1, y0, -1, 1), (x0, y1, 1, -1), (x1, y1, -1, -1)):
        c.line(x, y, x + dx * arm, y)
        c.line(x, y, x, y + dy * arm)


def sparkle(c, cx, cy, r):
    c.line(cx - r, cy, cx + r, cy, 0.75)
    c.line(cx, cy - r, cx, cy + r, 0.75)


def updated_dot(c):
    c.clear_box(16, 0, 24, 8)
    c.disc(20, 4, 3)


ICONS = {}


def icon(name):
    def register(draw):
        ICONS[name] = draw
        return draw
    return register


@icon("logo")
def _(c):
    c.ring(11, 11, 7.5)
    c.line(14.5, 14.5, 20.5, 20.5, 1.2)


@icon("reader")
def _(c):
    c.polyline([(12, 6), (7, 4), (2.5, 4.5), (2.5, 18.5), (7, 18), (12, 20)])
    c.polyline([(12, 6), (17, 4), (21.5, 4.5), (21.5, 18.5), (17, 18), (12, 20)])
    c.line(12, 6, 12, 20)


@icon("vocabulary")
def _(c):
    c.frame(6, 3, 21, 17)
    c.frame(3, 7, 18, 21)
    c.clear_box(5, 9, 16, 19)
    c.box(6, 11, 15, 13)
    c.box(6, 15, 12, 17)


@icon("history")
def _(c):
    c.ring(12, 12, 8.5)
    c.line(12, 12, 12, 6.5)
    c.line(12, 12, 16, 14)


@icon("settings")
def _(c):
    c.ring(12, 12, 6.5)
    c.ring(12, 12, 2.5, r=0.9)
    for k in range(8):
        a = math.radians(k * 45)
        c.line(12 + 7 * math.cos(a), 12 + 7 * math.sin(a), 12 + 10 * math.cos(a), 12 + 10 * math.sin(a), 1.3)


@icon("speaker")
def _(c):
    c.polygon([(3, 9), (7, 9), (12, 4.5), (12, 19.5), (7, 15), (3, 15)])
    c.ring(12, 12, 4.5, 300, 60)
    c.ring(12, 12, 8.5, 305, 55)


@icon("camera")
def _(c):
    c.frame(2, 7, 22, 20)
    c.box(8, 4, 16, 8)
    c.ring(12, 13.5, 3.5)


@icon("globe")
def _(c):
    c.ring(12, 12, 9)
    c.line(3, 12, 21, 12)
    c.plot_if(lambda px, py: abs(math.hypot((px - 12) / 0.45, py - 12) - 9) <= 1.3 and abs(py - 12) <= 9)


@icon("magic")
def _(c):
    c.line(4, 20, 15, 9, 1.2)
    sparkle(c, 18, 5, 3.5)
    sparkle(c, 8, 5, 2)
    sparkle(c, 19, 15, 2)


@icon("segmentation")
def _(c):
    c.box(3, 5, 21, 7)
    c.box(3, 11, 15, 13)
    c.box(3, 17, 18, 19)
    c.box(17, 10, 19, 14)


@icon("layout")
def _(c):
    c.frame(2, 4, 22, 20)
    c.box(11, 4, 13, 20)


@icon("select_region")
def _(c):
    corner_brackets(c, 3, 3, 21, 21)
    c.box(10, 11, 14, 13)
    c.box(11, 10, 13, 14)


@icon("clear")
def _(c):
    c.line(5.5, 5.5, 18.5, 18.5, 1.2)
    c.line(18.5, 5.5, 5.5, 18.5, 1.2)


@icon("ocr_translate")
def _(c):
    corner_brackets(c, 2, 3, 15, 16, 4)
    c.line(7, 20, 20, 20)
    c.polyline([(17, 17), (20.5, 20), (17, 23)])
    c.polyline([(5.5, 13), (8.5, 6), (11.5, 13)], r=0.9)
    c.line(7, 10.5, 10, 10.5, 0.8)


@icon("paste")
def _(c):
    c.frame(4, 4, 20, 22)
    c.box(8, 2, 16, 7)
    c.box(8, 11, 16, 13)
    c.box(8, 15, 14, 17)


@icon("save")
def _(c):
    c.polyline([(3.5, 3.5), (17, 3.5), (20.5, 7), (20.5, 20.5), (3.5, 20.5)], closed=True)
    c.box(7, 4, 15, 9)
    c.frame(7, 13, 17, 21)


@icon("copy")
def _(c):
    c.frame(8, 8, 21, 21)
    c.frame(3, 3, 16, 16)
    c.clear_box(10, 10, 16, 16)


@icon("shield")
def _(c):
    c.polyline([(12, 2.5), (20, 5.5), (19.5, 12), (16, 18), (12, 21.5), (8, 18), (4.5, 12), (4, 5.5)], closed=True)
    c.polyline([(8.5, 12), (11, 14.5), (15.5, 9)])


@icon("refresh")
def _(c):
    c.ring(12, 12, 7.5, 40, 320)
    c.polygon([(15, 4), (21.5, 5), (18.5, 11)])


@icon("stop")
def _(c):
    c.box(6, 6, 18, 18)


@icon("search")
def _(c):
    c.ring(10, 10, 6)
    c.line(14.5, 14.5, 20.5, 20.5, 1.3)


@icon("list")
def _(c):
    for y in (6, 12, 18):
        c.box(3, y - 1, 6, y + 2)
        c.box(8, y - 1, 21, y + 1)


@icon("audio_generate")
def _(c):
    for (x, h) in ((3, 4), (7, 10), (11, 16), (15, 8)):
        c.box(x, 12 - h // 2, x + 2, 12 + h // 2)
    sparkle(c, 19.5, 16.5, 3)


@icon("play_current")
def _(c):
    c.polygon([(7, 4), (19, 12), (7, 20)])


@icon("play_updated")
def _(c):
    c.polygon([(5, 5), (16, 12.5), (5, 20)])
    updated_dot(c)


@icon("pause")
def _(c):
    c.box(6, 5, 10, 19)
    c.box(14, 5, 18, 19)


@icon("pause_updated")
def _(c):
    c.box(4, 6, 8, 20)
    c.box(11, 6, 15, 20)
    updated_dot(c)


@icon("sidebar_collapse")
def _(c):
    c.frame(2, 4, 22, 20)
    c.box(8, 4, 10, 20)
    chevron(c, 15.5, 12, 3.5, "left")


@icon("sidebar_expand")
def _(c):
    c.frame(2, 4, 22, 20)
    c.box(8, 4, 10, 20)
    chevron(c, 15, 12, 3.5, "right")


@icon("chevrons_up")
def _(c):
    chevron(c, 12, 8, 6, "up")
    chevron(c, 12, 15, 6, "up")


@icon("chevrons_down")
def _(c):
    chevron(c, 12, 9, 6, "down")
    chevron(c, 12, 16, 6, "down")


@icon("add")
def _(c):
    c.box(11, 4, 13, 20)
    c.box(4, 11, 20, 13)


@icon("back")
def _(c):
    c.line(5, 12, 20, 12)
    c.polyline([(11, 5.5), (4.5, 12), (11, 18.5)])


@icon("warning")
def _(c):
    c.polyline([(12, 3), (21.5, 20.5), (2.5, 20.5)], closed=True)
    c.box(11, 9, 13, 15)
    c.box(11, 17, 13, 19)


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    for name, draw in ICONS.items():
        canvas = Canvas()
        draw(canvas)
        data = canvas.bmp()
        assert len(data) == 1782
        with open(os.path.join(folder, name + ".bmp"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
