#!/usr/bin/env bash
# The qkgif tool end to end: usage, the lzw commands and their failures.
source "$(dirname "$0")/tool_checks.sh"

check "--help prints usage" bash -c "'$tool' --help | grep -q 'usage: qkgif'"
check "lzw --help prints usage" bash -c "'$tool' lzw --help | grep -q 'qkgif lzw encode'"
check "an unknown command fails with one line" bash -c "! '$tool' frobnicate 2>'$work/err' && [ \$(wc -l <'$work/err') -eq 1 ]"

printf 'ABABABA' >"$work/abab"
check "encode gives the known stream" bash -c "'$tool' lzw encode <'$work/abab' | od -An -tx1 | tr -d ' \n' | grep -qx '00830811483020'"
check "encode then decode round-trips a sample" bash -c "'$tool' lzw encode --code-size 8 <'$root/samples/lorem.txt' >'$work/s' && '$tool' lzw decode <'$work/s' | cmp -s - '$root/samples/lorem.txt'"
head -c 100000 /dev/urandom | tr -dc 'a-d' | tr 'abcd' '\000\001\002\003' >"$work/small"
check "round trip at code size 2" bash -c "'$tool' lzw encode --code-size 2 <'$work/small' | '$tool' lzw decode --code-size 2 | cmp -s - '$work/small'"
check "a byte too large for the code size fails" bash -c "! printf 'z' | '$tool' lzw encode --code-size 2 >/dev/null 2>'$work/err' && grep -q 'code size' '$work/err'"
check "a corrupt stream fails" bash -c "! printf '\\xff\\xff\\xff' | '$tool' lzw decode >/dev/null 2>'$work/err' && grep -q corrupt '$work/err'"
check "a bad --code-size fails" bash -c "! '$tool' lzw encode --code-size 12 </dev/null 2>'$work/err' && grep -q -- '--code-size' '$work/err'"

finish
