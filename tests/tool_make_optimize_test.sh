#!/usr/bin/env bash
# qkgif encode on true-colour PNGs, qkgif make and qkgif optimize end to end:
# what they write composites (through qkgif render) to the source pixels
# where those fit a palette, to the same frames for optimize, and every
# failure gives one line and the documented exit status.
source "$(dirname "$0")/tool_checks.sh"
python=/usr/bin/python3
fixtures=$root/tests/fixtures/gif
fails_with() { # status, pattern, command...
    local status=$1 pattern=$2; shift 2
    "$@" >/dev/null 2>"$work/err"
    [ $? -eq "$status" ] && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q -- "$pattern" "$work/err"
}

# Sources: PNGs of every colour type and depth, with few colours (kept
# exactly) and with many (quantized), and frames for an animation.
"$python" - "$work" <<'EOF'
import random, sys
from PIL import Image
work = sys.argv[1]
random.seed(13)
few = [(random.randrange(256), random.randrange(256), random.randrange(256)) for _ in range(40)]
def pixels(size, colours):
    return [colours[random.randrange(len(colours))] for _ in range(size[0] * size[1])]
rgb = Image.new('RGB', (37, 23)); rgb.putdata(pixels(rgb.size, few)); rgb.save(work + '/rgb.png')
rgba = Image.new('RGBA', (30, 20))
rgba.putdata([c + ((0,) if random.random() < 0.2 else (255,)) for c in pixels(rgba.size, few)])
rgba.save(work + '/rgba.png')
grey = Image.new('L', (16, 9)); grey.putdata([random.randrange(0, 256, 8) for _ in range(144)]); grey.save(work + '/grey.png')
grey.convert('LA').save(work + '/grey-alpha.png')
Image.new('I;16', (8, 8), 4000).save(work + '/grey16.png')
Image.new('1', (9, 5), 1).save(work + '/bilevel.png')
many = Image.new('RGB', (128, 96))
many.putdata([(x * 2, y * 2 + (x & 7), (x + y * 3) & 255) for y in range(96) for x in range(128)])
many.save(work + '/many.png')
# Frames: a ball crossing a still background, then the same frame twice,
# then a frame with a transparent hole.
for i in range(5):
    im = Image.new('RGBA', (40, 24), (30, 60, 90, 255))
    for y in range(24):
        for x in range(40):
            if (x - 6 - 7 * min(i, 3)) ** 2 + (y - 12) ** 2 < 20:
                im.putpixel((x, y), (250, 200, 10, 255))
            if i == 4 and 30 <= x < 36 and 2 <= y < 8:
                im.putpixel((x, y), (0, 0, 0, 0))
    im.save('%s/frame-%d.png' % (work, i))
EOF
# same_pixels SOURCE.png GIF: the GIF's only frame, composited by qkgif
# render, holds the PNG's pixels (transparent where alpha is below 128).
same_pixels() {
    rm -rf "$work/r" && "$tool" render "$2" "$work/r" >/dev/null && "$python" - "$1" "$work/r/frame-001.png" <<'EOF'
import sys
from PIL import Image
src, out = Image.open(sys.argv[1]).convert('RGBA'), Image.open(sys.argv[2]).convert('RGBA')
assert src.size == out.size
for k, (a, b) in enumerate(zip(src.getdata(), out.getdata())):
    if a[3] < 128:
        assert b[3] == 0, (k, a, b)
    else:
        assert b == a[:3] + (255,), (k, a, b)
EOF
}
psnr_above() { # SOURCE.png GIF DB
    rm -rf "$work/r" && "$tool" render "$2" "$work/r" >/dev/null && "$python" - "$1" "$work/r/frame-001.png" "$3" <<'EOF'
import math, sys
from PIL import Image
a, b = Image.open(sys.argv[1]).convert('RGB'), Image.open(sys.argv[2]).convert('RGB')
err = sum((p - q) ** 2 for x, y in zip(a.getdata(), b.getdata()) for p, q in zip(x, y)) / (3 * a.size[0] * a.size[1])
value = 10 * math.log10(255 ** 2 / err)
assert value >= float(sys.argv[3]), value
EOF
}

# --- encode -------------------------------------------------------------------
for name in rgb rgba grey grey-alpha bilevel; do
    check "encode keeps the colours of a $name PNG exactly" \
        bash -c "'$tool' encode '$work/$name.png' '$work/$name.gif' && $(declare -f same_pixels); work='$work' tool='$tool' python='$python' same_pixels '$work/$name.png' '$work/$name.gif'"
done
# 16-bit samples are cut to their high byte: 4000 becomes 15.
check "encode takes a 16-bit grey PNG by its high bytes" \
    bash -c "'$tool' encode '$work/grey16.png' '$work/grey16.gif' && rm -rf '$work/g16' && '$tool' render '$work/grey16.gif' '$work/g16' >/dev/null &&
             '$python' -c \"from PIL import Image; assert set(Image.open('$work/g16/frame-001.png').getdata()) == {(15, 15, 15, 255)}\""
check "encode quantizes a PNG of many colours to 256" \
    bash -c "'$tool' encode '$work/many.png' '$work/many.gif' && '$tool' info '$work/many.gif' | grep -q 'global palette 256 entries'"
check "the quantized picture is close to its source" psnr_above "$work/many.png" "$work/many.gif" 33 # now 33.9; ImageMagick 30.6
check "encode --colors 16 --dither none writes 16 colours" \
    bash -c "'$tool' encode '$work/many.png' '$work/many16.gif' --colors 16 --dither none &&
             '$tool' info '$work/many16.gif' | grep -q 'global palette 16 entries'"
check "fewer colours give more error, still bounded" psnr_above "$work/many.png" "$work/many16.gif" 22 # now 22.7
check "encode --comment goes with true colour too" \
    bash -c "'$tool' encode '$work/rgb.png' '$work/c.gif' --comment 'hello there' && '$tool' info '$work/c.gif' | grep -q 'comment: \"hello there\"'"
check "encode --colors 1 is a usage error (2)" fails_with 2 "--colors" "$tool" encode "$work/rgb.png" "$work/x.gif" --colors 1
check "encode --dither sometimes is a usage error (2)" fails_with 2 "--dither" "$tool" encode "$work/rgb.png" "$work/x.gif" --dither sometimes
check "a failed encode leaves no file" bash -c "! '$tool' encode '$work/many.png' /dev/full 2>/dev/null && ! ls '$work'/.*tmp* 2>/dev/null"

# --- make ---------------------------------------------------------------------
frames=("$work"/frame-{0,1,2,3,3,4}.png)
check "make --help prints usage" bash -c "'$tool' make --help | grep -q 'usage: qkgif make OUT.gif FRAME.png'"
check "make writes an animation" "$tool" make "$work/anim.gif" "${frames[@]}" --delay 7 --loop 2
"$tool" render -v "$work/anim.gif" "$work/anim" >"$work/anim.txt"
check "identical frames are merged, their delays added" \
    bash -c "grep -qx 'duration: 0.42 s in 5 frames' '$work/anim.txt' && grep -q 'frame 4: .*delay 0.14 s' '$work/anim.txt'"
check "the loop count is written" grep -qx 'loop count: 2 (2 repeats)' "$work/anim.txt"
for i in 0 1 2 3; do
    check "frame $((i + 1)) shows its PNG" bash -c "$(declare -f same_pixels); rm -rf '$work/r'; mkdir -p '$work/r'; cp '$work/anim/frame-00$((i + 1)).png' '$work/r/frame-001.png';
        '$python' - '$work/frame-$i.png' '$work/r/frame-001.png' <<'EOF'
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]).convert('RGBA'), Image.open(sys.argv[2]).convert('RGBA')
assert all((p[3] < 128 and q[3] == 0) or q == p[:3] + (255,) for p, q in zip(a.getdata(), b.getdata()))
EOF"
done
check "the last frame's hole is transparent" "$python" -c "
from PIL import Image
im = Image.open('$work/anim/frame-005.png')
assert im.getpixel((31, 3))[3] == 0 and im.getpixel((20, 20))[3] == 255"
check "the images after the first are cropped" bash -c "'$tool' info '$work/anim.gif' | grep -q 'image 2: at [1-9]'"
check "make and encode write the same file with --threads 1 and --threads 3" \
    bash -c "'$tool' make '$work/t1.gif' ${frames[*]} --threads 1 && '$tool' make '$work/t3.gif' ${frames[*]} --threads=3 &&
             cmp -s '$work/t1.gif' '$work/t3.gif' && '$tool' encode '$work/many.png' '$work/e1.gif' --threads 1 &&
             '$tool' encode '$work/many.png' '$work/e3.gif' --threads 3 && cmp -s '$work/e1.gif' '$work/e3.gif'"
check "make --threads -1 is a usage error (2)" fails_with 2 "--threads" "$tool" make "$work/x.gif" "$work/rgb.png" --threads -1
check "make of frames of different sizes fails (1)" fails_with 1 "but the first frame is" "$tool" make "$work/x.gif" "$work/frame-0.png" "$work/rgb.png"
check "make without frames is a usage error (2)" fails_with 2 "at least one FRAME" "$tool" make "$work/x.gif"
check "make --delay -3 is a usage error (2)" fails_with 2 "--delay" "$tool" make "$work/x.gif" "$work/frame-0.png" --delay -3
check "make of a missing frame fails (1)" fails_with 1 "missing.png" "$tool" make "$work/x.gif" "$work/missing.png"
head -c 120 "$work/frame-1.png" >"$work/cut.png"
check "make of a cut picture among others, read on several threads, fails on it (1)" \
    fails_with 1 "cut.png" "$tool" make "$work/x.gif" "${frames[@]:0:2}" "$work/cut.png" "${frames[@]:2}" --threads 3
check "the failed makes left no file" bash -c "[ ! -e '$work/x.gif' ]"
check "make --quality 20 writes less than --quality 100" bash -c "
    '$tool' make '$work/q100.gif' '$work/many.png' '$work/many.png' --quality 100 &&
    '$tool' make '$work/q20.gif' '$work/many.png' '$work/many.png' --quality 20 &&
    [ \$(stat -c %s '$work/q20.gif') -lt \$(stat -c %s '$work/q100.gif') ]"
check "encode --quality 20 writes less than --quality 100" bash -c "
    '$tool' encode '$work/many.png' '$work/e100.gif' --quality 100 && '$tool' encode '$work/many.png' '$work/e20.gif' --quality 20 &&
    [ \$(stat -c %s '$work/e20.gif') -lt \$(stat -c %s '$work/e100.gif') ]"
check "make --quality 0 is a usage error (2)" fails_with 2 "--quality" "$tool" make "$work/x.gif" "$work/frame-0.png" --quality 0
check "encode --quality 101 is a usage error (2)" fails_with 2 "--quality" "$tool" encode "$work/many.png" "$work/x.gif" --quality 101

# --- optimize -----------------------------------------------------------------
# same_frames IN OUT: the two composite to the same frames with the same delays.
same_frames() {
    rm -rf "$work/a" "$work/b" &&
        "$tool" render "$1" "$work/a" | sed "s|$work/a/||" >"$work/a.txt" &&
        "$tool" render "$2" "$work/b" | sed "s|$work/b/||" >"$work/b.txt" &&
        cmp -s "$work/a.txt" "$work/b.txt" &&
        for f in "$work"/a/*.png; do cmp -s "$f" "$work/b/$(basename "$f")" || return 1; done
}
check "optimize --help prints usage" bash -c "'$tool' optimize --help | grep -q 'usage: qkgif optimize IN.gif OUT.gif'"
for gif in "$fixtures"/gifsicle-anim-disposal-transparency.gif "$fixtures"/pillow-anim-disposal-transparency.gif \
           "$fixtures"/magick-anim-offset-dispose.gif "$fixtures"/pillow-anim-local-palettes.gif \
           "$fixtures"/gifsicle-offset-frame.gif "$root"/samples/bounce.gif "$root"/samples/sample.gif "$work/anim.gif"; do
    name=$(basename "$gif" .gif)
    check "optimize $name: the same frames, delays and loop count" \
        bash -c "'$tool' optimize '$gif' '$work/opt-$name.gif' && $(declare -f same_frames); work='$work' tool='$tool' same_frames '$gif' '$work/opt-$name.gif'"
done
# Structures other viewers read unlike browsers, and what the output holds
# instead (tests/viewer_check.py shows them in Pillow, ImageMagick and
# gifsicle): one loop block with the count of the last; no first image of
# disposal 3; a first image over a partly uncovered canvas with a
# transparent index; images that add up to more than 256 colours in a frame
# kept as they stand.
"$python" - "$work" "$root/tests" <<'EOF2'
import sys
sys.path.insert(0, sys.argv[2])
from viewer_check import write_gif
work = sys.argv[1]
pal = [(10, 20, 30), (200, 0, 0), (0, 200, 0), (0, 0, 200)]
def img(left, top, w, h, index, disposal=1, transparent=None, palette=None):
    return dict(left=left, top=top, width=w, height=h, indices=[index] * (w * h), palette=palette,
                transparent=transparent, disposal=disposal, delay=10)
write_gif(work + '/loops.gif', (8, 8), pal, 0, [3, 7], [img(0, 0, 8, 8, 1), img(2, 2, 3, 3, 2)])
write_gif(work + '/first-dispose-3.gif', (8, 8), pal, 0, [0], [img(0, 0, 8, 8, 1, 3, 3), img(2, 2, 3, 3, 2, 1, 3)])
write_gif(work + '/uncovered.gif', (8, 8), pal, 0, [0], [img(2, 2, 4, 4, 1), img(3, 3, 2, 2, 2)])
tiles = []
for n in range(4):
    colours = [((n * 64 + i) % 256, i, (i * 7 + n) % 256) for i in range(256)]
    tiles.append(dict(left=16 * (n % 2), top=16 * (n // 2), width=16, height=16, indices=list(range(256)),
                      palette=colours, transparent=None, disposal=1, delay=10))
write_gif(work + '/tiles.gif', (32, 32), None, 0, [], tiles)
EOF2
# (qkgif render names the first loop block's count, so for loops.gif only
# the frames are compared.)
optimized_info() { "$tool" optimize "$work/$1.gif" "$work/opt-$1.gif" && "$tool" info "$work/opt-$1.gif"; }
same_pixels() {
    rm -rf "$work/a" "$work/b" && "$tool" render "$1" "$work/a" >/dev/null && "$tool" render "$2" "$work/b" >/dev/null &&
        [ "$(ls "$work/a")" = "$(ls "$work/b")" ] &&
        for f in "$work"/a/*.png; do cmp -s "$f" "$work/b/$(basename "$f")" || return 1; done
}
while IFS='|' read -r name pattern what; do
    check "optimize $name: the same frames, and $what" \
        bash -c "$(declare -f same_pixels optimized_info); work='$work' tool='$tool'; optimized_info $name | grep -Eq -- '$pattern' &&
                 same_pixels '$work/$name.gif' '$work/opt-$name.gif'"
done <<'TABLE'
loops|^image 2: |both images
first-dispose-3|^image 1: .*disposal 2|a first image of disposal 2, not 3
uncovered|^image 1: at 2,2, 4x4, .*transparent index|a transparent index on the first image
tiles|^image 4: at 16,16, 16x16, .*local palette 256|the images of 256 colours kept as they stand
TABLE
check "optimize loops: the loop block with the last count alone" \
    bash -c "[ \"\$('$tool' info '$work/opt-loops.gif' | grep '^application')\" = 'application: NETSCAPE2.0, loop count 7' ]"
check "optimize uncovered: a background index beyond the colour table" \
    bash -c "'$tool' info '$work/opt-uncovered.gif' | grep -q '^screen: 8x8, global palette [0-9]* entries, background 255'"
check "optimize makes bounce.gif no larger" bash -c "[ \$(stat -c %s '$work/opt-bounce.gif') -le \$(stat -c %s '$root/samples/bounce.gif') ]"
cp "$root/samples/sample.gif" "$work/kept.gif"
printf 'GIF89a' >"$work/short.gif"
check "optimize of a file that is no GIF fails (1) and leaves OUT as it was" \
    bash -c "$(declare -f fails_with); work='$work'; fails_with 1 'short.gif: cut off after 6 bytes' '$tool' optimize '$work/short.gif' '$work/kept.gif' &&
             cmp -s '$work/kept.gif' '$root/samples/sample.gif'"
check "optimize --quality 30 writes a lossy file of the same frames and delays" bash -c "
    '$tool' optimize '$root/samples/bounce.gif' '$work/lossy.gif' --quality 30 &&
    [ \"\$('$tool' render -v '$root/samples/bounce.gif' '$work/la' | sed -n 's/.*, delay/delay/p')\" = \"\$('$tool' render -v '$work/lossy.gif' '$work/lb' | sed -n 's/.*, delay/delay/p')\" ] &&
    [ \$(stat -c %s '$work/lossy.gif') -le \$(stat -c %s '$work/opt-bounce.gif') ]"
check "optimize --quality 0 is a usage error (2)" fails_with 2 "--quality" "$tool" optimize --quality 0 a.gif b.gif
check "optimize to a full disk fails (1)" fails_with 1 "/dev/full" "$tool" optimize "$root/samples/sample.gif" /dev/full
check "optimize with one name is a usage error (2)" fails_with 2 "IN.gif and OUT.gif" "$tool" optimize "$root/samples/sample.gif"
check "optimize --fast is a usage error (2)" fails_with 2 "unknown option" "$tool" optimize --fast a.gif b.gif

finish
