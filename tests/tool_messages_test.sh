#!/usr/bin/env bash
# The tool's messages, each as it reads in full: one line on standard
# error that names the file or the option and says what is wrong in a
# sentence, bytes outside printable ASCII and the backslash escaped, with
# the exit status that goes with it.
source "$(dirname "$0")/tool_checks.sh"
sample=$root/samples/sample.gif
cd "$work" || exit 1
"$tool" extract -q "$sample" png && cp png/image-001.png f.png || exit 1
/usr/bin/python3 "$root/tests/make_damaged_inputs.py" . || exit 1
: >empty
printf 'YUV4MP' >yuv
printf 'neither picture nor animation' >text.png
head -c 180 "$sample" >cut.gif
head -c 10 "$sample" >short.gif
mkdir folder.gif
cp "$sample" "$(printf 'esc\033[31m.gif')"
cp "$sample" 'back\slash.gif'

# Each line: the exit status, the message after "qkgif: " (exactly), and
# the arguments (word-split; $'...' is expanded for them).
while IFS='|' read -r status message arguments; do
    [ -z "$status" ] && continue
    eval "set -- $arguments"
    check "qkgif $arguments: exit $status, '$message'" bash -c '
        status=$1 message=$2; shift 2
        "$@" >/dev/null 2>err </dev/null; got=$?
        [ "$got" -eq "$status" ] && [ "$(cat err)" = "qkgif: $message" ] ||
            { echo "exit $got: $(cat err)"; false; }' check "$status" "$message" "$tool" "$@"
done <<'EOT'
1|empty: empty|info empty
1|empty: empty|make o.gif empty
1|empty: empty|encode empty o.gif
1|empty: empty|copy empty o.gif
1|-: empty|info -
1|-: empty|make o.gif -
1|-: empty|encode - o.gif
1|yuv: cut off in the stream header|make o.gif yuv
1|tag.y4m: bad tag 'W8\x00\x1b[31m' in the stream header|make o.gif tag.y4m
1|text.png: not a PNG or JPEG file|make o.gif text.png
1|text.png: not a GIF file|info text.png
1|short.gif: cut off after 10 bytes|info short.gif
1|cut.gif: image 2: the data ends after 0 of 9 rows: cut off after 180 bytes|info cut.gif
1|cut.gif: frame 2: the data ends early: cut off after 180 bytes|make o.gif cut.gif
1|lzw.gif: image 1: corrupt LZW data|info lzw.gif
1|lzw.gif: frame 1: corrupt LZW data|render lzw.gif frames
1|huffman.jpg: corrupt JPEG data: bad Huffman code|encode huffman.jpg o.gif
1|crc.png: corrupt PNG: IDAT: CRC error|encode crc.png o.gif
1|missing.gif: No such file or directory|info missing.gif
1|folder.gif: Is a directory|info folder.gif
1|esc\x1b[31m.gif: image 1: 24x16 (384 pixels) is over the limit of 100 pixels (see --max-pixels)|copy $'esc\e[31m.gif' o.gif --max-pixels 100
1|back\\slash.gif: the canvas of 24x16 (384 pixels) is over the limit of 100 pixels (see --max-pixels)|render back\\slash.gif frames --max-pixels 100
1|f.png: 24x16 (384 pixels) is over the limit of 100 pixels (see --max-pixels)|encode f.png o.gif --max-pixels 100
1|--delays gives 1 delay for 3 frames|make o.gif f.png f.png f.png --delays 5
1|--delays gives 3 delays for 2 frames|make o.gif f.png f.png --delays 5,10,15
1|--delays gives 2 delays for 1 frame|make o.gif f.png --delays 5,10
1|f.png: 24x16, but the first frame is 32x32|make o.gif good.png f.png
2|make: --quality takes a whole number from 1 to 100 (see qkgif make --help)|make o.gif f.png --quality
2|make: --fps takes a number of frames a second from 0.01 to 100, not '0x10' (see qkgif make --help)|make o.gif f.png --fps 0x10
2|make: --delay takes a whole number from 0 to 65535, not '\x01' (see qkgif make --help)|make o.gif f.png --delay $'\x01'
2|encode: --comment takes a TEXT that is not empty (see qkgif encode --help)|encode f.png o.gif --comment
2|info: unknown option '--x\x07' (see qkgif info --help)|info $'--x\a'
2|unknown command 'caf\xc3\xa9' (see qkgif --help)|$'caf\xc3\xa9'
EOT
finish
