#!/usr/bin/env bash
# How the qkgif tool treats the user's files: safe writes (a failed write
# keeps the old file and leaves no temporary file), devices and FIFOs written
# directly, "-" for standard input and output, the system's reason in
# messages, exit codes, --version and help, and one read from the screen to
# the trailer.
source "$(dirname "$0")/tool_checks.sh"
sample=$root/samples/sample.gif
# images FILE...: the summary line of qkgif info.
images() { "$tool" info "$@" 2>/dev/null | grep '^summary:'; }
# fails_with STATUS PATTERN COMMAND...: the command exits with STATUS and its
# one line on standard error holds PATTERN.
fails_with() {
    local status=$1 pattern=$2; shift 2
    "$@" >/dev/null 2>"$work/err"
    local got=$?
    [ "$got" -eq "$status" ] && [ "$(wc -l <"$work/err")" -ge 1 ] && grep -q -- "$pattern" "$work/err" ||
        { echo "exit $got, stderr: $(cat "$work/err")"; return 1; }
}
# only_files DIR NAME...: DIR holds these names and nothing else.
only_files() {
    local dir=$1; shift
    [ "$(cd "$dir" && ls -A | sort | tr '\n' ' ')" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ] ||
        { echo "in $dir: $(ls -A "$dir")"; return 1; }
}

# --- version, help, exit codes ------------------------------------------------
version=$(sed -n 's/^#define QKGIF_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$root/include/qkgif.h" | paste -sd.)
check "--version prints the version of qkgif.h" bash -c "[ \"\$('$tool' --version)\" = 'qkgif $version' ]"
for command in info extract copy encode render lzw; do
    check "help $command prints the help of $command" \
        bash -c "'$tool' help $command | head -1 | grep -q '^usage: qkgif $command'"
done
check "help of an unknown command is a usage error" fails_with 2 "help takes one command" "$tool" help frobnicate
check "no command: usage, exit 2" fails_with 2 "usage: qkgif" "$tool"
for usage in "frobnicate" "copy $sample" "extract $sample" "render $sample" "encode x.png" "info --bogus $sample" \
             "encode --comment" "lzw encode --code-size 12" "render --bogus $sample d"; do
    # shellcheck disable=SC2086
    check "a usage error exits 2: qkgif $usage" fails_with 2 "" "$tool" $usage
done
check "a good file exits 0" bash -c "'$tool' info '$sample' >/dev/null"
head -c 180 "$sample" >"$work/cut.gif"
check "a damaged file exits 1" fails_with 1 "the data ends" "$tool" info "$work/cut.gif"
check "copy of a damaged file writes what it could, says so and exits 1" bash -c "
    ! '$tool' copy '$work/cut.gif' '$work/cut-copy.gif' 2>'$work/err' &&
    grep -q 'image 2 is damaged' '$work/err' && grep -q 'written with what could be read' '$work/err' &&
    '$tool' info '$work/cut-copy.gif' | grep -q '^summary: 2 images'"

# --- messages -----------------------------------------------------------------
mkdir "$work/folder"
printf 'not a gif at all' >"$work/text.gif"
# on NAME FILE: the command NAME reading FILE.
on() {
    case $1 in
    info) "$tool" info "$2" ;;
    copy) "$tool" copy "$2" "$work/out.gif" ;;
    extract) "$tool" extract "$2" "$work/x" ;;
    render) "$tool" render "$2" "$work/x" ;;
    encode) "$tool" encode "$2" "$work/out.gif" ;;
    esac
}
for name in info copy extract render encode; do
    check "$name of a missing file: no such file" fails_with 1 "missing.gif: No such file or directory" on $name "$work/missing.gif"
    check "$name of a folder: is a directory" fails_with 1 "folder: Is a directory" on $name "$work/folder"
done
for name in info copy extract render; do
    check "$name of a file that is no GIF: not a GIF file" fails_with 1 "text.gif: not a GIF file" on $name "$work/text.gif"
done
check "not a GIF file only for files that are not" bash -c "
    '$tool' info '$work/missing.gif' '$work/folder' 2>&1 >/dev/null | grep -c 'not a GIF' | grep -qx 0"

# Permissions: root reads and writes whatever the mode says, so as root the
# checks run the tool as nobody, where setpriv can.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" --version >/dev/null 2>&1; then
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    else
        as_user=(skip)
    fi
fi
if [ "${as_user[0]:-}" = skip ]; then
    echo "skipped: permission checks (running as root, and the tool cannot be run as nobody with setpriv)"
else
    mkdir "$work/perm" "$work/perm/locked"
    chmod 755 "$work" "$work/perm"
    cp "$sample" "$work/perm/secret.gif"
    chmod 000 "$work/perm/secret.gif"
    cp "$sample" "$work/perm/locked/kept.gif"
    chmod 555 "$work/perm/locked"
    check "an unreadable file: permission denied" fails_with 1 "secret.gif: Permission denied" \
        "${as_user[@]}" "$tool" info "$work/perm/secret.gif"
    check "a folder that cannot be written: permission denied, the file kept" bash -c "
        ! ${as_user[*]} '$tool' copy '$sample' '$work/perm/locked/kept.gif' 2>'$work/err' &&
        grep -q 'kept.gif: Permission denied' '$work/err' && cmp -s '$sample' '$work/perm/locked/kept.gif'"
    cp "$sample" "$work/perm/read-only.gif"
    chmod 444 "$work/perm/read-only.gif"
    chmod 777 "$work/perm"
    check "a file that cannot be written: permission denied, the file kept" bash -c "
        ! ${as_user[*]} '$tool' copy '$root/tests/fixtures/gif/pillow-1x1.gif' '$work/perm/read-only.gif' 2>'$work/err' &&
        grep -q 'read-only.gif: Permission denied' '$work/err' && cmp -s '$sample' '$work/perm/read-only.gif'"
    chmod 700 "$work/perm/locked" "$work/perm" "$work"
fi

# --- safe writes --------------------------------------------------------------
check "copy to /dev/full: exit 1 with the system's reason" fails_with 1 "/dev/full: .*No space left on device" \
    "$tool" copy "$sample" /dev/full
check "encode to /dev/full: exit 1 with the system's reason" bash -c "
    '$tool' extract '$sample' '$work/png' >/dev/null &&
    ! '$tool' encode '$work/png/image-001.png' /dev/full 2>'$work/err' && grep -q 'No space left on device' '$work/err'"

# A file larger than the process may write (ulimit -f, with SIGXFSZ ignored
# so that the write fails with EFBIG): every write that fails on the way
# leaves the old target as it was, and no temporary file beside it.
/usr/bin/python3 - "$work/big.gif" <<'EOF'
import random, sys
from PIL import Image
random.seed(7)
im = Image.new('P', (300, 300))
im.putpalette([random.randrange(256) for _ in range(768)])
im.putdata([random.randrange(256) for _ in range(300 * 300)])
im.save(sys.argv[1])
EOF
limited() { bash -c "trap '' XFSZ; ulimit -f 16; exec \"\$@\"" limited "$@"; }
mkdir "$work/safe"
cp "$sample" "$work/safe/old.gif"
check "a copy that cannot be written in full: exit 1 with the reason" \
    fails_with 1 "old.gif: .*File too large" limited "$tool" copy "$work/big.gif" "$work/safe/old.gif"
check "the old file is kept byte for byte" cmp -s "$sample" "$work/safe/old.gif"
check "no temporary file is left beside it" only_files "$work/safe" old.gif
"$tool" extract "$work/big.gif" "$work/safe-png" >/dev/null
cp "$work/png/image-001.png" "$work/safe-png/image-001.png"
check "a PNG that cannot be written in full: exit 1, the old PNG kept, no temporary file" bash -c "
    ! bash -c \"trap '' XFSZ; ulimit -f 16; exec '$tool' extract '$work/big.gif' '$work/safe-png'\" >/dev/null 2>'$work/err' &&
    grep -q 'File too large' '$work/err' && cmp -s '$work/png/image-001.png' '$work/safe-png/image-001.png' &&
    [ \"\$(ls -A '$work/safe-png')\" = image-001.png ]"

# The encoder's own writes (make, encode, optimize), which its threads run:
# the message still names the file and the system's reason.  Frames of
# noise need quantizing and fill the library's write buffer more than once.
/usr/bin/python3 - "$work/noise" <<'EOF'
import random, sys
from PIL import Image
random.seed(11)
for name, side in (('a', 64), ('b', 64), ('c', 64), ('d', 64), ('big', 256)):
    Image.frombytes('RGB', (side, side), bytes(random.randrange(256) for _ in range(side * side * 3))).save(
        sys.argv[1] + '-' + name + '.png')
EOF
noise=()
for _ in 1 2 3 4; do noise+=("$work/noise-a.png" "$work/noise-b.png" "$work/noise-c.png" "$work/noise-d.png"); done
"$tool" make "$work/noise.gif" "${noise[@]}"
while IFS='|' read -r what arguments; do
    check "$what to /dev/full: No space left on device" \
        fails_with 1 "^qkgif: /dev/full: writing the file failed: No space left on device$" "$tool" ${arguments//OUT//dev/full}
    cp "$sample" "$work/safe/old.gif"
    check "$what past ulimit -f: File too large, the old file kept, no temporary file" bash -c "
        $(declare -f fails_with limited only_files); work='$work'
        fails_with 1 \"^qkgif: $work/safe/old.gif: writing the file failed: File too large$\" \
            limited '$tool' ${arguments//OUT/$work/safe/old.gif} &&
        cmp -s '$sample' '$work/safe/old.gif' && only_files '$work/safe' old.gif"
done <<EOT
make --threads 1|make OUT ${noise[*]} --threads 1
make --threads 4|make OUT ${noise[*]} --threads 4
encode --threads 4|encode $work/noise-big.png OUT --threads 4
optimize|optimize $work/noise.gif OUT --quality 80
EOT

cp "$sample" "$work/same.gif"
check "copy a.gif a.gif keeps every block" bash -c "
    '$tool' copy '$work/same.gif' '$work/same.gif' && '$tool' info '$sample' >'$work/a' && '$tool' info '$work/same.gif' >'$work/b' &&
    cmp -s '$work/a' '$work/b'"
chmod 640 "$work/same.gif"
check "a replaced file keeps its permissions" bash -c "
    '$tool' copy '$sample' '$work/same.gif' && [ \"\$(stat -c %a '$work/same.gif')\" = 640 ]"
cp "$sample" "$work/real.gif"
ln -s real.gif "$work/link.gif"
check "a symlink stays a symlink; the file it names is replaced" bash -c "
    '$tool' copy '$work/big.gif' '$work/link.gif' && [ -L '$work/link.gif' ] && cmp -s '$work/link.gif' '$work/real.gif' &&
    ! cmp -s '$sample' '$work/real.gif'"
mkfifo "$work/fifo"
check "a FIFO is written directly and stays a FIFO" bash -c "
    cat '$work/fifo' >'$work/from-fifo' & '$tool' copy '$sample' '$work/fifo' && wait &&
    '$tool' copy '$sample' '$work/regular.gif' && cmp -s '$work/from-fifo' '$work/regular.gif' && [ -p '$work/fifo' ]"

# --- standard input and output ------------------------------------------------
check "info - reads standard input" bash -c "'$tool' info - <'$sample' | grep -qx 'summary: 3 images, total delay 120 (1.20 s)'"
check "info - reads a pipe" bash -c "cat '$sample' | '$tool' info - | grep -qx 'summary: 3 images, total delay 120 (1.20 s)'"
check "copy - - writes standard output" bash -c "
    cat '$sample' | '$tool' copy - - >'$work/piped.gif' && cmp -s '$work/piped.gif' '$work/regular.gif'"
echo "kept" >"$work/log"
check "copy - refuses to truncate the file that standard output appends to" bash -c "
    ! '$tool' copy '$sample' - >>'$work/log' 2>'$work/err' && grep -q 'holds data already' '$work/err' &&
    [ \"\$(cat '$work/log')\" = kept ]"
head -c 100000 /dev/urandom >"$work/held"
cp "$work/held" "$work/held-before"
for command in "copy '$sample' -" "make - '$sample'"; do
    check "$command 1<>FILE: refused, the file left as it was" bash -c "
        ! '$tool' $command 1<>'$work/held' 2>'$work/err' && grep -q 'holds data already' '$work/err' &&
        cmp -s '$work/held' '$work/held-before'"
done
check "copy - 1<>FILE of an empty file: the GIF alone" bash -c "
    : >'$work/empty' && '$tool' copy '$sample' - 1<>'$work/empty' && cmp -s '$work/empty' '$work/regular.gif'"
check "copy - to a file redirected with >" bash -c "'$tool' copy '$sample' - >'$work/redirected.gif' &&
    cmp -s '$work/redirected.gif' '$work/regular.gif'"
check "extract and render read a pipe" bash -c "
    cat '$sample' | '$tool' extract -v - '$work/piped-png' | grep -q '^image 3: ' &&
    cat '$sample' | '$tool' render - '$work/piped-frames' --sheet | grep -q '^sheet: .*, 3 frames'"
check "encode - - reads and writes pipes" bash -c "
    cat '$work/png/image-001.png' | '$tool' encode - - | '$tool' info - | grep -q '^image 1: at 0,0, 24x16'"
check "encode - reads a true-colour PNG from a pipe as from its file" bash -c "
    convert -size 40x30 gradient:red-blue '$work/rgb.png' && '$tool' encode '$work/rgb.png' '$work/rgb-file.gif' &&
    cat '$work/rgb.png' | '$tool' encode - '$work/rgb-pipe.gif' && cmp '$work/rgb-file.gif' '$work/rgb-pipe.gif'"

# --- one read from the screen to the trailer ----------------------------------
# 15 bytes after the trailer that would make a 5x5 image: not read.
{ cat "$sample"; printf '\x2c\x00\x00\x00\x00\x05\x00\x05\x00\x00\x02\x02\x4c\x01\x00'; } >"$work/junk.gif"
check "bytes after the trailer are not read as images" bash -c "
    '$tool' info '$work/junk.gif' >'$work/out' && ! grep -q '^image 4' '$work/out' && grep -q '^summary: 3 images' '$work/out'"
# Nine empty comments before an image.
printf 'GIF89a\x01\x00\x01\x00\x00\x00\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x21\xfe\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b' \
    >"$work/nine.gif"
check "nine empty comments before an image: one image, exit 0" bash -c "
    '$tool' info '$work/nine.gif' >'$work/out' && [ \$(grep -c '^comment: \"\"' '$work/out') -eq 9 ] &&
    grep -q '^summary: 1 image,' '$work/out'"

finish
