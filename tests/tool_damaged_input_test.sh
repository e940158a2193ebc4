#!/usr/bin/env bash
# Damaged input of every kind fails: a PNG, a GIF, a yuv4mpeg2 stream or a
# JPEG that is cut or corrupt gives one message naming the file and the
# damage, exit 1 and nothing written, whether read from a file or from
# standard input; a JPEG's harmless warnings do not fail.
source "$(dirname "$0")/tool_checks.sh"
cd "$work" || exit 1
/usr/bin/python3 "$root/tests/make_damaged_inputs.py" . || exit 1
# fails COMMAND...: exit 1, one line on standard error that holds $message
# (with NAME as the input's name), no out.gif.
fails() {
    rm -f out.gif
    "$@" >/dev/null 2>err
    local got=$?
    [ "$got" -eq 1 ] && [ "$(wc -l <err)" -eq 1 ] && grep -qF -- "qkgif: $message" err && [ ! -e out.gif ] ||
        { echo "exit $got, stderr: $(cat err)"; return 1; }
}
while IFS='|' read -r file reason; do
    for name in "$file" -; do
        message="$name: $reason"
        check "make of $file as $name: '$reason'" fails bash -c "exec '$tool' make out.gif $name <$file"
        case $file in
        *.png | *.jpg) check "encode of $file as $name: '$reason'" fails bash -c "exec '$tool' encode $name out.gif <$file" ;;
        esac
    done
done <<EOT
cut.png|cut off after 1598 bytes
crc.png|corrupt PNG: IDAT: CRC error
zlib.png|corrupt PNG: IDAT: invalid
rows.png|corrupt PNG: Not enough image data
cut.gif|frame 3: the data ends early: cut off after 320 bytes
lzw.gif|frame 1: corrupt LZW data
header.y4m|cut off in the stream header
frame.y4m|cut off in frame 1
tag.y4m|bad tag
declared.jpg|corrupt JPEG data: premature end of data segment
ended.jpg|corrupt JPEG data: premature end of data segment
huffman.jpg|corrupt JPEG data: bad Huffman code
EOT
check "extraneous bytes before a marker: the JPEG reads whole, as without them" bash -c "
    '$tool' encode good.jpg good.gif && '$tool' encode extra.jpg extra.gif && cmp -s good.gif extra.gif &&
    '$tool' make good-make.gif extra.jpg 2>err && [ ! -s err ]"
finish
