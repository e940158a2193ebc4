# Sourced by the tool tests: `tool` and `root` from the arguments, a work
# folder removed at exit, check DESCRIPTION COMMAND... to count one check,
# and finish to print the closing line and set the exit status.
set -u
tool=$1
root=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
check() { # description, command...
    local what=$1; shift
    if "$@"; then
        echo "ok: $what"; passes=$((passes + 1))
    else
        echo "FAILED: $what"; failures=$((failures + 1))
    fi
}
finish() {
    echo "$passes passed, $failures failed"
    [ "$failures" -eq 0 ]
}
