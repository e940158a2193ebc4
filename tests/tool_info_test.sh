#!/usr/bin/env bash
# qkgif info end to end: its lines for the sample and for fixtures from other
# encoders, escaping, several files, damaged files and files that do not open.
source "$(dirname "$0")/tool_checks.sh"
fixtures=$root/tests/fixtures/gif
# has FILE LINE: FILE holds LINE as a whole line.
has() { grep -qxF -- "$2" "$1"; }

check "info --help prints usage" bash -c "'$tool' info --help | grep -q 'usage: qkgif info'"
check "info without a file prints usage and fails" bash -c "! '$tool' info 2>'$work/err' && grep -q 'usage: qkgif info' '$work/err'"
check "an unknown option fails with one line" bash -c "! '$tool' info --frobnicate x.gif 2>'$work/err' && [ \$(wc -l <'$work/err') -eq 1 ]"

cat >"$work/sample.expected" <<'EOF'
screen: 24x16, global palette 4 entries, background 0
application: NETSCAPE2.0, loop count 0 (forever)
comment: "qkgif sample: a square crossing the frame"
image 1: at 0,0, 24x16, not interlaced, no local palette, delay 30, disposal 1 (keep), no transparency, no user input
image 2: at 2,2, 13x9, not interlaced, no local palette, delay 30, disposal 1 (keep), transparent index 1, no user input
image 3: at 9,5, 13x9, not interlaced, no local palette, delay 60, disposal 1 (keep), transparent index 2, no user input
summary: 3 images, total delay 120 (1.20 s)
EOF
check "the sample, line by line" bash -c "'$tool' info '$root/samples/sample.gif' >'$work/out' && diff -u '$work/sample.expected' '$work/out'"

"$tool" info "$fixtures/magick-anim-offset-dispose.gif" >"$work/magick" 2>&1
check "ImageMagick's loop count" has "$work/magick" "application: NETSCAPE2.0, loop count 2"
check "an offset frame with a local palette and transparency" has "$work/magick" \
    "image 2: at 4,3, 10x7, not interlaced, local palette 4 entries, delay 35, disposal 2 (background), transparent index 3, no user input"
check "no row lines" bash -c "[ \$(wc -l <'$work/magick') -eq 6 ]"
"$tool" info "$fixtures/pillow-interlaced-256.gif" "$fixtures/gifsicle-app-extension.gif" >"$work/two"
check "several files: every line starts with its file" bash -c "! grep -qv '^$fixtures/\(pillow-interlaced-256\|gifsicle-app-extension\)\.gif: ' '$work/two'"
check "an interlaced image without graphic control" has "$work/two" \
    "$fixtures/pillow-interlaced-256.gif: image 1: at 0,0, 32x20, interlaced, no local palette, no graphic control"
check "another application extension" has "$work/two" \
    "$fixtures/gifsicle-app-extension.gif: application: QKGIFTST1.0, 15 data bytes"

# A 1x1 GIF with no palette, built here: the screen, then the blocks given,
# then one image of pixel 0 (code size 2: clear, 0, end) and the trailer.
gif() { # file, blocks (printf format)
    printf "GIF89a\\x01\\x00\\x01\\x00\\x00\\x00\\x00$2\\x2c\\x00\\x00\\x00\\x00\\x01\\x00\\x01\\x00\\x00\\x02\\x02\\x44\\x01\\x00\\x3b" >"$1"
}
gif "$work/escapes.gif" '\x21\xfe\x07a"b\\c\n\xff\x00'
"$tool" info "$work/escapes.gif" >"$work/escapes"
check "comment bytes escaped" has "$work/escapes" 'comment: "a\"b\\c\x0a\xff"'
gif "$work/text.gif" '\x21\xf9\x04\x0b\x2c\x01\x07\x00\x21\x01\x0c\x01\x00\x02\x00\x30\x00\x10\x00\x08\x10\x01\x00\x02hi\x00'
"$tool" info "$work/text.gif" >"$work/text"
check "a plain text extension with its graphic control" has "$work/text" \
    'plain text: at 1,2, grid 48x16, cells 8x16, foreground 1, background 0, delay 300, disposal 2 (background), transparent index 7, user input, text "hi"'
check "the graphic control went to the plain text" has "$work/text" \
    "image 1: at 0,0, 1x1, not interlaced, no local palette, no graphic control"
gif "$work/animexts.gif" '\x21\xff\x0bANIMEXTS1.0\x05\x02\x00\x10\x00\x00\x03\x01\x05\x00\x00'
"$tool" info "$work/animexts.gif" >"$work/animexts"
check "ANIMEXTS1.0: the loop count after a buffering sub-block" has "$work/animexts" \
    "application: ANIMEXTS1.0, loop count 5"
gif "$work/empty-comment.gif" '\x21\xfe\x00'
check "an empty comment does not hide what follows" bash -c "'$tool' info '$work/empty-comment.gif' | grep -q '^image 1: '"

check "a missing file: one line naming it, and a failure" bash -c \
    "! '$tool' info '$work/missing.gif' >/dev/null 2>'$work/err' && [ \$(wc -l <'$work/err') -eq 1 ] && grep -q 'missing.gif' '$work/err'"
printf 'GIF89a' >"$work/short.gif"
cp "$root/samples/lorem.txt" "$work/lorem.gif"
check "not a GIF file, and a GIF cut off after its signature" bash -c "! '$tool' info '$work/lorem.gif' '$work/short.gif' 2>'$work/err' >/dev/null &&
    [ \$(grep -c 'lorem.gif: not a GIF file' '$work/err') -eq 1 ] && [ \$(grep -c 'short.gif: cut off after 6 bytes' '$work/err') -eq 1 ]"
check "a bad file among good ones: the good ones are still shown" bash -c \
    "! '$tool' info '$work/missing.gif' '$root/samples/sample.gif' >'$work/out' 2>/dev/null && grep -q 'sample.gif: summary: 3 images' '$work/out'"
head -c 180 "$root/samples/sample.gif" >"$work/cut.gif"
check "a cut file: what was read, then an error naming the image" bash -c \
    "! '$tool' info '$work/cut.gif' >'$work/out' 2>'$work/err' && grep -q '^image 2: ' '$work/out' && grep -q 'image 2: the data ends' '$work/err'"
gif "$work/corrupt.gif" '\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x01\x3c\x00'
check "corrupt LZW data" bash -c "! '$tool' info '$work/corrupt.gif' >/dev/null 2>'$work/err' && grep -q 'image 1: corrupt' '$work/err'"
printf 'GIF89a\x01\x00\x01\x00\x81\x00\x00\x00\x00' >"$work/cut-palette.gif"
check "a cut global colour table" bash -c "! '$tool' info '$work/cut-palette.gif' 2>'$work/err' && grep -q 'colour table' '$work/err'"

if command -v python3 >/dev/null; then
    check "--json is valid JSON with the same blocks" bash -c \
        "'$tool' info --json '$root/samples/sample.gif' '$work/escapes.gif' | python3 -c '
import json, sys
files = json.load(sys.stdin)
sample, escapes = files
assert [b[\"type\"] for b in sample[\"blocks\"]] == [\"screen\", \"application\", \"comment\", \"image\", \"image\", \"image\"]
assert sample[\"blocks\"][1][\"loopCount\"] == 0
assert sample[\"blocks\"][4][\"graphicControl\"][\"transparentIndex\"] == 1
assert sample[\"summary\"] == {\"images\": 3, \"totalDelay\": 120} and sample[\"error\"] is None
assert escapes[\"blocks\"][1][\"text\"] == \"a\\\"b\\\\c\\n\\xff\"
'"
fi

finish
