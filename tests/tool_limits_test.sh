#!/usr/bin/env bash
# What a hostile file can make the qkgif tool spend: images, canvases and
# renders over the pixel limit are refused with exit 1 and a message before
# anything is written, --max-pixels moves the limit, rows that never arrived
# cost nothing, one image is held at a time, info cuts long texts, and
# running out of memory is a message and exit 1.  The files come from
# tests/make_hostile_gifs.py.
source "$(dirname "$0")/tool_checks.sh"
make() { /usr/bin/python3 "$root/tests/make_hostile_gifs.py" "$@"; }
cd "$work" || exit 1

# refused COMMAND...: exit 1, one line on standard error saying why, and
# nothing written: no folder d, no file out.gif, nothing else in $work/run.
refused() {
    rm -rf "$work/run" && mkdir "$work/run"
    (cd "$work/run" && "$@" >"$work/out" 2>"$work/err")
    local status=$?
    [ "$status" -eq 1 ] && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "over the limit\|too many for one sheet" "$work/err" &&
        [ -z "$(ls -A "$work/run")" ] || { echo "exit $status, in run: $(ls -A "$work/run"), stderr: $(cat "$work/err")"; return 1; }
}
# runs STATUS COMMAND...: the command, run in $work/run, exits with STATUS.
runs() {
    local want=$1; shift
    rm -rf "$work/run" && mkdir "$work/run"
    (cd "$work/run" && "$@" >"$work/out" 2>"$work/err")
    local status=$?
    [ "$status" -eq "$want" ] || { echo "exit $status, stderr: $(cat "$work/err")"; return 1; }
}

make empty "$work/over.gif" 8193 8192 1      # 2^26 + 8192 pixels, declared without data
make empty "$work/at-limit.gif" 8192 8192 1  # 2^26
make image "$work/square.gif" 100 100 1      # 10000 pixels of data
make frames "$work/frames16.gif" 10 10 16    # 16 frames of a 100-pixel canvas
make frames "$work/frames17.gif" 10 10 17
make canvas "$work/canvas.gif"               # a 16384 x 16384 canvas

# --- refused before anything is written ----------------------------------------
for command in "extract $work/over.gif d" "copy $work/over.gif out.gif" "render $work/over.gif d" \
               "extract $work/square.gif d --max-pixels 9999" "copy $work/square.gif out.gif --max-pixels 9999" \
               "render $work/canvas.gif d --sheet" "render $work/canvas.gif d" \
               "render $work/frames17.gif d --max-pixels 100" "render $work/frames17.gif d --sheet --max-pixels 100" \
               "render $root/samples/sample.gif d --sheet --max-pixels 1000"; do
    # shellcheck disable=SC2086
    check "refused, nothing written: qkgif $command" refused "$tool" $command
done
check "the message names the size and the limit" bash -c "
    cd '$work/run' && '$tool' copy '$work/over.gif' out.gif 2>&1 |
    grep -qx 'qkgif: $work/over.gif: image 1: 8193x8192 (67117056 pixels) is over the limit of 67108864 pixels (see --max-pixels)'"
check "a render's frames x canvas: the message says so" bash -c "
    cd '$work/run' && '$tool' render '$work/frames17.gif' d --max-pixels 100 2>&1 | grep -q '17 frames of a 10x10 canvas are 1700 pixels, over the limit of 1600'"

# --- --max-pixels moves the limits ---------------------------------------------
check "2^26 pixels pass by default (the declared image has no rows)" bash -c "
    cd '$work' && ! '$tool' extract -v at-limit.gif run >out 2>err && grep -qx 'image 1: 8192x8192, no rows, no PNG' out &&
    grep -q 'the data ends after 0 of 8192 rows' err"
check "--max-pixels raises the limit" bash -c "
    cd '$work' && ! '$tool' copy over.gif run.gif --max-pixels 67117056 2>err && grep -q 'image 1 is damaged' err && [ -f run.gif ]"
check "extract at --max-pixels 10000: the PNG of 100x100" bash -c "
    cd '$work' && rm -rf sq && '$tool' extract square.gif sq --max-pixels 10000 >/dev/null &&
    [ \"\$(od -An -tu1 -j16 -N8 sq/image-001.png | tr -s ' ')\" = ' 0 0 0 100 0 0 0 100' ]"
check "copy at --max-pixels 10000 keeps every pixel" bash -c "
    cd '$work' && '$tool' copy square.gif sq.gif --max-pixels 10000 && '$tool' info sq.gif | grep -q '^summary: 1 image,'"
check "render of 16 frames x 100 pixels at --max-pixels 100 (16 x 100 allowed)" bash -c "
    cd '$work' && rm -rf f16 && '$tool' render frames16.gif f16 --max-pixels 100 >/dev/null && [ \$(ls f16 | wc -l) -eq 16 ]"
for bad in "--max-pixels" "--max-pixels x" "--max-pixels -1" "--max-pixels 281474976710657"; do
    # shellcheck disable=SC2086
    check "a bad value is a usage error (exit 2): $bad" runs 2 "$tool" extract "$work/square.gif" d $bad
done

# --- info shows at most 4 KiB of a text, with its length -----------------------
/usr/bin/python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
def gif(name, comment):
    blocks = b''.join(bytes([len(comment[i:i + 255])]) + comment[i:i + 255] for i in range(0, len(comment), 255))
    with open('%s/%s' % (work, name), 'wb') as f:
        f.write(b'GIF89a\x01\x00\x01\x00\x00\x00\x00\x21\xfe' + blocks + b'\x00' +
                b'\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b')
gif('long.gif', b'ab' * 2500)       # 5000 bytes
gif('exact.gif', b'\x01' * 4096)    # 4096 bytes: shown whole
EOF
check "a long comment: its first 4096 bytes, then the length" bash -c "
    '$tool' info '$work/long.gif' | grep -qx \"comment: \\\"\$(printf 'ab%.0s' \$(seq 2048))\\\" (cut: 4096 of 5000 bytes)\""
check "a comment of 4096 bytes is shown whole" bash -c "
    '$tool' info '$work/exact.gif' | grep -qx \"comment: \\\"\$(printf '\\\\\\\\x01%.0s' \$(seq 4096))\\\"\""
check "--json: the length, the text cut to 4096 bytes, and cut: true" bash -c "
    '$tool' info --json '$work/long.gif' '$work/exact.gif' | /usr/bin/python3 -c '
import json, sys
long, exact = [f[\"blocks\"][1] for f in json.load(sys.stdin)]
assert long == {\"type\": \"comment\", \"length\": 5000, \"text\": \"ab\" * 2048, \"cut\": True}, long
assert exact[\"length\"] == 4096 and exact[\"text\"] == \"\\x01\" * 4096 and exact[\"cut\"] is False, exact
'"

# --- memory: bounded by the file, under a 512 MiB address-space limit ----------
# AddressSanitizer reserves terabytes of address space at start, so its
# builds cannot run under ulimit -v.
if grep -qa __asan_init "$tool"; then
    echo "skipped: the checks under ulimit -v (an AddressSanitizer build cannot run under an address-space limit)"
    finish
    exit
fi
# limited COMMAND...: the command under a 512 MiB address-space limit.
limited() { bash -c 'ulimit -v 524288 && exec "$@"' limited "$@"; }
make comment "$work/comment40.gif" 40000000                # 40 MB of bytes shown as \x01
make empty "$work/empty.gif" 65535 65535 1000            # 12 KB
make image "$work/forty.gif" 4096 4096 40                # 40 images of 2^24 pixels: 640 MiB in all
make image "$work/huge.gif" 32768 32768 1                # one image of 2^30 pixels, all of them there
check "info of a 40 MB comment: the first 4 KiB, exit 0" bash -c "
    ulimit -v 524288 && '$tool' info '$work/comment40.gif' | grep -q '(cut: 4096 of 40000000 bytes)\$'"
check "1000 declared-but-empty 65535² images cost nothing: copy" bash -c "
    cd '$work' && ulimit -v 524288 && ! '$tool' copy empty.gif empty-copy.gif --max-pixels 4294836225 2>err &&
    grep -q 'image 1 is damaged: its data ends after 0 of 65535 rows' err && grep -q 'and 990 more damaged images' err &&
    '$tool' info empty-copy.gif 2>/dev/null | grep -q '^summary: 1000 images'"
check "... and extract" bash -c "
    cd '$work' && ulimit -v 524288 && ! '$tool' extract -v empty.gif empty-png --max-pixels 4294836225 >out 2>err &&
    grep -qx 'image 1: 65535x65535, no rows, no PNG' out && [ ! -e empty-png ]"
check "copy holds one image at a time: 640 MiB of images in 512 MiB" bash -c "
    cd '$work' && ulimit -v 524288 && '$tool' copy forty.gif forty-copy.gif && '$tool' info forty-copy.gif | grep -q '^summary: 40 images'"
check "... and so does extract" bash -c "
    cd '$work' && ulimit -v 524288 && '$tool' extract -v forty.gif forty-png | grep -qx 'image 40: forty-png/image-040.png'"

# out_of_memory COMMAND...: run in an empty folder (TMPDIR too) under the
# limit, the command reading a 2^30-pixel image exits 1 with one line, and
# leaves nothing behind.
out_of_memory() {
    rm -rf "$work/oom" && mkdir -p "$work/oom/tmp"
    (cd "$work/oom" && TMPDIR="$work/oom/tmp" limited "$@" --max-pixels 1073741824 <"$work/huge.gif" >/dev/null 2>"$work/err")
    local status=$?
    [ "$status" -eq 1 ] && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q ': out of memory$' "$work/err" &&
        [ "$(ls -A "$work/oom")" = tmp ] && [ -z "$(ls -A "$work/oom/tmp")" ] ||
        { echo "exit $status, stderr: $(cat "$work/err"), left: $(ls -AR "$work/oom")"; return 1; }
}
check "out of memory in extract: a message, exit 1, nothing left" out_of_memory "$tool" extract "$work/huge.gif" png
check "out of memory in copy: a message, exit 1, nothing left" out_of_memory "$tool" copy "$work/huge.gif" out.gif
check "out of memory in copy - -: a message, exit 1, no temporary copy left" out_of_memory "$tool" copy - -

finish
