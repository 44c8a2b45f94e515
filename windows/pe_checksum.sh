#!/usr/bin/env bash
# pe_checksum.sh IMAGE [--write]
# Prints the PE checksum of IMAGE as 0xXXXXXXXX; with --write, also stores it
# in the optional header. GNU ld leaves the field 0, but Windows checks it for
# kernel drivers. The sum is the documented one: 16-bit words of the file with
# carry folded back, the checksum field itself counted as zero, plus the file
# length.
set -euo pipefail

image=${1:?usage: pe_checksum.sh IMAGE [--write]}
mode=${2:-}

u32() { od -An -v -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }

pe=$(u32 "$image" 60)
field=$((pe + 24 + 64))   # optional header + 64: CheckSum
size=$(stat -c %s "$image")

sum=$(od -An -v -t u2 -w2 "$image" | awk -v skip1=$((field / 2)) -v skip2=$((field / 2 + 1)) '
    { if (NR - 1 != skip1 && NR - 1 != skip2) { s += $1; s = (s % 65536) + int(s / 65536) } }
    END { printf "%d", s }')
if ((size % 2)); then
    # An odd last byte counts as a word of its own.
    last=$(od -An -v -t u1 -j $((size - 1)) -N 1 "$image" | tr -d ' ')
    sum=$((sum + last))
    sum=$(((sum & 0xFFFF) + (sum >> 16)))
fi
checksum=$(((sum & 0xFFFF) + size))
printf '0x%08X\n' "$checksum"

if [[ $mode == --write ]]; then
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((checksum & 0xFF)) $(((checksum >> 8) & 0xFF)) \
        $(((checksum >> 16) & 0xFF)) $(((checksum >> 24) & 0xFF)))" |
        dd of="$image" bs=1 seek="$field" conv=notrunc status=none
fi
