#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The daemons' scene on the emulated BMC (./scripts/virtual-board.sh
# --arm): what an engineer sees on the ARM BMC's console as the settings
# and sensors change. Run by korv-arm-scene.service; its output goes to the
# serial console.
SETTINGS=xyz.openbmc_project.Settings
SENSORS=net.korv.Standin.SignalSource.root
ATTR=xyz.openbmc_project.Control.Service.Attributes

step() { printf '\n===== %s\n' "$*"; }
show() {
    printf '\n$ %s\n' "$*"
    "$@" 2>&1
}
emit() { # path interface property value
    busctl call "$SENSORS" / net.korv.Standin.SignalSource Emit ssa{sv} \
        "$1" "$2" 1 "$3" b "$4"
}

step "the emulated BMC"
show uname -a
show cat /proc/device-tree/model
show systemctl --no-pager status policy_agent fault_led_monitor cooling_governor

step "policy_agent: the SSH service disabled, then enabled again"
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/service/ssh \
    "$ATTR" Functional s "$ATTR.SupportedStates.disabled"
sleep 3
show iptables -S INPUT
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/service/ssh \
    "$ATTR" Functional s "$ATTR.SupportedStates.enabled"
sleep 3
show iptables -S INPUT

step "policy_agent: the BMC watchdog (busybox on /dev/watchdog1)"
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/state/watchdog/bmc \
    xyz.openbmc_project.State.BmcWatchdog RefreshTimeout t 2
sleep 3
show systemctl --no-pager status korv-bmc-watchdog.service
show cat /sys/class/watchdog/watchdog1/state /sys/class/watchdog/watchdog1/timeout
show journalctl --no-pager -o short-monotonic -u policy_agent -n 12

step "fault_led_monitor: a critical voltage alarm lights the fault LED"
emit /xyz/openbmc_project/sensors/voltage/pvccio_cpu0 \
    xyz.openbmc_project.Sensor.Threshold.Critical CriticalAlarmHigh true
sleep 3
show cat /sys/class/leds/fault/brightness
emit /xyz/openbmc_project/sensors/voltage/pvccio_cpu0 \
    xyz.openbmc_project.Sensor.Threshold.Critical CriticalAlarmHigh false
sleep 3
show cat /sys/class/leds/fault/brightness
show journalctl --no-pager -o short-monotonic -u fault_led_monitor -n 8

step "cooling_governor: host off, GPU devices absent"
show journalctl --no-pager -o short-monotonic -u cooling_governor -u korv-arm-bridge -n 12
echo "KORV-SCENE-END"
