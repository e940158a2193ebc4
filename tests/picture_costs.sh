#!/usr/bin/env bash
# The time and peak memory `qkgif make` spends on hostile pictures, one row
# for each: a measurement, not a test (tests/tool_pictures_test.cpp checks
# the refusals).
#
#   tests/picture_costs.sh TOOL [WORK] [SECONDS]
#
# Makes the files with tests/make_hostile_pictures.py (Debian's python3 with
# PIL) in WORK (a temporary folder by default) and runs each command under
# /usr/bin/time -v, stopped after SECONDS (60) when it has not finished.
set -u
tool=$(realpath "$1")
work=${2:-$(mktemp -d)}
limit=${3:-60}
here=$(dirname "$(realpath "$0")")
python=/usr/bin/python3
mkdir -p "$work" && cd "$work" || exit 1
for kind in png-declared png-valid png-text jpeg-declared jpeg-scans; do
    case $kind in png-*) extension=png ;; *) extension=jpg ;; esac
    "$python" "$here/make_hostile_pictures.py" "$kind" "$kind.$extension" || exit 1
done

# run LABEL COMMAND...: one row of the table.
run() {
    local label=$1; shift
    rm -f out.gif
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
run "69-byte PNG declaring 40000²: make" "$tool" make out.gif png-declared.png
run "valid 1-bit PNG of 16384² ($(($(stat -c %s png-valid.png) / 1024)) KB): make" "$tool" make out.gif png-valid.png
run "16² PNG with a 1 GiB zTXt chunk ($(($(stat -c %s png-text.png) / 1024)) KB): make" "$tool" make out.gif png-text.png
run "JPEG declaring 65000²: make" "$tool" make out.gif jpeg-declared.jpg
run "progressive 4096² JPEG of 2000 scans ($(($(stat -c %s jpeg-scans.jpg) / 1024)) KB): make" "$tool" make out.gif jpeg-scans.jpg
rm -f out.gif
