#!/usr/bin/env python3
"""Draws the product mark into config/icons/: the PNG sizes, icon.ico,
icon.icns and 32x32.rgba (raw 8-bit RGBA rows, the compiled-in window icon).

The mark sits on a 32 x 32 grid: a vertical stroke, a circle outline to its
right and a small dot at the circle's upper right, on a rounded ink square.
icon.svg holds the same drawing for people; ImageMagick here has no SVG
reader, so this script draws the shapes itself. Run it after changing the
mark and commit the results.
"""
import os
import struct
import subprocess
import sys
import tempfile

INK, VIOLET, LACE = "#0b0a10", "#8c7bff", "#f5f1ea"
# Mark shapes on the 32-grid, placed inside the rounded square.
MARK_SCALE, MARK_DX, MARK_DY = 0.8, 3.2, 3.6
STROKE = 3.4
LINE = ((8, 6), (8, 26))
RING = ((18.5, 18), 6.3)
DOT = ((26, 9), 2.4)


def draw(size, out):
    k = size / 32.0

    def pt(x, y):
        return ((x * MARK_SCALE + MARK_DX) * k, (y * MARK_SCALE + MARK_DY) * k)

    (x1, y1), (x2, y2) = (pt(*LINE[0]), pt(*LINE[1]))
    (cx, cy), r = pt(*RING[0]), RING[1] * MARK_SCALE * k
    (dx, dy), dr = pt(*DOT[0]), DOT[1] * MARK_SCALE * k
    width = STROKE * MARK_SCALE * k
    corner = 7 * k
    subprocess.run(
        ["convert", "-size", f"{size}x{size}", "xc:none",
         "-fill", INK, "-draw", f"roundrectangle 0,0 {size - 1},{size - 1} {corner},{corner}",
         "-fill", "none", "-stroke", VIOLET, "-strokewidth", f"{width:.3f}",
         "-draw", f"stroke-linecap round line {x1:.3f},{y1:.3f} {x2:.3f},{y2:.3f}",
         "-draw", f"circle {cx:.3f},{cy:.3f} {cx + r:.3f},{cy:.3f}",
         "-stroke", "none", "-fill", LACE,
         "-draw", f"circle {dx:.3f},{dy:.3f} {dx + dr:.3f},{dy:.3f}",
         "-strip", f"PNG32:{out}"],
        check=True)


def icns(entries, out):
    """The icns container: a header, then (type, length, PNG bytes) per entry."""
    body = b""
    for kind, path in entries:
        data = open(path, "rb").read()
        body += kind.encode() + struct.pack(">I", 8 + len(data)) + data
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main():
    icons = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config", "icons")
    with tempfile.TemporaryDirectory() as tmp:
        png = {}
        for size in (16, 24, 32, 48, 64, 128, 256, 512):
            png[size] = os.path.join(tmp, f"{size}.png")
            draw(size, png[size])
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            subprocess.run(["cp", png[size], os.path.join(icons, name)], check=True)
        subprocess.run(["convert", *(png[s] for s in (16, 24, 32, 48, 64, 256)),
                        os.path.join(icons, "icon.ico")], check=True)
        icns([("ic11", png[32]), ("ic12", png[64]), ("ic07", png[128]), ("ic13", png[256]),
              ("ic08", png[256]), ("ic14", png[512]), ("ic09", png[512])],
             os.path.join(icons, "icon.icns"))
        subprocess.run(["convert", png[32], "-depth", "8", f"rgba:{os.path.join(icons, '32x32.rgba')}"],
                       check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
