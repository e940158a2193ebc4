#!/usr/bin/env bash
# Makes samples/orbit.gif, the animation of the README's "Making GIFs"
# section, from true-colour frames: Pillow draws eight RGBA frames of a
# shaded ball circling over a sky gradient (thousands of colours each, and
# a transparent corner), `qkgif make` turns them into a GIF, and `qkgif
# render --sheet` shows what a viewer makes of it.  samples/orbit-frames.png
# tiles the source frames the same way, for the comparison.
# Usage: samples/make_orbit.sh [QKGIF]   (the tool, build/tools/qkgif by default)
# Needs python3-pil (a Debian package).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:-$here/../build/tools/qkgif}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$here/orbit-frames.png" <<'PY'
import math, sys
from PIL import Image
out, tiles = sys.argv[1], sys.argv[2]
w, h, n = 96, 64, 8
frames = []
for i in range(n):
    im = Image.new('RGBA', (w, h))
    cx = w / 2 + 28 * math.cos(2 * math.pi * i / n)
    cy = h / 2 + 16 * math.sin(2 * math.pi * i / n)
    for y in range(h):
        for x in range(w):
            if x + y < 14:          # a transparent corner
                continue
            r, g, b = int(40 + 120 * y / h), int(90 + 100 * y / h), int(200 - 40 * x / w)
            d = math.hypot(x - cx, y - cy)
            if d < 11:              # a ball lit from the upper left
                light = max(0.0, 1 - math.hypot(x - cx + 4, y - cy + 4) / 16)
                r, g, b = int(200 + 55 * light), int(60 + 170 * light), int(40 + 120 * light)
            im.putpixel((x, y), (r, g, b, 255))
    im.save('%s/frame-%d.png' % (out, i))
    frames.append(im)
# The source frames as one picture: enlarged twice, over a checkerboard,
# four to a row.
scale, gap = 2, 6
columns = 4
rows = (n + columns - 1) // columns
sheet = Image.new('RGB', (gap + columns * (w * scale + gap), gap + rows * (h * scale + gap)), (64, 64, 64))
for i, im in enumerate(frames):
    board = Image.new('RGBA', (w, h))
    board.putdata([(255, 255, 255, 255) if (x // 2 + y // 2) % 2 else (204, 204, 204, 255) for y in range(h) for x in range(w)])
    board.alpha_composite(im)
    sheet.paste(board.resize((w * scale, h * scale), Image.NEAREST),
                (gap + i % columns * (w * scale + gap), gap + i // columns * (h * scale + gap)))
sheet.save(tiles)
PY
"$tool" make "$here/orbit.gif" "$work"/frame-{0..7}.png --delay 8
"$tool" render "$here/orbit.gif" "$work/sheet" --sheet >/dev/null
cp "$work/sheet/sheet.png" "$here/orbit-sheet.png"
