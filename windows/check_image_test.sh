#!/usr/bin/env bash
# check_image_test.sh [IMAGE]
# Shows that check_image.sh rejects what it must: each case below links a
# small image that breaks one rule and expects the inspection to fail naming
# that rule. IMAGE (a good driver image, e.g. the built compositebus.sys) must
# pass and is the base of the cases that patch an image.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
prefix=${CROSS_PREFIX:-i686-w64-mingw32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

driver_link=(-nostdlib -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 -Wl,--image-base,0x10000
    -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--no-undefined)
kernel=(-lntoskrnl)

cat >"$work/entry.c" <<'EOF'
unsigned long DbgPrint(const char* format, ...);
long __attribute__((stdcall)) DriverEntry(void* driver, void* path) { DbgPrint("loaded"); return 0; }
EOF
cat >"$work/ctor.cpp" <<'EOF'
extern "C" long __attribute__((stdcall)) DriverEntry(void*, void*) { return 0; }
struct Counter { Counter(); int value; };
Counter::Counter() : value(1) {}
Counter counter;
EOF
cat >"$work/console.c" <<'EOF'
#include <stdio.h>
int main(void) { puts("user mode"); return 0; }
EOF

cc=${prefix}-gcc
cxx=${prefix}-g++
objcopy=${prefix}-objcopy

sign() { "$here/pe_checksum.sh" "$1" --write >/dev/null; }

base=${1:-}
if [[ -z $base ]]; then
    base=$work/base.sys
    "$cc" -O2 "$work/entry.c" "${driver_link[@]}" -o "$base" "${kernel[@]}"
    sign "$base"
fi

build_case() {
    local name=$1 out=$work/$1.sys
    case $name in
    user-mode-program) "$cc" -O2 "$work/console.c" -o "$out" ;;
    dll-image) "$cc" -O2 "$work/entry.c" "${driver_link[@]}" -shared -o "$out" "${kernel[@]}" && sign "$out" ;;
    static-constructor) "$cxx" -O2 -fno-exceptions "$work/ctor.cpp" "${driver_link[@]}" -o "$out" && sign "$out" ;;
    writable-code)
        "$objcopy" --set-section-flags .text=alloc,load,code,contents "$base" "$out"
        sign "$out"
        ;;
    bad-checksum)
        cp "$base" "$out"
        sign "$out"
        # Flip one byte of the code after the checksum was set.
        local pe text
        pe=$(od -An -t u4 -j 60 -N 4 "$out" | tr -d ' ')
        text=$(od -An -t u4 -j $((pe + 24 + 60)) -N 4 "$out" | tr -d ' ')  # SizeOfHeaders
        printf '\xcc' | dd of="$out" bs=1 seek="$text" conv=notrunc status=none
        ;;
    not-relocatable) "$cc" -O2 "$work/entry.c" "${driver_link[@]/-Wl,--dynamicbase/-Wl,--disable-dynamicbase}" \
        -Wl,--disable-reloc-section -o "$out" "${kernel[@]}" && sign "$out" ;;
    esac
    echo "$out"
}

# case name | text the inspection must report
cases=(
    "user-mode-program|subsystem 3, not native"
    "user-mode-program|only ntoskrnl.exe, HAL.dll and USBD.SYS are allowed"
    "dll-image|marked as a DLL"
    "static-constructor|static constructors present"
    "writable-code|writable and executable"
    "bad-checksum|checksum"
    "not-relocatable|no base relocations"
)

passed=0
failed=0
if output=$(NM=${prefix}-nm "$here/check_image.sh" "$base" 2>&1); then
    passed=$((passed + 1))
else
    echo "FAIL: the good image $base is rejected:"
    echo "$output"
    failed=$((failed + 1))
fi

for entry in "${cases[@]}"; do
    name=${entry%%|*}
    expected=${entry#*|}
    image=$(build_case "$name")
    if output=$(NM=${prefix}-nm "$here/check_image.sh" "$image" 2>&1); then
        echo "FAIL: $name: accepted"
        failed=$((failed + 1))
    elif ! grep -q "FAIL: .*$expected" <<<"$output"; then
        echo "FAIL: $name: rejected, but not for \"$expected\":"
        grep FAIL <<<"$output" || true
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
done

echo "check_image_test: $passed passed, $failed failed"
((failed == 0))
