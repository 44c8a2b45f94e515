#!/usr/bin/env bash
# Instruction counts of the benchmarks, the figures that hold on a loaded
# machine: each benchmark runs a fixed number of iterations under callgrind,
# only the instructions inside it are counted, and the pairs are printed as
# ratios and the series as growth exponents.
#
#   bench/callgrind_ratios.sh [BUILD_DIR]     (default: build/bench)
#
# BUILD_DIR holds a build of the bench preset:
#   cmake --preset bench && cmake --build --preset bench
#
# Rows:
#   bulk URB through a child / straight to the device, with the floor (a
#     filter that only skips its stack location and forwards) and the
#     instructions the child spends above that floor;
#   class request through a child / straight to the device;
#   the start and the children's selections over 1 to 177 interfaces: the
#     whole plug-in (the simulated kernel's share included) and the driver's
#     own routines with what they call, each with its fitted exponent, the
#     exponent between 64 and 177 and a + b*n + c*n^2 fitted by least squares;
#   the tool's whole run on the sample and over 1 to 177 interfaces.
# The eight-children row is a matter of time, not of instructions: see
# control_request_bench.
set -euo pipefail

build=${1:-build/bench}
programs=$build/bench
for program in pass_through_bench control_request_bench start_bench tool_enumeration_bench; do
    if [[ ! -x $programs/$program ]]; then
        echo "no $programs/$program: cmake --preset bench && cmake --build --preset bench" >&2
        exit 2
    fi
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sizes=(1 8 32 64 128 177)

# run OUTPUT ITERATIONS FILTER PROGRAM TOGGLE...: the program's benchmarks
# that FILTER selects (their names end in /iterations:N), ITERATIONS each, counting only inside the functions
# that the TOGGLE patterns name.
run() {
    local output=$1 iterations=$2 filter=$3 program=$4
    shift 4
    local toggles=() pattern
    for pattern in "$@"; do
        toggles+=("--toggle-collect=$pattern")
    done
    if ! COMPOSITEBUS_BENCH_ITERATIONS=$iterations valgrind --tool=callgrind --callgrind-out-file="$output" \
        --collect-atstart=no "${toggles[@]}" "$programs/$program" --benchmark_filter="$filter" \
        >"$output.log" 2>&1; then
        echo "$program $filter failed under callgrind:" >&2
        tail -n 20 "$output.log" >&2
        exit 1
    fi
}

# inclusive OUTPUT NAME...: the instructions counted in the functions whose
# names contain each NAME ("::SendBulk("), summed over the names. A function
# that inlined code of other files is listed once per file: its largest
# figure is its whole.
inclusive() {
    local output=$1
    shift
    local names
    names=$(printf '%s\n' "$@")
    callgrind_annotate --inclusive=yes --threshold=100 "$output" 2>/dev/null |
        awk -v names="$names" '
            BEGIN { n = split(names, wanted, "\n") }
            {
                for (i = 1; i <= n; i++) {
                    if (index($0, wanted[i])) {
                        figure = $1
                        gsub(",", "", figure)
                        if (figure + 0 > best[i]) best[i] = figure + 0
                    }
                }
            }
            END { total = 0; for (i = 1; i <= n; i++) total += best[i]; printf "%.0f\n", total }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "n/a" }'
}

per() {
    awk -v a="$1" -v n="$2" 'BEGIN { printf "%.0f", a / n }'
}

# growth LABEL "n cost" lines on standard input: the exponents and the
# quadratic fit.
growth() {
    awk -v label="$1" '
        { x[NR] = $1; y[NR] = $2 }
        END {
            m = NR
            for (i = 1; i <= m; i++) {
                lx = log(x[i]); ly = log(y[i])
                sx += lx; sy += ly; sxx += lx * lx; sxy += lx * ly
                s1 += 1; s2 += x[i]; s3 += x[i]^2; s4 += x[i]^3; s5 += x[i]^4
                t0 += y[i]; t1 += x[i] * y[i]; t2 += x[i]^2 * y[i]
            }
            slope = (m * sxy - sx * sy) / (m * sxx - sx * sx)
            top = log(y[m] / y[m - 2]) / log(x[m] / x[m - 2])
            # Normal equations of a + b n + c n^2, by Cramer
            d  = s1 * (s3 * s5 - s4 * s4) - s2 * (s2 * s5 - s4 * s3) + s3 * (s2 * s4 - s3 * s3)
            da = t0 * (s3 * s5 - s4 * s4) - s2 * (t1 * s5 - s4 * t2) + s3 * (t1 * s4 - s3 * t2)
            db = s1 * (t1 * s5 - t2 * s4) - t0 * (s2 * s5 - s4 * s3) + s3 * (s2 * t2 - t1 * s3)
            dc = s1 * (s3 * t2 - s4 * t1) - s2 * (s2 * t2 - s3 * t1) + t0 * (s2 * s4 - s3 * s3)
            printf "%s: fitted exponent %.2f over %d to %d, %.2f between %d and %d; ", label, slope, x[1], x[m], top, x[m - 2], x[m]
            printf "least squares %.0f + %.0f n + %.1f n^2 instructions\n", da / d, db / d, dc / d
        }'
}

echo "== bulk URB (instructions per transfer)"
bulkIterations=20000
run "$work/bulk" "$bulkIterations" 'Bulk' pass_through_bench \
    '*BulkStraightToTheDevice*' '*BulkThroughAChild*' '*BulkThroughAForwardingFilter*'
direct=$(per "$(inclusive "$work/bulk" '::BulkStraightToTheDevice(')" "$bulkIterations")
child=$(per "$(inclusive "$work/bulk" '::BulkThroughAChild(')" "$bulkIterations")
floor=$(per "$(inclusive "$work/bulk" '::BulkThroughAForwardingFilter(')" "$bulkIterations")
echo "straight to the device $direct, through a forwarding filter $floor, through a child $child"
echo "bulk URB through a child / straight to the device: $(ratio "$child" "$direct")"
echo "the floor, a forwarding filter / straight to the device: $(ratio "$floor" "$direct")"
echo "the child above the floor: $((child - floor)) instructions"

echo
echo "== class request (instructions per request)"
controlIterations=20000
run "$work/control" "$controlIterations" 'ClassRequestStraightToTheDevice|ClassRequestThroughAChild' \
    control_request_bench '*ClassRequestStraightToTheDevice*' '*ClassRequestThroughAChild*'
direct=$(per "$(inclusive "$work/control" '::ClassRequestStraightToTheDevice(')" "$controlIterations")
child=$(per "$(inclusive "$work/control" '::ClassRequestThroughAChild(')" "$controlIterations")
echo "straight to the device $direct, through a child $child"
echo "class request through a child (default-pipe queue) / straight to the device: $(ratio "$child" "$direct")"

echo
echo "== the start and the children's selections (instructions per start)"
: >"$work/start-whole"
: >"$work/start-driver"
for n in "${sizes[@]}"; do
    run "$work/start-$n" 1 "^StartAndSelect/$n/" start_bench '*PlugInAndStart*'
    whole=$(inclusive "$work/start-$n" '::PlugInAndStart(')
    driver=$(inclusive "$work/start-$n" 'CompositeBusDevice::OnStartDevice(' \
        'CompositeChildDevice::DispatchInternalDeviceControl(')
    printf '%4d interfaces: %12s whole, %12s in the driver'"'"'s start and URB filter\n' "$n" "$whole" "$driver"
    echo "$n $whole" >>"$work/start-whole"
    echo "$n $driver" >>"$work/start-driver"
done
growth "the whole start" <"$work/start-whole"
growth "the driver's start and URB filter" <"$work/start-driver"

echo
echo "== the tool's whole run (instructions per run)"
run "$work/tool-sample" 1 '^ToolRunOnTheSample/' tool_enumeration_bench '*ToolRun(*'
echo "the sample: $(inclusive "$work/tool-sample" '::ToolRun(')"
: >"$work/tool"
for n in "${sizes[@]}"; do
    run "$work/tool-$n" 1 "^ToolRunOnVendorInterfaces/$n/" tool_enumeration_bench '*ToolRun(*'
    whole=$(inclusive "$work/tool-$n" '::ToolRun(')
    printf '%4d interfaces: %12s\n' "$n" "$whole"
    echo "$n $whole" >>"$work/tool"
done
growth "the tool's whole run" <"$work/tool"
