#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the simulated serial GPIO chip (korv-serial-gpio.service):
#   serial-gpio.sh           the chip, through gpio-sim's configfs
#   serial-gpio.sh LINE 0|1  a line's level (its pull), for the tests and
#                            the scene
set -eu
chip=/sys/kernel/config/gpio-sim/sgpio
if [ $# -eq 2 ]; then
    pull=pull-down
    [ "$2" = 1 ] && pull=pull-up
    echo "$pull" >"/sys/devices/platform/$(cat "$chip/dev_name")/$(cat "$chip/bank0/chip_name")/sim_gpio$1/pull"
    exit 0
fi
mkdir -p "$chip/bank0"
echo 80 >"$chip/bank0/num_lines"
echo 1e780200.sgpio >"$chip/bank0/label"
echo 1 >"$chip/live"
