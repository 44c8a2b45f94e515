#!/usr/bin/env bash
# The Windows image at -O2 and at -O3, measured where it runs: loaded in the
# 32-bit simulator, under callgrind. For each level: the instructions of a
# bulk transfer through a child and of a start (32 and 177 interfaces), in
# the image's memory (callgrind sees it as anonymous memory, "[???]": the
# image's code and the simulator's entry stubs, which are the same for both)
# and in all (the simulated kernel and device included).
#
#   bench/image_optimization.sh [TRANSFERS]     (default 20000)
#
# Builds build/image-O2, build/image-O3 (preset windows) and build/bench-m32
# (preset bench-m32, image_instructions only); needs valgrind.
set -euo pipefail

cd "$(dirname "$0")/.."
transfers=${1:-20000}
jobs=${JOBS:-6}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

for level in O2 O3; do
    cmake --preset windows -B "build/image-$level" -DCOMPOSITEBUS_IMAGE_OPTIMIZATION="-$level" >/dev/null
    cmake --build "build/image-$level" -j "$jobs" --target compositebus >/dev/null
done
cmake --preset bench-m32 >/dev/null
cmake --build --preset bench-m32 -j "$jobs" --target image_instructions >/dev/null
program=build/bench-m32/bench/image_instructions

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure OUTPUT TOGGLE ARGUMENTS...: prints "image-code total".
measure() {
    local output=$1 toggle=$2
    shift 2
    valgrind --tool=callgrind --callgrind-out-file="$output" --collect-atstart=no \
        --toggle-collect="$toggle" "$program" "$@" >"$output.log" 2>&1 || {
        echo "image_instructions $* failed:" >&2
        tail -n 20 "$output.log" >&2
        exit 1
    }
    callgrind_annotate --threshold=100 "$output" 2>/dev/null | awk '
        /PROGRAM TOTALS/ { total = $1; gsub(",", "", total) }
        /^ *[0-9,]+ .*\[\?\?\?\]$/ { figure = $1; gsub(",", "", figure); image += figure }
        END { printf "%.0f %.0f\n", image, total }'
}

printf '%-6s %-28s %14s %14s\n' level work "image's code" "in all"
for level in O2 O3; do
    image=build/image-$level/windows/compositebus.sys
    read -r own all < <(measure "$work/bulk-$level" '*MeasuredBulkTransfers*' "$image" bulk "$transfers")
    printf '%-6s %-28s %14.1f %14.1f\n' "-$level" "per bulk transfer" \
        "$(awk -v a="$own" -v n="$transfers" 'BEGIN { print a / n }')" \
        "$(awk -v a="$all" -v n="$transfers" 'BEGIN { print a / n }')"
    for interfaces in 32 177; do
        read -r own all < <(measure "$work/start-$interfaces-$level" '*MeasuredStart*' "$image" start "$interfaces")
        printf '%-6s %-28s %14s %14s\n' "-$level" "start of $interfaces interfaces" "$own" "$all"
    done
    printf '%-6s %-28s %14s\n' "-$level" "image size, bytes" "$(stat -c %s "$image")"
done
