#!/usr/bin/env bash
# qkgif render end to end: the frames match Pillow's compositing where the
# two agree (and differ only as documented where they do not), the contact
# sheet shows each frame, and damaged or oversized files give one error line.
source "$(dirname "$0")/tool_checks.sh"
fixtures=$root/tests/fixtures/gif

# like_pillow GIF DIR [inside|outside X Y W H]: every frame-NNN.png in DIR
# holds the RGBA frame Pillow composites from GIF (colours compared where
# opaque).  With a rectangle, pixels inside (or outside) it may instead be
# transparent in ours where Pillow paints them opaque, and some must be:
# Pillow fills the canvas around the first frame with the background colour
# and a disposed rectangle with a colour of its own, where we leave them
# transparent, as browsers do.
like_pillow() {
    /usr/bin/python3 - "$@" <<'PY'
import glob, sys
from PIL import Image, ImageSequence
gif = Image.open(sys.argv[1])
ours = sorted(glob.glob(sys.argv[2] + "/frame-*.png"))
where = sys.argv[3] if len(sys.argv) > 3 else None
if where:
    rx, ry, rw, rh = map(int, sys.argv[4:8])
frames = [f.convert("RGBA") for f in ImageSequence.Iterator(gif)]
assert len(frames) == len(ours), (len(frames), len(ours))
allowed = 0
for i, (theirs, path) in enumerate(zip(frames, ours)):
    png = Image.open(path)
    assert png.mode == "RGBA" and png.size == theirs.size, (png.mode, png.size)
    for k, (a, b) in enumerate(zip(theirs.getdata(), png.getdata())):
        if a[3] == b[3] and (a[3] == 0 or a[:3] == b[:3]):
            continue
        x, y = k % png.size[0], k // png.size[0]
        inside = rx <= x < rx + rw and ry <= y < ry + rh if where else False
        if where and b[3] == 0 and inside == (where == "inside"):
            allowed += 1
            continue
        sys.exit("frame %d pixel %d: Pillow %s, ours %s" % (i + 1, k, a, b))
assert allowed > 0 or not where, "expected pixels left transparent"
PY
}

check "render --help prints usage" bash -c "'$tool' render --help | grep -q 'usage: qkgif render'"
check "render without DIR fails with one line" bash -c "! '$tool' render x.gif 2>'$work/err' && [ \$(wc -l <'$work/err') -eq 1 ]"
check "an unknown option fails with one line" bash -c "! '$tool' render --fast x.gif d 2>'$work/err' && [ \$(wc -l <'$work/err') -eq 1 ]"

"$tool" render -v "$root/samples/sample.gif" "$work/sample" >"$work/sample.out"
check "the sample: loop count and duration" bash -c "grep -qx 'loop count: 0 (forever)' '$work/sample.out' &&
    grep -qx 'duration: 1.20 s in 3 frames' '$work/sample.out' && grep -qx 'frame 3: $work/sample/frame-003.png, delay 0.60 s' '$work/sample.out'"
for name in sample:$root/samples/sample.gif pillow:$fixtures/pillow-anim-disposal-transparency.gif \
            pillow-local:$fixtures/pillow-anim-local-palettes.gif gifsicle:$fixtures/gifsicle-anim-disposal-transparency.gif \
            gifsicle-local:$fixtures/gifsicle-anim-local-palettes.gif; do
    label=${name%%:*} gif=${name#*:}
    rm -rf "$work/$label"
    "$tool" render "$gif" "$work/$label" >/dev/null
    check "$label: every frame as Pillow composites it" like_pillow "$gif" "$work/$label"
done
"$tool" render "$fixtures/magick-anim-offset-dispose.gif" "$work/magick" >/dev/null
check "disposal 2 clears frame 2's rectangle to transparent" \
    like_pillow "$fixtures/magick-anim-offset-dispose.gif" "$work/magick" inside 4 3 10 7
"$tool" render "$fixtures/gifsicle-offset-frame.gif" "$work/offset" >/dev/null
check "the canvas around an offset frame stays transparent" \
    like_pillow "$fixtures/gifsicle-offset-frame.gif" "$work/offset" outside 7 5 12 9

# like_magick GIF [HOLES]: qkgif render's frames of GIF are exactly those of
# ImageMagick's -coalesce (colours compared where opaque), and HOLES of their
# pixels are transparent when given.
like_magick() {
    local name
    name=$(basename "$1" .gif)
    rm -rf "$work/ours-$name" "$work/magick-$name" && mkdir -p "$work/magick-$name"
    "$tool" render "$1" "$work/ours-$name" >/dev/null &&
        /usr/bin/convert "$1" -coalesce "$work/magick-$name/f-%04d.png" &&
        /usr/bin/python3 - "$work/ours-$name" "$work/magick-$name" "${2:-}" <<'PY'
import glob, sys
from PIL import Image
ours = sorted(glob.glob(sys.argv[1] + "/frame-*.png"))
theirs = sorted(glob.glob(sys.argv[2] + "/f-*.png"))
assert len(ours) == len(theirs) > 0, (len(ours), len(theirs))
holes = 0
for i, (mine, path) in enumerate(zip(ours, theirs)):
    a, b = Image.open(path).convert("RGBA"), Image.open(mine).convert("RGBA")
    assert a.size == b.size, (i + 1, a.size, b.size)
    for k, (p, q) in enumerate(zip(a.getdata(), b.getdata())):
        assert p[3] == q[3] and (p[3] == 0 or p[:3] == q[:3]), (i + 1, k, p, q)
        holes += q[3] == 0
assert not sys.argv[3] or holes == int(sys.argv[3]), holes
PY
}

# bounce.gif has frames restored to the previous canvas before a kept one,
# where Pillow 9.4 drops the kept frame; ImageMagick composites it as
# browsers do, the transparent hole of 12x8 left by disposal 2 included.
check "bounce.gif: every frame as ImageMagick coalesces it" like_magick "$root/samples/bounce.gif" 96
# Animations from other projects' test suites: every disposal method, frames
# with and without transparency, palettes missing or too small, many frames.
corpus=$root/../shared/corpus
[ -d "$corpus" ] || echo "skipped: the animations from other projects' test suites ($corpus is not there)"
for name in pillow/dispose_prev pillow/dispose_prev_first_frame pillow/dispose_bgnd pillow/dispose_bgnd_transparency \
            pillow/dispose_none pillow/missing_background pillow/background_outside_palette \
            pillow/no_palette_with_transparency pillow/test_extents pillow/iss634 wuffs/animated-red-blue wuffs/muybridge; do
    if [ -f "$corpus/$name.gif" ]; then
        check "$name: every frame as ImageMagick coalesces it" like_magick "$corpus/$name.gif"
    elif [ -d "$corpus" ]; then
        echo "skipped: $name (not in $corpus)"
    fi
done

# The sheet of the sample: its frames are 24x16, enlarged 6 times, in tiles
# of 144 pixels with gaps of 6; each opaque frame pixel fills its square.
"$tool" render "$root/samples/sample.gif" "$work/sheet" --sheet >"$work/sheet.out"
check "--sheet writes one PNG and no frames" bash -c "[ -f '$work/sheet/sheet.png' ] && ! ls '$work/sheet' | grep -q frame- &&
    grep -qx 'duration: 1.20 s in 3 frames' '$work/sheet.out'"
check "the sheet shows each frame enlarged in its tile" /usr/bin/python3 - "$work/sheet/sheet.png" "$work/sample" <<'PY'
import sys
from PIL import Image
sheet = Image.open(sys.argv[1]).convert("RGBA")
for i, (tx, ty) in enumerate([(6, 6), (156, 6), (6, 6 + 96 + 16 + 6)]):
    frame = Image.open("%s/frame-%03d.png" % (sys.argv[2], i + 1))
    for y in range(16):
        for x in range(24):
            want = frame.getpixel((x, y))
            if want[3] == 255:
                for dy in (0, 5):
                    for dx in (0, 5):
                        got = sheet.getpixel((tx + 6 * x + dx, ty + 6 * y + dy))
                        assert got == want, (i, x, y, got, want)
PY

# Cut the sample inside its last frame: all three frames are written, the
# last one incomplete, then one error line names it.
head -c 222 "$root/samples/sample.gif" >"$work/cut.gif"
check "a cut file: frames written, then an error naming the frame" bash -c "
    ! '$tool' render -v '$work/cut.gif' '$work/cut' >'$work/out' 2>'$work/err' &&
    [ -f '$work/cut/frame-003.png' ] && [ \$(wc -l <'$work/err') -eq 1 ] && grep -q 'frame 3' '$work/err' &&
    grep -q 'frame 3: .*incomplete' '$work/out'"
printf 'GIF89a\377\377\377\377\000\000\000;' >"$work/huge.gif"
check "a canvas over the limit is refused" bash -c "
    ! '$tool' render '$work/huge.gif' '$work/huge' 2>'$work/err' && grep -q 'over the limit' '$work/err' && [ ! -d '$work/huge' ]"
printf 'not a gif at all' >"$work/text.gif"
check "not a GIF file" bash -c "! '$tool' render '$work/text.gif' '$work/text' 2>'$work/err' && grep -q 'text.gif: not a GIF file' '$work/err'"

finish
