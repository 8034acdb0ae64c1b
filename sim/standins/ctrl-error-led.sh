#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stand-in for the board's fault-LED script, laid at
# /usr/bin/ctrl-error-led.sh inside the booted virtual BMC. Like the real
# script it switches the LED through sysfs: argument 0 (a fault) lights
# it, 1 puts it out. The booted BMC gives the monitor a simulated LED
# device under /sys/devices/platform, and beside its brightness a record
# of every value written to it, in order (what a logic analyser on the
# LED's line would show), which the stand-in appends to where it exists.
LED=/sys/devices/platform/leds/leds/fault/brightness
RECORD=/sys/devices/platform/leds/leds/fault/korv-sim-record
case "$1" in
0) value=255 ;;
1) value=0 ;;
*) exit 2 ;;
esac
echo "$value" > "$LED"
if [ -w "$RECORD" ]; then
    echo "$value" >> "$RECORD"
fi
