#!/usr/bin/env bash
# check_layout.sh OURS.o THEIRS.o
# Compares the kernel interface's layout table (layout_table.cpp) as the
# host compiler built it against our declarations (OURS.o, read with NM_OURS,
# default nm) and as the cross compiler built it against the toolchain's
# kernel headers (THEIRS.o, read with NM_THEIRS, default i686-w64-mingw32-nm).
# Fails on any size, alignment, field offset or constant that differs, and on
# an entry that only one side has. Prints the number of entries compared.
set -euo pipefail

ours=${1:?usage: check_layout.sh OURS.o THEIRS.o}
theirs=${2:?usage: check_layout.sh OURS.o THEIRS.o}
nm_ours=${NM_OURS:-nm}
nm_theirs=${NM_THEIRS:-i686-w64-mingw32-nm}

# Differences the image cannot see, each with the reason. Nothing else may
# differ.
declare -A allowed=(
    # Only the simulated USB driver library and the test clients use it; the
    # image gets the value from the library's routine, never from the header.
    [value.USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE]="set by the USB driver library, not compiled into the image"
)

table() {
    local nm=$1 object=$2
    [[ -f $object ]] || { echo "check_layout: no such file: $object" >&2; exit 1; }
    # "0000007c A layout.sizeof.IRP" -> "sizeof.IRP 0000007c"
    "$nm" "$object" | awk '$2 == "A" && $3 ~ /^layout\./ { print substr($3, 8), $1 }' | LC_ALL=C sort
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
table "$nm_ours" "$ours" >"$work/ours"
table "$nm_theirs" "$theirs" >"$work/theirs"

entries=$(wc -l <"$work/ours")
if ((entries == 0)); then
    echo "check_layout: FAIL: no layout entries in $ours" >&2
    exit 1
fi

failures=0
while read -r name mine published; do
    if [[ -n ${allowed[$name]:-} ]]; then
        echo "check_layout: note: $name is 0x$mine in ours, 0x$published in the cross headers (${allowed[$name]})"
        continue
    fi
    echo "check_layout: FAIL: $name is 0x$mine in ours, 0x$published in the cross headers" >&2
    failures=$((failures + 1))
done < <(LC_ALL=C join "$work/ours" "$work/theirs" | awk '$2 != $3')

while read -r name; do
    echo "check_layout: FAIL: $name is in only one of the tables" >&2
    failures=$((failures + 1))
done < <(LC_ALL=C join -v1 -v2 "$work/ours" "$work/theirs" | awk '{ print $1 }')

if ((failures > 0)); then
    echo "check_layout: $failures difference(s) between our declarations and the cross headers" >&2
    exit 1
fi
echo "check_layout: $entries entries agree (sizes, alignments, field offsets, constants)"
