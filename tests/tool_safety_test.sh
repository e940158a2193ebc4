#!/usr/bin/env bash
# What the qkgif tool does with standard output, pipes and signals: "-" is
# descriptor 1 as it stands (refused when closed, a terminal or the input,
# which stays as it was), every write to it is checked, every GIF-reading
# command takes -, a pipe or a FIFO, an input copied from a pipe is checked
# first and bounded, one message per condition, and the temporary files go
# when the process is interrupted or terminated.
source "$(dirname "$0")/tool_checks.sh"
sample=$root/samples/sample.gif
cd "$work" || exit 1
mkdir tmp
export TMPDIR=$work/tmp
# fails_with STATUS PATTERN COMMAND...: exit STATUS, one line on standard
# error holding PATTERN.
fails_with() {
    local status=$1 pattern=$2; shift 2
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    [ "$got" -eq "$status" ] && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q -e "$pattern" "$work/err" ||
        { echo "exit $got, stderr: $(cat "$work/err")"; return 1; }
}
nothing_left() { [ -z "$(ls -A "$work/tmp")" ] || { echo "left in TMPDIR: $(ls -A "$work/tmp")"; return 1; }; }

# --- standard output as it stands ---------------------------------------------
for command in copy optimize; do
    cp "$sample" in.gif
    check "$command IN - with descriptor 1 closed: refused, IN kept" bash -c "
        $(declare -f fails_with); work='$work'
        fails_with 1 'standard output is closed' bash -c \"exec '$tool' $command in.gif - >&-\" && cmp -s in.gif '$sample'"
    check "$command IN - 1<>IN: refused as the input, IN kept" bash -c "
        $(declare -f fails_with); work='$work'
        fails_with 1 'standard output is the input in.gif' bash -c \"exec '$tool' $command in.gif - 1<>in.gif\" &&
        cmp -s in.gif '$sample'"
done
check "make OUT - with descriptor 1 being a frame: refused, the frame kept" bash -c "
    '$tool' extract '$sample' png >/dev/null && cp png/image-001.png f.png && cp f.png f0.png &&
    ! '$tool' make - f.png 1<>f.png 2>err && grep -q 'is the input f.png' err && cmp -s f.png f0.png"
if command -v script >/dev/null; then
    check "binary output to a terminal is refused" bash -c "
        script -qec \"'$tool' copy '$sample' -\" /dev/null >tty.txt; [ \$? -eq 1 ] && grep -q 'standard output is a terminal' tty.txt &&
        ! grep -q GIF89a tty.txt"
    check "standard input from a terminal is refused, not waited on" bash -c "
        script -qec \"'$tool' info - >/dev/null; echo status \\\$?\" /dev/null >tty.txt &&
        grep -q 'standard input is a terminal' tty.txt && grep -q 'status 1' tty.txt"
    check "text output to a terminal is fine" bash -c "script -qec \"'$tool' info '$sample'\" /dev/null | grep -q '^summary: 3 images'"
else
    echo "skipped: the terminal checks (no script command)"
fi
printf 'GIF89a\x01\x00\x01\x00\x00\x00\x00' >tiny.gif
/usr/bin/python3 - big.gif <<'PY'
import sys
comment = b''.join(b'\xff' + b'x' * 255 for _ in range(400))
open(sys.argv[1], 'wb').write(b'GIF89a\x01\x00\x01\x00\x00\x00\x00' + b'\x21\xfe' + comment + b'\x00' +
                              b'\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b')
PY
while IFS='|' read -r what arguments; do
    # shellcheck disable=SC2086
    check "$what to a full disk: exit 1 with the system's reason" fails_with 1 "standard output: No space left on device" \
        bash -c "exec '$tool' $arguments >/dev/full"
done <<EOT
info|info $sample
info --json of a long comment|info --json big.gif
render|render $sample frames
copy -|copy $sample -
make -|make - $work/png/image-001.png
optimize -|optimize $sample -
lzw encode|lzw encode <$sample
EOT
check "copy - writes through a pipe" bash -c "'$tool' copy '$sample' - | cmp -s - <('$tool' copy '$sample' - | cat)"

# --- inputs from -, pipes and FIFOs ---------------------------------------------
"$tool" copy "$sample" reference.gif
mkfifo fifo
# from HOW COMMAND...: the command reads "$input", fed as HOW says.
from() {
    local how=$1; shift
    case $how in
    stdin) cat "$sample" | "${@//INPUT/-}" ;;
    fifo) { cat "$sample" >fifo & } ; "${@//INPUT/fifo}"; wait ;;
    esac
}
for how in stdin fifo; do
    check "info from $how" bash -c "$(declare -f from); sample='$sample'; from $how '$tool' info INPUT | grep -q '^summary: 3 images'"
    check "copy from $how" bash -c "$(declare -f from); sample='$sample'; from $how '$tool' copy INPUT c.gif && cmp -s c.gif reference.gif"
    check "extract from $how" bash -c "$(declare -f from); sample='$sample'; rm -rf x; from $how '$tool' extract INPUT x && [ -f x/image-003.png ]"
    check "render from $how" bash -c "$(declare -f from); sample='$sample'; rm -rf r; from $how '$tool' render INPUT r && [ -f r/frame-003.png ]"
    check "optimize from $how" bash -c "$(declare -f from); sample='$sample'; from $how '$tool' optimize INPUT o.gif &&
        '$tool' info o.gif | grep -q '^summary: 3 images, total delay 120'"
    check "nothing left in TMPDIR after reading from $how" nothing_left
done
for command in "copy /dev/zero z.gif" "render /dev/zero z" "info /dev/zero" "copy - z.gif </dev/zero"; do
    check "$command: not a GIF file, at once" fails_with 1 "not a GIF file" timeout 10 bash -c "exec '$tool' $command"
done
check "an endless GIF on a pipe stops at --max-input" fails_with 1 "standard input\|more than 100000 bytes (see --max-input)" \
    timeout 10 bash -c "{ cat '$sample'; cat /dev/zero; } | '$tool' copy --max-input 100000 - z.gif"
check "nothing left in TMPDIR, no output" bash -c "$(declare -f nothing_left); work='$work'; nothing_left && [ ! -e z.gif ]"
check "the default --max-input is in the help" bash -c "'$tool' copy --help | grep -q -- '--max-input BYTES.*' && '$tool' copy --help | grep -q '1073741824'"

# --- one message for each condition ---------------------------------------------
head -c 10 "$sample" >ten.gif
head -c 180 "$sample" >cut.gif
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00' >cut-palette.gif
printf 'PNG or so, not a GIF' >text.gif
for command in info copy extract render optimize; do
    case $command in info) out= ;; extract|render) out=d ;; *) out=o.gif ;; esac
    check "$command of 10 bytes of a GIF: cut off after 10 bytes" fails_with 1 "ten.gif: cut off after 10 bytes" "$tool" $command ten.gif $out
    check "$command of a cut global palette: cut off" fails_with 1 "cut-palette.gif: cut off after 15 bytes, in the global colour table" \
        "$tool" $command cut-palette.gif $out
    check "$command of a text: not a GIF file" fails_with 1 "text.gif: not a GIF file" "$tool" $command text.gif $out
    check "$command of 10 bytes on a pipe: cut off after 10 bytes" fails_with 1 "-: cut off after 10 bytes" \
        bash -c "cat ten.gif | exec '$tool' $command - $out"
done
for command in info extract render; do
    case $command in info) out= ;; *) out=d ;; esac
    check "$command of a file cut inside an image: the data ends, cut off after 180 bytes" \
        fails_with 1 "cut.gif: \(image\|frame\) 2: the data ends .*: cut off after 180 bytes" "$tool" $command cut.gif $out
done
check "a GIF of one frame: in 1 frame" bash -c "
    '$tool' render '$root/tests/fixtures/gif/pillow-1x1.gif' one | grep -qx 'duration: 0.00 s in 1 frame'"
check "-q: render and extract print nothing" bash -c "
    [ -z \"\$('$tool' render -q '$sample' q1)\" ] && [ -z \"\$('$tool' extract -q '$sample' q2)\" ] && [ -f q1/frame-003.png ]"
check "render and extract: one line of summary without -v" bash -c "
    '$tool' extract '$sample' s1 | grep -qx '3 PNGs of 3 images in s1/' && '$tool' render '$sample' s2 | grep -qx '3 PNGs of 3 frames in s2/'"

# --- progress on a terminal ----------------------------------------------------
"$tool" extract -q "$sample" p
if command -v script >/dev/null; then
    check "make on a terminal: a progress line, redrawn in place, then cleared" bash -c "
        script -qec \"'$tool' make -o prog.gif p/image-001.png p/image-001.png p/image-001.png\" /dev/null >tty.txt &&
        grep -q \$'\\r3 of 3 frames encoded, [0-9]:[0-9][0-9]' tty.txt && grep -q \$'\\r\\033\\[K' tty.txt"
    check "... and none with -q" bash -c "
        script -qec \"'$tool' make -q -o prog.gif p/image-001.png p/image-001.png\" /dev/null >tty.txt && ! grep -q 'frames' tty.txt"
    check "render on a terminal: frames done of the total" bash -c "
        script -qec \"'$tool' render '$sample' pr\" /dev/null >tty.txt && grep -q \$'\\r3 of 3 frames, [0-9]:[0-9][0-9]' tty.txt"
else
    echo "skipped: the progress line on a terminal (no script command)"
fi
check "no progress line when standard error is not a terminal" bash -c "
    '$tool' make -o prog.gif p/image-001.png p/image-001.png 2>err && [ ! -s err ]"

# --- temporary files on signals ----------------------------------------------
# A make that runs for a while: 100 frames of 800x600 noise.
/usr/bin/python3 - <<'PY'
import random
from PIL import Image
random.seed(3)
for i in range(4):
    Image.frombytes('RGB', (800, 600), bytes(random.randrange(256) for _ in range(800 * 600 * 3))).save('noise-%d.png' % i)
PY
frames=()
for i in $(seq 25); do frames+=(noise-0.png noise-1.png noise-2.png noise-3.png); done
mkdir outdir
# wait_for PATTERN: until a file matching PATTERN exists (10 s at most).
wait_for() {
    for _ in $(seq 200); do
        compgen -G "$1" >/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# Job control, so that the background commands do not start with SIGINT
# ignored, as a non-interactive shell starts them otherwise.
set -m
# stop_after PID: a watchdog that kills PID after 20 s, should a signal be lost.
# It is stopped with SIGKILL: a forked shell that has not yet put back the
# default handlers runs this shell's exit trap on SIGTERM, which removed the
# work folder under the checks that followed.
stop_after() { { sleep 20; kill -9 "$1" 2>/dev/null; } & watchdog=$!; }
for signal in INT TERM HUP PIPE; do
    rm -rf outdir/* outdir/.[!.]*
    "$tool" make outdir/anim.gif "${frames[@]}" 2>/dev/null &
    pid=$!
    stop_after "$pid"
    wait_for 'outdir/.anim.gif.qkgif-*'
    kill -s "$signal" "$pid"
    wait "$pid"
    status=$?
    kill -9 "$watchdog" 2>/dev/null
    check "SIG$signal to a running make: it dies of it, its temporary file is gone" \
        bash -c "[ $status -eq \$((128 + \$(kill -l $signal))) ] && [ -z \"\$(ls -A outdir)\" ] || { echo 'exit $status:' \$(ls -A outdir); false; }"

    rm -f fifo2 && mkfifo fifo2
    "$tool" copy - outdir/copy.gif <fifo2 2>/dev/null &
    pid=$!
    exec 3>fifo2
    cat "$sample" >&3
    stop_after "$pid"
    wait_for "$work/tmp/qkgif-input-*"
    kill -s "$signal" "$pid"
    wait "$pid"
    status=$?
    kill -9 "$watchdog" 2>/dev/null
    exec 3>&-
    check "SIG$signal to a running copy -: it dies of it, the copy of its input is gone" \
        bash -c "[ $status -eq \$((128 + \$(kill -l $signal))) ] && [ -z \"\$(ls -A '$work/tmp')\" ] && [ -z \"\$(ls -A outdir)\" ] ||
            { echo 'exit $status:' \$(ls -A '$work/tmp' outdir); false; }"
done
set +m

finish
