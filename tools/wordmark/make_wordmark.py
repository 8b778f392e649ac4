#!/usr/bin/python3
"""Writes internal/web/static/wordmark.svg: the product name as outlined
letter shapes of the Inter typeface (SIL Open Font Licence), so the mark
looks the same without the font. Run once by hand; the output is committed.

Needs Debian's fonts-inter and python3-fonttools:
    /usr/bin/python3 tools/wordmark/make_wordmark.py [OUTPUT]
"""
import sys

from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

FONT = "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf"
TEXT = "Quorvane"
# The view box the stylesheet's mask expects (aspect ratio 439 : 95), the
# baseline at y = 0.
VIEW_X, VIEW_Y, VIEW_W, VIEW_H = 1, -74, 439, 95
FILL = "#0b3550"
TRACKING = -0.01  # em, a touch tighter than the face's default


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "internal/web/static/wordmark.svg"
    font = TTFont(FONT)
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    upm = font["head"].unitsPerEm
    names = [cmap[ord(c)] for c in TEXT]

    # Lay the letters out in font units, then scale so the ink spans the
    # view box's width exactly, starting at its left edge.
    placed = []
    x = 0.0
    for name in names:
        placed.append((name, x))
        x += glyphs[name].width + TRACKING * upm
    bounds = BoundsPen(glyphs)
    for name, dx in placed:
        glyphs[name].draw(TransformPen(bounds, (1, 0, 0, 1, dx, 0)))
    x_min, y_min, x_max, y_max = bounds.bounds
    scale = VIEW_W / (x_max - x_min)
    top, bottom = -y_max * scale, -y_min * scale
    if top < VIEW_Y or bottom > VIEW_Y + VIEW_H:
        sys.exit(f"letters ({top:.1f} to {bottom:.1f}) do not fit the view box")

    paths = []
    for name, dx in placed:
        pen = SVGPathPen(glyphs, ntos=lambda v: f"{v:.2f}".rstrip("0").rstrip("."))
        # Font units point up; SVG's y axis points down.
        glyphs[name].draw(TransformPen(pen, (scale, 0, 0, -scale, (dx - x_min) * scale + VIEW_X, 0)))
        paths.append(pen.getCommands())
    svg = (
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="{VIEW_X} {VIEW_Y} {VIEW_W} {VIEW_H}" '
        f'role="img" aria-label="{TEXT}">\n'
        f"<title>{TEXT}</title>\n"
        f'<path fill="{FILL}" d="{"".join(paths)}"/>\n'
        "</svg>\n"
    )
    with open(out, "w", encoding="utf-8") as f:
        f.write(svg)
    print(f"{out}: {len(svg)} bytes, letters from y {top:.1f} to {bottom:.1f}")


if __name__ == "__main__":
    main()
