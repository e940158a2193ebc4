#!/usr/bin/env bash
# The tool's manual page and bash completion against its --help texts:
# every command and option the help lists is in the page, and the
# completion offers exactly those; the page renders without warnings, and
# text that roff would take for requests or escapes comes out as it stands;
# the completion offers option values and the files each argument reads,
# and follows a tool whose help says other things.
#
#   tool_manual_test.sh TOOL ROOT MAN_PAGE
source "$(dirname "$0")/tool_checks.sh"
page=$3
completion=$root/tools/completion/qkgif

commands=$("$tool" --help | sed -n '/^commands:/,/^$/p' | grep -oE '^  [a-z]+')
# The spellings of the options a command's help lists, one a line.
options_of() {
    "$2" "$1" --help | sed -n '/^options:/,$p' | grep -E '^  -' | sed -E 's/^  //; s/  .*//; s/,? /\n/g' |
        grep '^-' | sort
}
# What the completion of TOOL offers for the words after it, the last one
# being completed.
offers() {
    bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qkgif; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$completion" "$@" | sort
}
# The page as text: the rendered page when man is here, else its roff with
# the escapes and font changes taken out.
if command -v man >/dev/null; then
    MANWIDTH=200 MANPAGER=cat man --warnings -l "$page" >"$work/page.txt" 2>"$work/page-warnings.txt"
    check "the page renders without warnings" test ! -s "$work/page-warnings.txt"
    check "the page has its title" grep -q '^QKGIF(1)' "$work/page.txt"
else
    echo "man is not installed: the page's roff is read as text"
    sed 's/^\.SS /   /; s/\\-/-/g; s/\\f[BIR]//g; s/\\e/\\/g; s/\\&//g' "$page" >"$work/page.txt"
fi

check "the help lists commands" test -n "$commands"
check "bash takes the completion for qkgif" \
    bash -c "bash -c '. \"$completion\"; complete -p qkgif' | grep -qx 'complete -F _qkgif qkgif'"
check "the completion offers the commands, help, --help and --version" \
    diff <(offers "$tool" "") <(printf '%s\n' $commands help --help --version | sort)
for command in $commands; do
    check "the page has a section for $command" grep -qE "^   $command\$" "$work/page.txt"
    check "the completion offers the options of $command" diff <(offers "$tool" "$command" -) <(options_of "$command" "$tool")
    for option in $(options_of "$command" "$tool"); do
        check "the page describes $command $option" grep -qE -- "(^|[ ,])$option([ ,=]|\$)" "$work/page.txt"
    done
done

# Values and files.
check "--dither takes fs and none" test "$(offers "$tool" make --dither "" | paste -sd' ')" = "fs none"
check "--dither= takes them too" test "$(offers "$tool" make --dither = "" | paste -sd' ')" = "fs none"
check "--dither=f is fs" test "$(offers "$tool" encode --dither = f)" = fs
check "--quality takes a number: nothing is offered" test -z "$(offers "$tool" make --quality "")"
check "lzw takes encode and decode" test "$(offers "$tool" lzw "" | paste -sd' ')" = "decode encode"
check "help takes a command" test "$(offers "$tool" help e | paste -sd' ')" = "encode extract"
mkdir -p "$work/files/folder"
touch "$work/files/"{a.gif,b.PNG,c.jpg,d.y4m,e.txt}
cd "$work/files"
check "encode reads a picture" test "$(offers "$tool" encode "" | paste -sd' ')" = "b.PNG c.jpg folder"
check "encode writes a GIF" test "$(offers "$tool" encode b.PNG "" | paste -sd' ')" = "a.gif folder"
check "a flag takes no value" test "$(offers "$tool" encode --interlace "" | paste -sd' ')" = "b.PNG c.jpg folder"
check "make takes every kind of frame after its output" \
    test "$(offers "$tool" make out.gif --delay 5 a.gif "" | paste -sd' ')" = "a.gif b.PNG c.jpg d.y4m folder"
check "render writes into a folder" test "$(offers "$tool" render a.gif "")" = folder
check "render -o is a folder" test "$(offers "$tool" render -o "")" = folder
check "make --output= is a GIF" test "$(offers "$tool" make --output = "" | paste -sd' ')" = "a.gif folder"
check "after --, a word with a dash is an argument" test -z "$(offers "$tool" info -- -)"
cd "$root"

# Text that roff would take for requests or escapes, through the generator.
cat >"$work/fake-tool" <<'EOF'
#!/usr/bin/env bash
case "$*" in
--help) printf '%s\n' 'fake 9.8.7: a tool with awkward help' '' 'usage: fake COMMAND' '' 'commands:' \
    '  odd [A;B]: a command' '' 'Exit status: 0 or 1.' ;;
"odd --help") printf '%s\n' 'usage: fake odd [A;B] FILE' '' 'Some text that names C:\temp\new' \
    '.starts with a dot' "'starts with a quote" 'and [brackets; semicolons]' '    kept  as it is' '' \
    'options:' '  --level N           from -1 to 1; \n is not' '                      a newline' \
    '  -x, --extra-long-option VALUE' '                      its text below' ;;
*) exit 2 ;;
esac
EOF
chmod +x "$work/fake-tool"
check "the generator runs on the fake tool" \
    cmake -DTOOL="$work/fake-tool" -DOUTPUT="$work/fake.1" -P "$root/tools/man/qkgif-man.cmake"
if command -v man >/dev/null; then
    MANWIDTH=200 MANPAGER=cat man --warnings -l "$work/fake.1" >"$work/fake.txt" 2>"$work/fake-warnings.txt"
    check "the fake page renders without warnings" test ! -s "$work/fake-warnings.txt"
    for line in 'fake - a tool with awkward help' 'fake odd [A;B] FILE' \
            'Some text that names C:\temp\new .starts with a dot '"'"'starts with a quote and [brackets; semicolons]' \
            '    kept  as it is' '--level N' 'from -1 to 1; \n is not a newline' '-x, --extra-long-option VALUE' \
            'its text below' 'odd [A;B]' 'Exit status: 0 or 1.'; do
        check "the fake page shows: $line" grep -qF -- "$line" "$work/fake.txt"
    done
fi
# The completion offers what the tool being completed says it takes.
check "the completion follows the fake tool's commands" \
    test "$(offers "$work/fake-tool" "" | paste -sd' ')" = "--help --version help odd"
check "and its options" test "$(offers "$work/fake-tool" odd - | paste -sd' ')" = "--extra-long-option --level -x"
check "and their values" test -z "$(offers "$work/fake-tool" odd --level "")"

finish
