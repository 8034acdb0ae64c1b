#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The BMC deliverables of an ARM cross build hold no instruction newer
# than the target's architecture, as their ELF build attributes
# (readelf -A) record it:
#   armel  the AST2500's ARM1176 runs Debian's armel: ARMv5TE at most,
#          Thumb-1, no floating-point unit or NEON instructions (soft-float)
#   armhf  ARMv7 at most, VFPv3-D16, no NEON
# Usage: check-arm-arch.sh BUILD-FOLDER armel|armhf
set -eu
build=$1 target=$2
# Tag_CPU_arch values, oldest first.
order="Pre-v4 v4 v4T v5T v5TE v5TEJ v6 v6KZ v6T2 v6K v7 v6-M v6S-M v7E-M v8"
case $target in
armel) cpu_max=v5TEJ thumb_max=Thumb-1 fp_allowed="" ;;
armhf) cpu_max=v7 thumb_max=Thumb-2 fp_allowed="VFPv3-D16" ;;
*)
    echo "unknown target: $target" >&2
    exit 2
    ;;
esac
rank() { echo "$order" | tr ' ' '\n' | grep -nx -- "$1" | cut -d: -f1; }
tag() { sed -n "s/^ *$1: //p" "$attrs"; }

attrs=$(mktemp)
trap 'rm -f "$attrs"' EXIT
status=0
for exe in bmc/policy_agent/policy_agent bmc/fault_led_monitor/fault_led_monitor \
    bmc/cooling_governor/cooling_governor bmc/jed_flash/jed_flash \
    bmc/boardreg/boardreg bmc/cpu_regview/cpu_regview \
    bmc/regulator_tool/regulator_tool; do
    if ! readelf -A "$build/$exe" >"$attrs" 2>/dev/null; then
        echo "missing or not ELF: $build/$exe"
        status=1
        continue
    fi
    cpu=$(tag Tag_CPU_arch)
    thumb=$(tag Tag_THUMB_ISA_use)
    fp=$(tag Tag_FP_arch)
    simd=$(tag Tag_Advanced_SIMD_arch)
    faults=
    r=$(rank "$cpu")
    if [ -z "$cpu" ] || [ -z "$r" ] || [ "$r" -gt "$(rank "$cpu_max")" ]; then
        faults="$faults CPU ${cpu:-unrecorded} (at most $cpu_max);"
    fi
    if [ "$thumb_max" = Thumb-1 ] && [ "$thumb" = Thumb-2 ]; then
        faults="$faults Thumb-2 (at most Thumb-1);"
    fi
    if [ -n "$fp" ] && [ "$fp" != "$fp_allowed" ]; then
        faults="$faults FP $fp (${fp_allowed:-none});"
    fi
    if [ -n "$simd" ]; then
        faults="$faults SIMD $simd (none);"
    fi
    if [ -n "$faults" ]; then
        echo "newer than $target: $exe:$faults"
        status=1
    else
        echo "$exe: $cpu, ${thumb:-no Thumb}, FP ${fp:-none}, SIMD none"
    fi
done
exit $status
