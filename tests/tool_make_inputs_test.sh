#!/usr/bin/env bash
# What qkgif make takes besides PNGs: JPEGs, GIFs (their composited frames
# with their delays), a yuv4mpeg2 stream on standard input as ffmpeg writes
# it (checked against ffmpeg's own decoding), --fps and --delays; bad input
# is one message, exit 1 and nothing written; hostile pictures and
# animations are refused at once, in little memory.
source "$(dirname "$0")/tool_checks.sh"
sample=$root/samples/sample.gif
python=/usr/bin/python3
cd "$work" || exit 1
fails_with() { # status, pattern, command...: and no out.gif
    local status=$1 pattern=$2; shift 2
    rm -f out.gif
    "$@" >"$work/stdout" 2>"$work/err"
    local got=$?
    [ "$got" -eq "$status" ] && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q -e "$pattern" "$work/err" && [ ! -e out.gif ] ||
        { echo "exit $got, stderr: $(cat "$work/err")"; return 1; }
}
# delays GIF: the delays of its frames as qkgif info shows them.
delays() { "$tool" info "$1" | sed -n 's/^image [0-9]*: .*delay \([0-9]*\),.*/\1/p' | paste -sd,; }
# same_frames A B: the two composite to the same frames.
same_frames() {
    rm -rf fa fb && "$tool" render -q "$1" fa && "$tool" render -q "$2" fb &&
        [ "$(ls fa)" = "$(ls fb)" ] && for f in fa/*.png; do cmp -s "$f" "fb/${f#fa/}" || return 1; done
}
"$python" - <<'PY'
from PIL import Image
for i, colour in enumerate([(200, 30, 30), (30, 200, 30), (30, 30, 200)]):
    im = Image.new('RGB', (32, 24), colour)
    im.save('f%d.png' % i)
    im.save('f%d.jpg' % i, quality=95)
Image.new('RGB', (16, 16)).save('small.png')
PY

# --- GIF and JPEG inputs, delays -------------------------------------------------
check "make of a GIF: its frames as composited, with their delays" bash -c "
    $(declare -f same_frames); tool='$tool'
    '$tool' make g.gif '$sample' && same_frames g.gif '$sample' && [ \"\$('$tool' info g.gif | grep -c '^image')\" -eq 3 ]"
check "... and the delays 30,30,60 kept" bash -c "[ \"\$($(declare -f delays); tool='$tool' delays g.gif)\" = 30,30,60 ]"
check "make of two GIFs and a PNG, in order" bash -c "
    '$tool' extract -q '$sample' x && '$tool' make mixed.gif '$sample' x/image-001.png '$sample' &&
    '$tool' info mixed.gif | grep -q 'total delay 250 '"
check "make -v: a line for each frame, with its delay; none without" bash -c "
    '$tool' make -v v.gif f0.png f1.png --delay 7 >lines && grep -qx 'frame 2: f1.png, delay 7' lines &&
    [ -z \"\$('$tool' make v.gif f0.png f1.png)\" ]"
check "make of a PNG, a GIF and a JPEG on pipes (<(cat ...)), each read once" bash -c "
    '$tool' make pipes.gif <(cat f0.png) <(cat f1.jpg) && '$tool' info pipes.gif | grep -q '^summary: 2 images' &&
    '$tool' make pipes.gif <(cat '$sample') && '$tool' info pipes.gif | grep -q '^summary: 3 images, total delay 120 '"
check "make of /dev/zero: not a picture, at once" fails_with 1 "/dev/zero: not a PNG or JPEG file" timeout 10 "$tool" make out.gif /dev/zero
check "make of JPEGs" bash -c "'$tool' make j.gif f0.jpg f1.jpg f2.jpg && '$tool' info j.gif | grep -q '^summary: 3 images'"

# --- EXIF orientation -------------------------------------------------------------
# Photos tagged with each orientation, as JPEG (APP1) and PNG (eXIf), come
# upright as Pillow's exif_transpose turns them, which is how browsers show
# them: four quadrants of their own colours, on a picture wider than tall, so
# that each orientation gives another picture.
"$python" - <<'PY'
from PIL import Image
im = Image.new('RGB', (30, 20))
for x in range(30):
    for y in range(20):
        im.putpixel((x, y), (250 if x < 15 else 10, 250 if y < 10 else 10, 128))
for o in range(1, 9):
    exif = Image.Exif()
    exif[0x0112] = o
    im.save('o%d.jpg' % o, quality=95, exif=exif.tobytes())
    im.save('o%d.png' % o, exif=exif.tobytes())
Image.new('RGB', (20, 30), (9, 9, 9)).save('tall.png')
PY
check "encode of a photo of each EXIF orientation, JPEG and PNG: upright as exif_transpose turns it" "$python" -c "
import subprocess, sys
from PIL import Image, ImageChops, ImageOps
for o in range(1, 9):
    for kind in ('jpg', 'png'):
        subprocess.run([sys.argv[1], 'encode', 'o%d.%s' % (o, kind), 'o.gif'], check=True)
        want = ImageOps.exif_transpose(Image.open('o%d.%s' % (o, kind))).convert('RGB')
        got = Image.open('o.gif').convert('RGB')
        if got.size != want.size or ImageChops.difference(got, want).getbbox():
            sys.exit('o%d.%s: the GIF (%dx%d) is not the picture exif_transpose turns upright' % ((o, kind) + got.size))
" "$tool"
check "encode --no-orient keeps the photo as stored; from standard input it is turned" bash -c "
    '$tool' encode --no-orient o6.jpg s.gif && '$tool' info s.gif | grep -q '^screen: 30x20' &&
    '$tool' encode - u.gif <o6.jpg && '$tool' info u.gif | grep -q '^screen: 20x30'"
check "make compares the sizes of frames upright" bash -c "
    '$tool' make t.gif o8.jpg tall.png o6.png && '$tool' info t.gif | grep -q '^screen: 20x30'"
check "make --no-orient: the stored size differs" fails_with 1 "tall.png: 20x30, but the first frame is 30x20" \
    "$tool" make out.gif o8.jpg tall.png --no-orient
check "--delays gives each frame its delay" bash -c "
    '$tool' make d.gif f0.png f1.png f2.png --delays=5,10,15 && [ \"\$($(declare -f delays); tool='$tool' delays d.gif)\" = 5,10,15 ]"
check "--fps 25: 4 hundredths a frame" bash -c "
    '$tool' make p.gif f0.png f1.png f2.png --fps 25 && [ \"\$($(declare -f delays); tool='$tool' delays p.gif)\" = 4,4,4 ]"
check "--fps 30: delays that add up to the frames' time (3,4,3)" bash -c "
    '$tool' make p.gif f0.png f1.png f2.png --fps=30 && [ \"\$($(declare -f delays); tool='$tool' delays p.gif)\" = 3,4,3 ]"
# Frame 214749 at 0.01 frames a second starts past 2^31 hundredths.
check "--fps 0.01 over 214760 frames: each shows 100 s, the total past 2^31 hundredths" bash -c "
    '$python' -c 'import sys; sys.stdout.buffer.write(b\"YUV4MPEG2 W1 H1 F25:1 C444\\n\" + b\"FRAME\\n\\x80\\x80\\x80\" * 214760)' >long.y4m &&
    '$tool' make slow.gif long.y4m --fps 0.01 && '$tool' info slow.gif | grep -q '^summary: .*total delay 2147600000 '"
check "--delay overrides a GIF's own delays" bash -c "
    '$tool' make g7.gif '$sample' --delay 7 && [ \"\$($(declare -f delays); tool='$tool' delays g7.gif)\" = 7,7,7 ]"
while IFS='|' read -r status pattern arguments; do
    # shellcheck disable=SC2086
    check "make $arguments: exit $status, '$pattern'" fails_with "$status" "$pattern" "$tool" make $arguments
done <<EOT
1|--delays gives 2 delays for 3 frames|out.gif f0.png f1.png f2.png --delays 5,10
1|--delays gives 3 delays for 2 frames|out.gif f0.png f1.png --delays 5,10,15
2|--delays takes whole numbers from 0 to 65535, separated by commas, not '5,x'|out.gif f0.png --delays 5,x
2|--fps takes a number of frames a second from 0.01 to 100, not '0'|out.gif f0.png --fps 0
2|--fps takes a number of frames a second from 0.01 to 100, not 'fast'|out.gif f0.png --fps=fast
1|small.png: 16x16, but the first frame is 32x24|out.gif f0.png small.png
1|sample.gif: 24x16, but the first frame is 32x24|out.gif f0.png $sample
1|-: standard input must be the only FRAME|out.gif f0.png -
EOT
# A GIF of another version than 87a and 89a, which every command reads
# as the library does; and GIFs whose screen has no area.
{ printf 'GIF78a'; tail -c +7 "$sample"; } >version.gif
for size in '185 0' '0 32'; do
    "$python" - $size <<'PY'
import struct, sys
width, height = int(sys.argv[1]), int(sys.argv[2])
with open('screen-%dx%d.gif' % (width, height), 'wb') as out:
    out.write(b'GIF89a' + struct.pack('<HHBBB', width, height, 0x80, 0, 0) + bytes(6) +
              b',' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) + b'\x02\x02\x44\x01\x00;')
PY
done
check "a GIF of version 78a: make takes it from a file and a pipe, info from a pipe" bash -c "
    $(declare -f same_frames); tool='$tool'
    '$tool' make v1.gif version.gif && same_frames v1.gif '$sample' &&
    '$tool' make v2.gif - <version.gif && same_frames v2.gif '$sample' &&
    cat version.gif | '$tool' info - | grep -q '^summary: 3 images'"
check "make of a GIF with a 185x0 screen: its own message" fails_with 1 \
    "screen-185x0.gif: the screen is 185x0; a frame needs a width and a height of at least 1" "$tool" make out.gif screen-185x0.gif
check "make of a GIF with a 0x32 screen: its own message" fails_with 1 \
    "screen-0x32.gif: the screen is 0x32; a frame needs a width and a height of at least 1" "$tool" make out.gif screen-0x32.gif
head -c 60 f0.png >cut.png
head -c 300 f0.jpg >cut.jpg
head -c 180 "$sample" >cut.gif
printf 'neither picture nor animation' >text.png
mkdir folder.png
while IFS='|' read -r pattern arguments; do
    # shellcheck disable=SC2086
    check "make $arguments: exit 1, '$pattern', nothing written" fails_with 1 "$pattern" "$tool" make $arguments
done <<EOT
cut.png: cut off after 60 bytes|out.gif f0.png cut.png
cut.jpg: |out.gif f0.jpg cut.jpg
cut.gif: frame 2: the data ends early: cut off after 180 bytes|out.gif cut.gif
text.png: not a PNG or JPEG file|out.gif text.png
folder.png: Is a directory|out.gif folder.png
missing.png: No such file or directory|out.gif missing.png
EOT

# --- a yuv4mpeg2 stream from ffmpeg ------------------------------------------
if command -v ffmpeg >/dev/null; then
    # Boxes of a few colours (so that the GIF keeps them exactly), as 4:4:4,
    # 4:2:0 and grey streams, and ffmpeg's own RGB of them; it rounds 4:2:0
    # down, ours to the nearest, up to 3 apart.
    boxes="color=c=0x3060a0:s=64x48:r=5,drawbox=x=16:y=8:w=24:h=16:c=0xd0a040:t=fill,drawbox=x=40:y=24:w=16:h=16:c=0x20c060:t=fill"
    for format in yuv444p yuv420p gray; do
        ffmpeg -v error -f lavfi -i "$boxes" -frames:v 3 -pix_fmt $format -f yuv4mpegpipe "bars-$format.y4m"
        ffmpeg -v error -i "bars-$format.y4m" -frames:v 1 -pix_fmt rgb24 "ref-$format.png"
    done
    for case in yuv444p:1 yuv420p:3 gray:0; do
        format=${case%:*} bound=${case#*:}
        check "make - of a $format stream: ffmpeg's own RGB within $bound" bash -c "
            '$tool' make y.gif - <bars-$format.y4m && rm -rf yr && '$tool' render -q y.gif yr &&
            '$python' - ref-$format.png yr/frame-001.png $bound <<'PY'
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]).convert('RGB'), Image.open(sys.argv[2]).convert('RGB')
assert a.size == b.size, (a.size, b.size)
worst = max(abs(p - q) for x, y in zip(a.getdata(), b.getdata()) for p, q in zip(x, y))
assert worst <= int(sys.argv[3]), worst
PY"
    done
    check "the stream's frame rate gives the delays: 3 frames at 5 a second, merged, 0.60 s" bash -c "
        '$tool' make y.gif - <bars-yuv420p.y4m && '$tool' render y.gif yd | grep -qx 'duration: 0.60 s in 1 frame'"
    check "the video pipe of the README: ffmpeg ... -f yuv4mpegpipe - | qkgif make clip.gif -" bash -c "
        ffmpeg -v error -f lavfi -i testsrc=size=80x60:rate=10 -frames:v 12 -pix_fmt yuv420p -f yuv4mpegpipe - | '$tool' make clip.gif - &&
        '$tool' info clip.gif | grep -q '^summary: 12 images, total delay 120'"
    check "--fps overrides the stream's rate" bash -c "
        ffmpeg -v error -f lavfi -i testsrc=size=80x60:rate=10 -frames:v 4 -pix_fmt yuv420p -f yuv4mpegpipe - | '$tool' make clip.gif - --fps 50 &&
        '$tool' info clip.gif | grep -q '^summary: 4 images, total delay 8'"
    head -c 6000 bars-yuv420p.y4m >cut.y4m
    sed '1s/C420jpeg/C420p10/' bars-yuv420p.y4m >deep.y4m
    check "a stream cut in a frame: exit 1, nothing written" fails_with 1 "-: cut off in frame 2" \
        bash -c "exec '$tool' make out.gif - <cut.y4m"
    check "an unsupported colour space: exit 1, nothing written" fails_with 1 "unsupported colour space" \
        bash -c "exec '$tool' make out.gif - <deep.y4m"
    check "a y4m stream on a pipe that is not standard input" bash -c "
        '$tool' make yp.gif <(cat bars-yuv444p.y4m) && '$tool' info yp.gif | grep -q '^summary: 1 image, total delay 60'"
    check "a y4m file is a FRAME too" bash -c "'$tool' make yf.gif bars-yuv444p.y4m && '$tool' info yf.gif | grep -q '^summary: 1 image, total delay 60'"
else
    echo "skipped: the yuv4mpeg2 checks (no ffmpeg)"
fi

# --- hostile pictures and animations ----------------------------------------
"$python" "$root/tests/make_hostile_pictures.py" png-declared bomb.png
"$python" "$root/tests/make_hostile_pictures.py" png-valid valid.png 8193 8192 # 2^26 + 8192 pixels
"$python" "$root/tests/make_hostile_gifs.py" frames frames.gif 8192 8192 2000
"$python" "$root/tests/make_hostile_gifs.py" canvas canvas.gif 65535 65535
# quick COMMAND...: done within 5 s (and, but under AddressSanitizer, in
# 100 MiB of address space beyond the tool's own).
if grep -qa __asan_init "$tool"; then quick() { timeout 5 "$@"; }; else quick() { bash -c 'ulimit -v 307200 && exec timeout 5 "$@"' quick "$@"; }; fi
for command in "make out.gif bomb.png" "encode bomb.png out.gif" "make out.gif valid.png" "encode valid.png out.gif" \
               "make out.gif frames.gif" "optimize frames.gif out.gif" "make out.gif canvas.gif" "optimize canvas.gif out.gif"; do
    # shellcheck disable=SC2086
    check "refused at once, nothing written: qkgif $command" fails_with 1 "over the limit" quick "$tool" $command
done
# The picture and the encoder's canvases come to about 2.7 GiB, which a
# 32-bit process may not find room for: there the limit lets it through to
# the GIF or to a clean "out of memory".
if od -An -tx1 -j4 -N1 "$tool" | grep -q 01; then
    check "--max-pixels lets a PNG of 2^26 + 8192 pixels through (32-bit: or out of memory, exit 1)" bash -c "
        rm -f out.gif; '$tool' encode valid.png out.gif --max-pixels 67117056 2>err; status=\$?
        if [ \$status -eq 0 ]; then '$tool' info out.gif | grep -q '^screen: 8193x8192'
        else [ \$status -eq 1 ] && [ \$(wc -l <err) -eq 1 ] && grep -q 'out of memory' err && [ ! -e out.gif ]; fi"
else
    check "--max-pixels lets a PNG of 2^26 + 8192 pixels through" bash -c "
        '$tool' encode valid.png v.gif --max-pixels 67117056 && '$tool' info v.gif | grep -q '^screen: 8193x8192'"
fi

finish
