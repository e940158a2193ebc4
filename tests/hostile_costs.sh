#!/usr/bin/env bash
# The time and peak memory the qkgif tool spends on hostile files, one row
# for each: a measurement, not a test (the tool tests check the limits).
#
#   tests/hostile_costs.sh TOOL [WORK] [SECONDS]
#
# Makes the files with tests/make_hostile_gifs.py and
# tests/make_hostile_pictures.py in WORK (a temporary folder by default)
# and runs each command under /usr/bin/time -v, stopped after SECONDS (60)
# when it has not finished by then.
set -u
tool=$(realpath "$1")
if [ $# -ge 2 ]; then
    work=$2
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
limit=${3:-60}
here=$(dirname "$(realpath "$0")")
mkdir -p "$work" && cd "$work" || exit 1
python3 "$here/make_hostile_gifs.py" canvas canvas.gif
python3 "$here/make_hostile_gifs.py" image image.gif
python3 "$here/make_hostile_gifs.py" empty empty.gif
python3 "$here/make_hostile_gifs.py" frames frames.gif
python3 "$here/make_hostile_gifs.py" comment comment.gif
python3 "$here/make_hostile_gifs.py" frames frames2000.gif 8192 8192 2000
python3 "$here/make_hostile_gifs.py" image big.gif 65535 65535 1
for kind in png-declared png-valid png-text jpeg-declared jpeg-scans; do
    case $kind in png-*) extension=png ;; *) extension=jpg ;; esac
    /usr/bin/python3 "$here/make_hostile_pictures.py" "$kind" "$kind.$extension"
done

# run LABEL COMMAND...: one row of the table.
run() {
    local label=$1; shift
    rm -rf out out.gif
    /usr/bin/time -v -o time.txt timeout "$limit" "$@" >stdout.txt 2>stderr.txt
    local status=$?
    local seconds rss
    seconds=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt)
    rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' time.txt)
    [ "$status" -eq 124 ] && seconds="stopped after $limit s"
    printf '| %s | %s | %s MiB | exit %s | %s |\n' "$label" "$seconds" "$((rss / 1024))" "$status" \
        "$(head -c 300 stderr.txt | head -1)"
}
echo "| file, command | time | peak RSS | status | first line on stderr |"
echo "|---|---|---|---|---|"
run "43-byte 16384² canvas, disposal 3: render --sheet" "$tool" render canvas.gif out --sheet
run "one 65535² image (1.6 MB): extract" "$tool" extract image.gif out
run "one 65535² image (1.6 MB): copy" "$tool" copy image.gif out.gif
run "12 KB of empty 65535² images: extract" "$tool" extract empty.gif out
run "12 KB of empty 65535² images: copy" "$tool" copy empty.gif out.gif
run "150000 frames of an 8192² canvas (2.3 MB): render" "$tool" render frames.gif out
[ -d out ] && echo "(render wrote $(ls out | wc -l) frames, $(du -sm out | cut -f1) MB, before it was stopped or refused)"
run "200 MB comment: info" "$tool" info comment.gif
run "200 MB comment: info --json" "$tool" info --json comment.gif
run "2000 frames of an 8192² canvas ($(($(stat -c %s frames2000.gif) / 1024)) KB): optimize" "$tool" optimize frames2000.gif out.gif
run "one 65535² image (1.6 MB): optimize" "$tool" optimize big.gif out.gif
mkdir -p tmp
run "/dev/zero: copy, TMPDIR=tmp" env TMPDIR=tmp "$tool" copy /dev/zero out.gif
echo "(left in tmp: $(du -sm tmp | cut -f1) MB)"; rm -rf tmp/*
run "a GIF, then /dev/zero on a pipe: copy -, TMPDIR=tmp" bash -c 'cat canvas.gif /dev/zero | TMPDIR=tmp "$0" copy - out.gif' "$tool"
echo "(left in tmp: $(du -sm tmp | cut -f1) MB)"; rm -rf tmp
run "69-byte PNG declaring 40000²: encode" "$tool" encode png-declared.png out.gif
run "valid 1-bit PNG of 16384² ($(($(stat -c %s png-valid.png) / 1024)) KB): encode" "$tool" encode png-valid.png out.gif
run "69-byte PNG declaring 40000²: make" "$tool" make out.gif png-declared.png
run "valid 1-bit PNG of 16384² ($(($(stat -c %s png-valid.png) / 1024)) KB): make" "$tool" make out.gif png-valid.png
run "16² PNG with a 1 GiB zTXt chunk ($(($(stat -c %s png-text.png) / 1024)) KB): make" "$tool" make out.gif png-text.png
run "JPEG declaring 65000²: make" "$tool" make out.gif jpeg-declared.jpg
run "progressive 4096² JPEG of 2000 scans ($(($(stat -c %s jpeg-scans.jpg) / 1024)) KB): make" "$tool" make out.gif jpeg-scans.jpg
rm -rf out out.gif
