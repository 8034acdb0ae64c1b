#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The D-Bus daemons' size budget: each daemon of an armhf build, stripped,
# must stay within its bound.
#
# Measured at -O2 (bench/footprint.py): policy_agent 59 116 bytes,
# fault_led_monitor 26 316 (2026-12-17, GCC 12). The C++ exception
# run-time linked back in (the link-time check of
# bmc/dbus_common/no_exception_runtime.ld stops the known ways) adds about
# 45 000 bytes to a daemon, the shared C++ run-time about 90 KiB of private
# memory. The bounds leave room for the daemons' own code to grow, and
# none for either.
#   check-size.sh [armhf build folder, -O2]   (default: build-armhf)
set -eu
build=${1:-build-armhf}

# <program> <bound in bytes>
table='
bmc/policy_agent/policy_agent 65536
bmc/fault_led_monitor/fault_led_monitor 32768
'

scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT

status=0
while read -r exe bound; do
    [ -n "$exe" ] || continue
    if [ ! -f "$build/$exe" ]; then
        echo "missing: $build/$exe"
        status=1
        continue
    fi
    arm-linux-gnueabihf-strip -o "$scratch" "$build/$exe"
    size=$(stat -c %s "$scratch")
    if [ "$size" -gt "$bound" ]; then
        echo "over budget: $exe is $size bytes stripped, bound $bound"
        status=1
    else
        echo "$exe: $size bytes stripped (bound $bound)"
    fi
done <<EOF
$table
EOF
exit $status
