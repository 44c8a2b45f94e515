#!/usr/bin/env bash
# import_symbols.sh NM OUTPUT LIBRARY...
# Lists the routines each import library names, one "libNAME.a SYMBOL" line
# each, SYMBOL as the library decorates it (_IoCreateDevice@28,
# @IofCallDriver@8, _memcpy).
set -euo pipefail
nm=$1
output=$2
shift 2
: >"$output.new"
for library in "$@"; do
    "$nm" -g "$library" | awk -v lib="$(basename "$library")" '$3 ~ /^__imp_/ { print lib, substr($3, 7) }' \
        >>"$output.new"
done
mv "$output.new" "$output"
