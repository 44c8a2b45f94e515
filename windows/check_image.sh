#!/usr/bin/env bash
# check_image.sh IMAGE
# Inspects the kernel image and fails (exit 1) on anything the Windows loader
# would refuse or that breaks the rules of the build: not a PE32 for i386, not
# the native subsystem, no entry point, imports from anything but the kernel,
# the HAL and the USB driver library, a section both writable and executable,
# no base relocations, thread-local storage, static constructors, or a wrong
# checksum. Prints what it found, imports included.
set -euo pipefail

image=${1:?usage: check_image.sh IMAGE}
here=$(cd "$(dirname "$0")" && pwd)
nm=${NM:-i686-w64-mingw32-nm}

failures=0
fail() {
    echo "check_image: FAIL: $*" >&2
    failures=$((failures + 1))
}
ok() { echo "check_image: ok: $*"; }

u16() { od -An -v -t u2 -j "$1" -N 2 "$image" | tr -d ' '; }
u32() { od -An -v -t u4 -j "$1" -N 4 "$image" | tr -d ' '; }
hex() { printf '0x%X' "$1"; }

[[ -f $image ]] || { echo "check_image: no such file: $image" >&2; exit 1; }
[[ $(od -An -c -N 2 "$image" | tr -d ' ') == MZ ]] || { echo "check_image: not an MZ image" >&2; exit 1; }

pe=$(u32 60)
[[ $(od -An -t x1 -j "$pe" -N 4 "$image" | tr -d ' ') == 50450000 ]] || {
    echo "check_image: no PE signature" >&2
    exit 1
}
coff=$((pe + 4))
opt=$((coff + 20))

machine=$(u16 "$coff")
sections=$(u16 $((coff + 2)))
optsize=$(u16 $((coff + 16)))
characteristics=$(u16 $((coff + 18)))
magic=$(u16 "$opt")
entry=$(u32 $((opt + 16)))
base=$(u32 $((opt + 28)))
section_alignment=$(u32 $((opt + 32)))
file_alignment=$(u32 $((opt + 36)))
stored_checksum=$(u32 $((opt + 64)))
subsystem=$(u16 $((opt + 68)))
dll_characteristics=$(u16 $((opt + 70)))
directories=$(u32 $((opt + 92)))
directory() { u32 $((opt + 96 + 8 * $1 + ${2:-0})); }

((machine == 0x14c)) && ok "machine i386 ($(hex "$machine"))" || fail "machine $(hex "$machine"), not i386 (0x14C)"
((magic == 0x10b)) && ok "PE32 optional header" || fail "optional header magic $(hex "$magic"), not PE32 (0x10B)"
((subsystem == 1)) && ok "subsystem native (1)" || fail "subsystem $subsystem, not native (1)"
((entry != 0)) && ok "entry point at RVA $(hex "$entry")" || fail "no entry point"
((characteristics & 0x2)) || fail "not marked executable (characteristics $(hex "$characteristics"))"
((characteristics & 0x2000)) && fail "marked as a DLL; a driver is an executable image"
((file_alignment == 0x200 && section_alignment == 0x1000)) &&
    ok "alignment file $(hex "$file_alignment"), sections $(hex "$section_alignment")" ||
    fail "alignment file $(hex "$file_alignment"), sections $(hex "$section_alignment"); want 0x200, 0x1000"
((dll_characteristics & 0x40)) && ok "dynamic base" || fail "not relocatable (no DYNAMIC_BASE)"
((dll_characteristics & 0x100)) && ok "NX compatible" || fail "not NX compatible"
ok "image base $(hex "$base")"

# Base relocations (directory 5): the loader places drivers anywhere.
if ((directories > 5)) && (($(directory 5 4) > 0)); then
    ok "base relocations present ($(directory 5 4) bytes)"
else
    fail "no base relocations"
fi
# Thread-local storage (directory 9) does not exist for kernel images.
if ((directories > 9)) && (($(directory 9 4) > 0)); then
    fail "image has a TLS directory"
fi

# Sections: none may be both writable and executable.
table=$((opt + optsize))
for ((i = 0; i < sections; i++)); do
    header=$((table + 40 * i))
    name=$(dd if="$image" bs=1 skip="$header" count=8 status=none | tr -d '\0')
    flags=$(u32 $((header + 36)))
    rights=""
    ((flags & 0x40000000)) && rights+="R" || rights+="-"
    ((flags & 0x80000000)) && rights+="W" || rights+="-"
    ((flags & 0x20000000)) && rights+="X" || rights+="-"
    echo "check_image:     section $(printf '%-8s' "$name") $rights $(printf '0x%08X' "$flags")"
    if ((flags & 0x80000000)) && ((flags & 0x20000000)); then
        fail "section $name is writable and executable"
    fi
done
ok "$sections sections, none both writable and executable"

# Imports: only the kernel, the HAL and the USB driver library. The import
# directory is read here rather than through objdump -p, which leaves out
# some tables of images linked without the user-mode run time.
declare -a section_rva section_size section_raw
for ((i = 0; i < sections; i++)); do
    header=$((table + 40 * i))
    section_size[i]=$(u32 $((header + 8)))
    section_rva[i]=$(u32 $((header + 12)))
    section_raw[i]=$(u32 $((header + 20)))
done
offset_of() {
    local rva=$1 i
    for ((i = 0; i < sections; i++)); do
        if ((rva >= section_rva[i] && rva < section_rva[i] + section_size[i])); then
            echo $((rva - section_rva[i] + section_raw[i]))
            return
        fi
    done
    echo -1
}
cstring() { dd if="$image" bs=1 skip="$1" count=256 status=none | tr '\0' '\n' | head -n 1; }

import_rva=$(directory 1)
dlls=0
imported=0
if ((import_rva != 0)); then
    descriptor=$(offset_of "$import_rva")
    ((descriptor >= 0)) || fail "import directory outside every section"
    while ((descriptor >= 0)); do
        lookup=$(u32 "$descriptor")
        name_rva=$(u32 $((descriptor + 12)))
        thunks=$(u32 $((descriptor + 16)))
        ((name_rva != 0)) || break
        dll=$(cstring "$(offset_of "$name_rva")")
        dlls=$((dlls + 1))
        case ${dll,,} in
        ntoskrnl.exe | hal.dll | usbd.sys) ok "imports from $dll" ;;
        *) fail "imports from $dll (only ntoskrnl.exe, HAL.dll and USBD.SYS are allowed)" ;;
        esac
        ((lookup != 0)) || lookup=$thunks
        entry_offset=$(offset_of "$lookup")
        while ((entry_offset >= 0)); do
            thunk=$(u32 "$entry_offset")
            ((thunk != 0)) || break
            if ((thunk & 0x80000000)); then
                echo "check_image:     $dll: ordinal $((thunk & 0xFFFF))"
            else
                echo "check_image:     $dll: $(cstring $(($(offset_of "$thunk") + 2)))"
            fi
            imported=$((imported + 1))
            entry_offset=$((entry_offset + 4))
        done
        descriptor=$((descriptor + 20))
    done
fi
((dlls > 0)) && ok "$imported routines imported from $dlls modules" || fail "no imports at all"

# The entry point is DriverEntry itself, not some start-up code.
if symbols=$("$nm" "$image" 2>/dev/null) && [[ -n $symbols ]]; then
    driver_entry=$(awk '$3 == "_DriverEntry@8" { print $1 }' <<<"$symbols")
    if [[ -z $driver_entry ]]; then
        fail "no DriverEntry in the symbol table"
    elif ((0x$driver_entry - base != entry)); then
        fail "entry point $(hex "$entry") is not DriverEntry ($(hex $((0x$driver_entry - base))))"
    else
        ok "entry point is DriverEntry"
    fi
fi

# Static constructors would never run in the kernel: the list the linker
# builds must hold only its two markers (-1 and 0).
if [[ -n ${symbols:-} ]]; then
    ctor=$(awk '$3 == "___CTOR_LIST__" { print $1 }' <<<"$symbols")
    dtor=$(awk '$3 == "___DTOR_LIST__" { print $1 }' <<<"$symbols")
    if [[ -n $ctor && -n $dtor ]]; then
        ((0x$dtor - 0x$ctor == 8)) && ok "no static constructors" ||
            fail "static constructors present ($(((0x$dtor - 0x$ctor) / 4 - 2)))"
    fi
fi

# Checksum: Windows checks it for drivers.
computed=$("$here/pe_checksum.sh" "$image")
((computed == stored_checksum)) && ok "checksum $(hex "$stored_checksum")" ||
    fail "checksum $(hex "$stored_checksum") stored, $computed computed"

if ((failures > 0)); then
    echo "check_image: $failures violation(s) in $image" >&2
    exit 1
fi
echo "check_image: $image passes"
