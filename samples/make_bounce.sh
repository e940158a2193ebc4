#!/usr/bin/env bash
# Makes samples/bounce.gif, the animation the README's "Animations" section
# shows: Pillow draws each frame's picture, gifsicle puts them together with
# explicit offsets, transparency, delays and disposal methods, so that the
# file exercises each rule a viewer applies:
#   frame 1     the scene (sky and ground), kept;
#   frames 2-5  a ball with transparent corners, each restored to the
#               previous canvas (disposal 3): it moves without a trail;
#   frame 6     a star with transparent corners, kept (disposal 1): it stays;
#   frame 7     a dark box, restored to background (disposal 2): frame 8
#               shows a transparent hole where it was;
#   frame 8     the ball again, over the hole's neighbourhood.
# Needs python3-pil and gifsicle (Debian packages).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
out = sys.argv[1]
palette = [135, 206, 235,  60, 160, 60,  220, 40, 40,  250, 210, 40,
           40, 40, 40,  255, 255, 255,  255, 0, 255,  30, 60, 200]
SKY, GROUND, RED, YELLOW, DARK, WHITE, KEY, BLUE = range(8)

def picture(rows):
    image = Image.new("P", (len(rows[0]), len(rows)))
    image.putpalette(palette + [0] * (768 - len(palette)))
    image.putdata([int(c) for row in rows for c in row])
    return image

scene = [[SKY] * 48 for _ in range(24)] + [[GROUND] * 48 for _ in range(8)]
for x in range(48):
    if x % 6 < 3:
        scene[24][x] = BLUE
picture(scene).save(out + "/scene.gif")

ball = ["66222266", "62255226", "22555222", "22252222", "22222222", "22222222", "62222226", "66222266"]
picture(ball).save(out + "/ball.gif", transparency=KEY)
star = ["66633666", "66633666", "33333333", "63333336", "66333366", "63366336", "36666663", "66666666"]
picture(star).save(out + "/star.gif", transparency=KEY)
picture([[DARK] * 12 for _ in range(8)]).save(out + "/box.gif")
PY

cd "$work"
gifsicle --no-warnings --loopcount=forever \
    --delay 50 --disposal none scene.gif \
    --delay 15 --disposal previous -p 2,16 ball.gif -p 12,8 ball.gif -p 22,16 ball.gif -p 32,8 ball.gif \
    --delay 30 --disposal none -p 20,2 star.gif \
    --delay 30 --disposal background -p 30,14 box.gif \
    --delay 60 --disposal previous -p 22,16 ball.gif \
    --comment "qkgif sample: disposal methods and transparency" >"$here/bounce.gif"
