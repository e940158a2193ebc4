#!/usr/bin/env bash
# What qkgif make holds whatever --threads says: it decodes as many
# pictures ahead as it has threads, but at most 256 MiB of them (one at a
# time when two are more), and each of the encoder's threads costs at most
# about 1 MiB, so large frames peak at the same memory on 1 thread as on
# 15; by default the threads are the cores of the affinity mask (taskset).
# Peaks come from /usr/bin/time; --threads 15 is taken as given, on a
# machine of any number of cores.
source "$(dirname "$0")/tool_checks.sh"
if [ ! -x /usr/bin/time ]; then
    echo "skipped: no /usr/bin/time to measure the peak memory"
    exit 77
fi
if grep -qa __asan_init "$tool"; then
    echo "skipped: an AddressSanitizer build's own memory hides the tool's"
    exit 77
fi
cd "$work" || exit 1
# Frames of 6000x6000 (137 MiB as RGBA) of many colours, which the encoder
# quantizes on its threads; frames of 4096x4096 (64 MiB) of one colour each.
/usr/bin/python3 - <<'PY'
from PIL import Image
side = 6000
ramp = Image.linear_gradient('L').resize((side, side))
rings = Image.radial_gradient('L').resize((side, side))
for i in range(3):
    Image.merge('RGB', (ramp, ramp.rotate(90 * (i + 1)), rings)).save('large-%d.png' % i, compress_level=1)
for i, colour in enumerate([(200, 30, 30), (30, 200, 30), (30, 30, 200), (200, 200, 30)]):
    Image.new('RGB', (4096, 4096), colour).save('solid-%d.png' % i)
PY
large=(large-0.png large-1.png large-2.png large-0.png)
solid=()
for _ in 1 2; do solid+=(solid-0.png solid-1.png solid-2.png solid-3.png); done

# peak THREADS FRAME...: the peak memory of make at --threads THREADS (an
# empty THREADS: as many as make takes by itself), run under the command in
# the array under (none when empty), in KiB.
under=()
peak() {
    local threads=$1; shift
    /usr/bin/time -f %M -o peak.txt "${under[@]}" "$tool" make out.gif "$@" ${threads:+--threads "$threads"} || return 1
    tail -1 peak.txt
}
# at_most MIB THREADS FRAME...: the peak at THREADS is at most MIB above the
# peak at --threads 1.
at_most() {
    local mib=$1 threads=$2; shift 2
    local one many wrapper=("${under[@]}")
    under=()
    one=$(peak 1 "$@") || return 1
    under=("${wrapper[@]}")
    many=$(peak "$threads" "$@") || return 1
    echo "peak: $((one / 1024)) MiB at --threads 1, $((many / 1024)) MiB at --threads ${threads:-0}${under[*]:+ under ${under[*]}}"
    [ $((many - one)) -le $((mib * 1024)) ]
}
check "4 frames of 137 MiB: the same peak at --threads 15 as at 1, 15 MiB apart at most" at_most 15 15 "${large[@]}"
check "8 frames of 64 MiB: at --threads 15 at most 256 MiB of them decoded at once (192 MiB more than one, and 15 MiB)" \
    at_most $((192 + 15)) 15 "${solid[@]}"
if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
    under=(taskset -c 0)
    check "taskset -c 0: make takes one thread by default, and decodes one picture at a time" at_most 15 "" "${solid[@]}"
    under=()
else
    echo "skipped: the default threads under an affinity mask (no taskset)"
fi
head -c 5000 solid-0.png >cut.png
check "a cut picture after the first 256 MiB decoded is still the one named" bash -c "
    ! '$tool' make cut.gif ${solid[*]:0:5} cut.png solid-1.png --threads 8 2>err &&
    [ \"\$(cat err)\" = 'qkgif: cut.png: cut off after 5000 bytes' ] && [ ! -e cut.gif ]"

finish
