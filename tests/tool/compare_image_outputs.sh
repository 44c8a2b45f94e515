#!/usr/bin/env bash
# The tool's exit status, JSON, trace and capture of the device's traffic
# (--pcap) with the linked driver and with the driver image, for the
# built-in sample and every fixture of tests/fixtures/lsusb that imports,
# each with a scenario of every step (sleep and wake included), ending in a
# removal and in a surprise removal. They must be the same but for the JSON
# field that names the image. Run from the repository's root:
#
#   tests/tool/compare_image_outputs.sh build/m32/tools/compositebus-sim/compositebus-sim \
#       build/windows/windows/compositebus.sys
set -uo pipefail

tool=${1:?the compositebus-sim of a 32-bit build}
image=${2:?the driver image}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

scenarios=(
    configure,traffic,stop,start,sleep,wake,remove
    configure,traffic,stop,start,sleep,wake,surprise-remove
)
inputs=(sample)
for fixture in tests/fixtures/lsusb/*.txt; do
    inputs+=("$fixture")
done

compared=0
refused=0
differed=0
for input in "${inputs[@]}"; do
    device=()
    [[ $input == sample ]] || device=(--device "$input")
    # The fixtures the importer refuses have no run to compare.
    if "$tool" "${device[@]}" --format json >/dev/null 2>"$scratch/refusal"; [[ $? == 2 ]]; then
        echo "refused by the importer, not compared: $input ($(head -n 1 "$scratch/refusal"))"
        refused=$((refused + 1))
        continue
    fi
    for scenario in "${scenarios[@]}"; do
        for run in linked image; do
            extra=()
            [[ $run == image ]] && extra=(--image "$image")
            "$tool" "${device[@]}" --scenario "$scenario" --format json --trace --pcap "$scratch/$run.pcap" \
                "${extra[@]}" >"$scratch/$run.json" 2>"$scratch/$run.trace"
            echo $? >"$scratch/$run.status"
        done
        if [[ ! -s $scratch/linked.pcap || ! -s $scratch/linked.trace ]]; then
            echo "NO CAPTURE OR TRACE: $input, --scenario $scenario (exit $(cat "$scratch/linked.status"))"
            differed=$((differed + 1))
        fi
        # The one field that names the image, the last of the object.
        sed -i -E 's/, "driverImage": "[^"]*"\}$/}/' "$scratch/image.json"
        for what in status json trace pcap; do
            if ! diff -u "$scratch/linked.$what" "$scratch/image.$what" >"$scratch/diff" 2>&1; then
                echo "DIFFERS: $input, --scenario $scenario, $what:"
                head -n 40 "$scratch/diff"
                differed=$((differed + 1))
            fi
        done
        compared=$((compared + 1))
    done
done
echo "compare_image_outputs: $compared runs compared (status, JSON, trace, capture), $refused inputs refused by the importer, $differed differences"
((differed == 0 && compared > 0))
