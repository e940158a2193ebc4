#!/usr/bin/env bash
# The command line every qkgif command shares: --name=value and --name
# value, -- to end the options, -o OUT beside the positional form, -q and -v,
# --help, one usage error (exit 2) that echoes the bad argument.
source "$(dirname "$0")/tool_checks.sh"
sample=$root/samples/sample.gif
cd "$work" || exit 1
"$tool" extract "$sample" png >/dev/null
frame=$work/png/image-001.png
cp "$sample" ./-dash.gif

# Each line: the exit status, a pattern its standard error holds (grep -e),
# and the arguments (word-split).
while IFS='|' read -r status pattern arguments; do
    [ -z "$status" ] && continue
    # shellcheck disable=SC2086
    check "qkgif $arguments: exit $status, '$pattern'" bash -c "
        '$tool' $arguments >'$work/out' 2>'$work/err'; got=\$?
        [ \$got -eq $status ] && { [ -z \"\$1\" ] && [ ! -s '$work/err' ] || grep -q -e \"\$1\" '$work/err'; } &&
            [ \$(wc -l <'$work/err') -le 1 ] ||
            { echo \"exit \$got: \$(cat '$work/err')\"; false; }" check "$pattern"
done <<EOT
2|make: --delay takes a whole number from 0 to 65535, not '-1'|make o.gif $frame --delay=-1
2|make: --delay takes a whole number from 0 to 65535, not '-1'|make o.gif $frame --delay -1
2|make: --delay takes a whole number from 0 to 65535 (see qkgif make --help)|make o.gif $frame --delay
2|make: --loop takes a whole number from -1 to 65535, not 'x'|make o.gif $frame --loop=x
2|copy: --max-pixels takes a whole number from 0 to 281474976710656, not 'abc'|copy --max-pixels=abc $sample o.gif
2|info: --json takes no value, not 'yes'|info --json=yes $sample
2|copy: unknown option '--frobnicate' (see qkgif copy --help)|copy --frobnicate $sample o.gif
2|copy: unknown option '-x'|copy -x $sample o.gif
2|help: unknown command 'nosuch'|help nosuch
2|copy needs IN and OUT|copy $sample
2|copy needs IN and OUT|copy $sample a.gif b.gif
2|copy needs IN and OUT|copy $sample a.gif -o b.gif
2|make needs OUT.gif and at least one FRAME.png|make -o o.gif
2|copy: -q and -v cannot go together|copy -q -v $sample o.gif
2|encode: --colors takes a whole number from 2 to 256, not '1'|encode $frame --colors=1 o.gif
2|encode: --dither takes fs or none, not 'sometimes'|encode $frame --dither=sometimes o.gif
2|encode: --comment takes a TEXT that is not empty, not ''|encode $frame o.gif --comment=
2|copy: -o takes a name that is not empty|copy $sample -o ''
2|lzw needs encode or decode, not 'x'|lzw x
2|lzw: --code-size takes 2 to 11 to encode, not '1'|lzw encode --code-size=1
0||copy --max-pixels=384 $sample -o o1.gif
0||copy -oo2.gif $sample
0||copy -- -dash.gif o3.gif
0||copy --output=o4.gif -- -dash.gif
0||make --delay=4 --colors=16 --loop -1 -o m.gif $frame
0||info -- -dash.gif
EOT

# One number parser: digits; a . and digits only for --fps; a - only where
# the range has negative values.  Whatever the locale.
refused() { # option value: exit 2, and the message echoes the value
    LC_ALL=C.UTF-8 "$tool" make o.gif "$frame" "$1=$2" >/dev/null 2>err
    [ $? -eq 2 ] && grep -qF -- "$1 takes " err && grep -qF -- ", not '$2'" err
}
for value in 0x10 ' 5' '5 ' +5 1e1 inf nan -0 5. .5 1,5 ''; do
    check "--fps='$value' refused" refused --fps "$value"
done
for value in 0x10 ' 5' +5 -0 1e1 1.0 05x; do
    check "--delay='$value' refused" refused --delay "$value"
done
for value in 0x10 ' -1' +5 --1 1e1 1.0; do
    check "--loop='$value' refused" refused --loop "$value"
done
check "--fps 12.5, 0.01 and 100 taken, --loop -1 and 0" bash -c "
    for value in 12.5 0.01 100 25; do '$tool' make f.gif '$frame' --fps=\$value || exit 1; done &&
    '$tool' make f.gif '$frame' --loop=-1 && '$tool' make f.gif '$frame' --loop 0"

check "-o and the positional OUT write the same" bash -c "
    '$tool' copy '$sample' o0.gif && cmp -s o0.gif o1.gif && cmp -s o0.gif o2.gif && cmp -s o0.gif o3.gif && cmp -s o0.gif o4.gif"
check "--delay=4 reached the frames" bash -c "'$tool' info m.gif | grep -q '^image 1: .*delay 4,'"
check "--loop -1 (a value that starts with -) wrote no loop extension" bash -c "! '$tool' info m.gif | grep -q NETSCAPE"
for command in info extract copy encode make optimize render lzw; do
    check "$command --help: usage first, the shared options listed, exit 0" bash -c "
        '$tool' $command --help >out && head -1 out | grep -q '^usage: qkgif $command ' &&
        grep -q -- '-q, --quiet' out && grep -q -- '-v, --verbose' out && grep -q -- '-h, --help' out"
    check "qkgif help $command is $command --help" bash -c "'$tool' help $command >a && '$tool' $command -h >b && cmp -s a b"
done
for command in extract copy encode make optimize render; do
    check "$command takes -o" bash -c "'$tool' $command --help | grep -q -- '-o, --output'"
done
check "a command given nothing shows its help on standard error, exit 2" bash -c "
    '$tool' copy 2>err >out; [ \$? -eq 2 ] && [ ! -s out ] && head -1 err | grep -q '^usage: qkgif copy'"

finish
