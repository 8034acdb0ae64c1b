#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stand-in for the board's fault-LED script, laid at
# /usr/bin/ctrl-error-led.sh inside the booted virtual BMC. Like the real
# script it switches the LED through sysfs: argument 0 (a fault) lights
# it, 1 puts it out. The booted BMC gives the monitor a simulated LED
# device under /sys/devices/platform.
LED=/sys/devices/platform/leds/leds/fault/brightness
case "$1" in
0) echo 255 > "$LED" ;;
1) echo 0 > "$LED" ;;
*) exit 2 ;;
esac
