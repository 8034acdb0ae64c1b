#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The emulated board's device tree: Debian's aspeed-ast2600-evb.dtb with
# what the Korv board has and the evaluation board lacks, added as an
# overlay would add it:
#   - the fault LED, a gpio-leds LED "fault" on line 100 of the SoC's
#     GPIO controller (/sys/devices/platform/leds/leds/fault, the path the
#     board's LED script writes);
#   - a device for the PWM/tacho controller;
#   - the second watchdog (below).
# Usage: board-dtb.sh IN.dtb OUT.dtb
set -eu
in=$1 out=$2
gpio=/ahb/apb/gpio@1e780000
cp "$in" "$out"
phandle=$(fdtget "$out" "$gpio" phandle)
fdtput -c "$out" /leds /leds/fault
fdtput -t s "$out" /leds compatible gpio-leds
fdtput -t s "$out" /leds/fault label fault
fdtput -t s "$out" /leds/fault default-state off
fdtput -t u "$out" /leds/fault gpios "$phandle" 100 0
# The PWM/tacho controller at the AST2500's address, a node without a
# driver: the kernel makes its platform device, 1e786000.pwm-tacho-controller,
# over which the governor's unit binds the simulated PWM files.
fdtput -c "$out" /ahb/apb/pwm-tacho-controller@1e786000
fdtput -t s "$out" /ahb/apb/pwm-tacho-controller@1e786000 compatible \
    korv,pwm-tacho-placeholder
fdtput -t x "$out" /ahb/apb/pwm-tacho-controller@1e786000 reg 1e786000 1000
# The BMC watchdog the agent's watchdog command serves, /dev/watchdog1:
# the SoC's second watchdog, which the evaluation board leaves disabled.
fdtput -t s "$out" /ahb/apb/watchdog@1e785040 status okay
