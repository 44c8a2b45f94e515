#!/usr/bin/env bash
# check_layout_test.sh OURS.o THEIRS.o
# Shows that check_layout.sh fails when it must: the two tables of the build
# pass as they are, and fail once one value of ours is changed or one entry
# of ours is missing, each time naming the entry.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ours=${1:?usage: check_layout_test.sh OURS.o THEIRS.o}
theirs=${2:?usage: check_layout_test.sh OURS.o THEIRS.o}
nm_ours=${NM_OURS:-nm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# A stand-in for nm that edits what the real one prints with sed.
fake_nm() {
    printf '#!/usr/bin/env bash\n%q "$@" | sed %q\n' "$nm_ours" "$1" >"$work/nm"
    chmod +x "$work/nm"
}
expect() {
    local what=$1 want=$2 nm=$3 status=0
    NM_OURS=$nm "$here/check_layout.sh" "$ours" "$theirs" >"$work/out" 2>&1 || status=$?
    if [[ $want == pass ]] && ((status != 0)); then
        echo "check_layout_test: FAIL: $what: rejected" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    elif [[ $want != pass ]] && { ((status == 0)) || ! grep -q -- "FAIL: $want" "$work/out"; }; then
        echo "check_layout_test: FAIL: $what: not rejected with '$want'" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    else
        echo "check_layout_test: ok: $what"
    fi
}

expect "the build's tables" pass "$nm_ours"
fake_nm 's/^00000070 A layout.sizeof.IRP$/00000068 A layout.sizeof.IRP/'
expect "an IRP of 104 bytes" "sizeof.IRP is 0x00000068 in ours, 0x00000070" "$work/nm"
fake_nm '/ A layout.value.IOCTL_INTERNAL_USB_SUBMIT_URB$/d'
expect "a constant missing from ours" "value.IOCTL_INTERNAL_USB_SUBMIT_URB is in only one" "$work/nm"

((failures == 0)) || exit 1
echo "check_layout_test: every case behaves"
