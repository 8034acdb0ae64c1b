#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The D-Bus daemons' size limits, stripped, for one ARM target: a budget
# for the test build (-O2) and a goal for the image's release flags (-Os
# with link-time optimization). The sizes printed are measured here, each
# run.
#
# The C++ exception run-time linked back in (the link-time check of
# bmc/dbus_common/no_exception_runtime.ld stops the known ways) adds about
# 45 000 bytes to a daemon, the shared C++ run-time about 90 KiB of private
# memory: the limits leave room for the daemons' own code to grow, and
# none for either. A stripped file grows in steps of a page (4 KiB) where
# the code's end crosses the boundary that aligns the read-only data after
# relocation, so a few bytes of code can cost a whole page.
#
#   check-size.sh armhf|armel O2-BUILD RELEASE-BUILD
set -eu
target=$1 o2=$2 release=$3

# <target> <program> <-O2 budget> <-Os LTO goal>, in bytes
table='
armhf bmc/policy_agent/policy_agent 65536 40960
armhf bmc/fault_led_monitor/fault_led_monitor 32768 24576
armel bmc/policy_agent/policy_agent 65536 49152
armel bmc/fault_led_monitor/fault_led_monitor 36864 28672
'

scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT

status=0
# Checks one build of exe against bound.
check() { # build, exe, bound, flags
    if [ ! -f "$1/$2" ]; then
        echo "missing: $1/$2"
        status=1
        return
    fi
    arm-linux-gnueabi-strip -o "$scratch" "$1/$2"
    size=$(stat -c %s "$scratch")
    if [ "$size" -gt "$3" ]; then
        echo "over its limit: $target $2 ($4) is $size bytes stripped, limit $3"
        status=1
    else
        echo "$target $2 ($4): $size bytes stripped (limit $3)"
    fi
}

found=false
while read -r arch exe budget goal; do
    [ "$arch" = "$target" ] || continue
    found=true
    check "$o2" "$exe" "$budget" "-O2"
    check "$release" "$exe" "$goal" "-Os LTO"
done <<END
$table
END
if [ "$found" != true ]; then
    echo "no size limits for target $target" >&2
    exit 2
fi
exit $status
