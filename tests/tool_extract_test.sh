#!/usr/bin/env bash
# qkgif extract end to end: the PNGs hold the images' indices and palettes,
# transparency, and the error for damaged input.
source "$(dirname "$0")/tool_checks.sh"
fixtures=$root/tests/fixtures/gif

# same_indices GIF PNG: Pillow reads the same indices and palette from the
# single-image GIF and from the PNG.
same_indices() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
from PIL import Image
gif, png = Image.open(sys.argv[1]), Image.open(sys.argv[2])
assert png.format == "PNG" and png.mode == "P", png.mode
assert gif.size == png.size, (gif.size, png.size)
assert list(gif.getdata()) == list(png.getdata())
n = len(png.getpalette()) // 3
assert gif.getpalette()[:3 * n] == png.getpalette(), "palettes differ"
PY
}

check "extract --help prints usage" bash -c "'$tool' extract --help | grep -q 'usage: qkgif extract'"
check "extract without DIR fails with one line" bash -c "! '$tool' extract x.gif 2>'$work/err' && [ \$(wc -l <'$work/err') -eq 1 ]"

for name in pillow-plain-256 pillow-interlaced-256 pillow-plain-5 magick-gif87a gifsicle-plain-2 pillow-1x1; do
    rm -rf "$work/$name"
    "$tool" extract "$fixtures/$name.gif" "$work/$name" >/dev/null
    check "$name: the PNG holds the GIF's indices and palette" same_indices "$fixtures/$name.gif" "$work/$name/image-001.png"
done

check "every image of an animation, transparency as tRNS" bash -c "
    '$tool' extract '$root/samples/sample.gif' '$work/sample' >/dev/null &&
    /usr/bin/python3 -c '
from PIL import Image
sizes = [Image.open(\"$work/sample/image-00%d.png\" % i).size for i in (1, 2, 3)]
assert sizes == [(24, 16), (13, 9), (13, 9)], sizes
assert Image.open(\"$work/sample/image-001.png\").info.get(\"transparency\") is None
assert Image.open(\"$work/sample/image-002.png\").info.get(\"transparency\") == 1
assert Image.open(\"$work/sample/image-003.png\").info.get(\"transparency\") == 2
'"

# Cut the sample inside its last image: the images before it are written,
# then one error line names the image.
head -c 222 "$root/samples/sample.gif" >"$work/cut.gif"
check "a cut file: earlier images written, then an error naming the image" bash -c "
    ! '$tool' extract '$work/cut.gif' '$work/cut' >'$work/out' 2>'$work/err' &&
    [ -f '$work/cut/image-001.png' ] && [ \$(wc -l <'$work/err') -eq 1 ] && grep -q 'image 3' '$work/err'"
printf 'not a gif at all' >"$work/text.gif"
check "not a GIF file" bash -c "! '$tool' extract '$work/text.gif' '$work/text' 2>'$work/err' && grep -q 'text.gif: not a GIF file' '$work/err'"

finish
