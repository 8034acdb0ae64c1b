#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every BMC deliverable of an ARM cross build (armhf, armel) must be a
# 32-bit ARM executable.
set -eu
build=${1:-build-armhf}
status=0
for exe in bmc/policy_agent/policy_agent bmc/fault_led_monitor/fault_led_monitor \
    bmc/cooling_governor/cooling_governor bmc/jed_flash/jed_flash \
    bmc/boardreg/boardreg bmc/cpu_regview/cpu_regview \
    bmc/regulator_tool/regulator_tool; do
    if [ ! -f "$build/$exe" ]; then
        echo "missing: $build/$exe"
        status=1
        continue
    fi
    desc=$(file -b "$build/$exe")
    case "$desc" in
    "ELF 32-bit LSB"*"ARM"*) echo "$exe: $desc" | cut -c1-110 ;;
    *)
        echo "not a 32-bit ARM executable: $exe: $desc"
        status=1
        ;;
    esac
done
exit $status
