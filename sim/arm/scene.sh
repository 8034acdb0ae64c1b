#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The daemons' scene on the emulated BMC (./scripts/virtual-board.sh
# --arm): what an engineer sees on the AST2500's console as the settings,
# the sensors and the host's power change, and as the BMC reboots. Each
# step waits (bounded) for its effect before it shows it: the emulated
# BMC is slow. Run by korv-arm-scene.service at each boot; its output goes
# to the serial console. The scene's second part, after the reboot, is
# told by a file on the read-write partition (/var/lib survives).
SETTINGS=xyz.openbmc_project.Settings
ATTR=xyz.openbmc_project.Control.Service.Attributes
PWM=/sys/devices/platform/ahb/ahb:apb/1e786000.pwm-tacho-controller/hwmon
TEMP_DIMM=/xyz/openbmc_project/sensors/temperature/temp_dimm
PHASE=/var/lib/korv-arm-scene/phase

step() { printf '\n===== %s\n' "$*"; }
show() {
    printf '\n$ %s\n' "$*"
    "$@" 2>&1
}
# Waits up to SECONDS for a command to succeed; says so when it did not.
wait_for() { # seconds, what, command...
    limit=$1 what=$2
    shift 2
    started=$(date +%s)
    until "$@" >/dev/null 2>&1; do
        if [ $(($(date +%s) - started)) -ge "$limit" ]; then
            printf '\n(not seen within %s s: %s)\n' "$limit" "$what"
            return 1
        fi
        sleep 0.5
    done
    printf '\n(after %s s: %s)\n' "$(($(date +%s) - started))" "$what"
}
ssh_dropped() { iptables -S INPUT | grep -q -- '--dport 22 -j DROP'; }
ssh_open() { ! ssh_dropped; }
led_is() { [ "$(cat /sys/class/leds/fault/brightness)" "$1" 0 ]; }
gpu_hwmon() { ls -d /sys/bus/i2c/devices/1[45]-004f/hwmon/hwmon* 2>/dev/null; }
gpus_loaded() { [ "$(gpu_hwmon | wc -l)" -eq 2 ]; }
gpus_gone() { ! ls -d /sys/bus/i2c/devices/1[45]-004f >/dev/null 2>&1; }
journal_has() { # unit, text
    journalctl --no-pager -o cat -u "$1" | grep -qF "$2"
}
# Asks the host to set a QEMU device's property through QEMU's monitor.
qom_set() { # path, property, value
    printf 'KORV-QMP {"execute": "qom-set", "arguments": {"path": "%s", "property": "%s", "value": %s}}\n' \
        "$1" "$2" "$3"
}
# A QEMU device's property, read through the host (its reply comes back
# on UART1).
qom_get() { # path, property
    python3 /opt/korv-arm/bmc.py qmp qom-get \
        "{\"path\": \"$1\", \"property\": \"$2\"}"
}
# The fault LED's GPIO line (GPIOR4) as QEMU's GPIO controller drives it.
led_line() { qom_get /machine/soc/gpio gpioR4; }
line_is() { [ "$(led_line)" = "$1" ]; }
hwmon_service() {
    busctl --no-pager list | awk '/^xyz\.openbmc_project\.Hwmon/ { print $1 }' |
        while read -r name; do
            busctl --no-pager introspect "$name" "$TEMP_DIMM" \
                >/dev/null 2>&1 && echo "$name"
        done
}
dimm_alarm_is() {
    busctl --no-pager get-property "$(hwmon_service)" "$TEMP_DIMM" \
        xyz.openbmc_project.Sensor.Threshold.Critical CriticalAlarmHigh |
        grep -qx "b $1"
}
gpus_at() { # millidegrees
    for t in /sys/bus/i2c/devices/1[45]-004f/hwmon/hwmon*/temp1_input; do
        [ "$(cat "$t")" = "$1" ] || return 1
    done
}

# The BMC's boot after the scene's reboot: the setting kept.
after_reboot() {
    step "after the reboot: the SSH setting kept on the read-write partition"
    show findmnt /var/lib
    wait_for 120 "the settings service with SSH disabled" sh -c \
        "busctl get-property $SETTINGS /xyz/openbmc_project/control/service/ssh $ATTR Functional | grep -q disabled"
    show busctl get-property "$SETTINGS" \
        /xyz/openbmc_project/control/service/ssh "$ATTR" Functional
    wait_for 60 "the DROP rule put back by policy_agent" ssh_dropped
    show iptables -S INPUT
    busctl set-property "$SETTINGS" /xyz/openbmc_project/control/service/ssh \
        "$ATTR" Functional s "$ATTR.SupportedStates.enabled"
    wait_for 60 "the DROP rule removed" ssh_open
    rm -f "$PHASE"
    echo "KORV-SCENE-END"
    exit 0
}
[ ! -f "$PHASE" ] || after_reboot

step "the emulated BMC: the board's AST2500 (QEMU ast2500-evb)"
show uname -a
show cat /proc/device-tree/model
show systemctl --no-pager status policy_agent fault_led_monitor cooling_governor

step "OpenBMC's services on the SoC"
show systemctl --no-pager list-units --plain 'xyz.openbmc_project.*'

step "policy_agent: the SSH service disabled, then enabled again"
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/service/ssh \
    "$ATTR" Functional s "$ATTR.SupportedStates.disabled"
wait_for 60 "the DROP rule for port 22" ssh_dropped
show iptables -S INPUT
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/service/ssh \
    "$ATTR" Functional s "$ATTR.SupportedStates.enabled"
wait_for 60 "the DROP rule removed" ssh_open
show iptables -S INPUT

step "policy_agent: the BMC watchdog (busybox on /dev/watchdog1)"
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/state/watchdog/bmc \
    xyz.openbmc_project.State.BmcWatchdog RefreshTimeout t 2
wait_for 60 "the watchdog service running" \
    systemctl is-active --quiet korv-bmc-watchdog.service
show systemctl --no-pager status korv-bmc-watchdog.service
wait_for 30 "the watchdog started" \
    grep -qx active /sys/class/watchdog/watchdog1/state
show cat /sys/class/watchdog/watchdog1/identity \
    /sys/class/watchdog/watchdog1/state /sys/class/watchdog/watchdog1/timeout
show journalctl --no-pager -o short-monotonic -u policy_agent -n 12

step "fault_led_monitor: the DIMM sensor over its critical threshold"
echo "(QEMU's TMP105 at I2C bus 7, 0x4c, set through QEMU's monitor; the"
echo " kernel's lm75 driver; phosphor-hwmon publishes temp_dimm)"
qom_set /machine/peripheral/temp_dimm temperature 90000
wait_for 60 "phosphor-hwmon's critical alarm" dimm_alarm_is true
show sh -c "busctl --no-pager introspect $(hwmon_service) $TEMP_DIMM |
    grep -E 'Value|Critical'"
wait_for 60 "the fault LED on" led_is -ne
show cat /sys/class/leds/fault/brightness
wait_for 30 "the LED's GPIO line high in QEMU" line_is true
printf '\n$ (QMP) qom-get /machine/soc/gpio gpioR4\n%s\n' "$(led_line)"
qom_set /machine/peripheral/temp_dimm temperature 40000
wait_for 60 "the alarm cleared" dimm_alarm_is false
wait_for 60 "the fault LED off" led_is -eq
wait_for 30 "the LED's GPIO line low in QEMU" line_is false
printf '\n$ (QMP) qom-get /machine/soc/gpio gpioR4\n%s\n' "$(led_line)"
show journalctl --no-pager -o short-monotonic -u fault_led_monitor -n 8

step "cooling_governor: the host powered on (line 21 of the serial GPIO chip)"
echo "(the serial GPIO chip is a gpio-sim chip with the controller's label:"
echo " QEMU does not model the block; the fans and the GPU buses are real)"
# QEMU's tmp105 sensors behind the GPU buses' switch read 45 degrees.
qom_set /machine/peripheral/gpu1 temperature 45000
qom_set /machine/peripheral/gpu2 temperature 45000
/opt/korv-arm/serial-gpio.sh 21 1
wait_for 120 "both GPU devices created and bound" gpus_loaded
wait_for 30 "both GPUs read at 45 degrees" gpus_at 45000
show sh -c 'grep . /sys/bus/i2c/devices/1[45]-004f/name'
show sh -c 'for d in /sys/bus/i2c/devices/1[45]-004f; do
    echo "$d: driver $(basename "$(readlink "$d/driver")")," \
        "temp1_input $(cat "$d"/hwmon/hwmon*/temp1_input)"; done'
show sh -c 'journalctl --no-pager -k -o cat | grep new_device'
wait_for 60 "the GPU fan at its 40 % floor (pwm 153)" \
    sh -c "[ \"\$(cat $PWM/hwmon*/pwm1)\" = 153 ]"
show sh -c "grep . $PWM/hwmon*/pwm[123]"
echo "(pwm1 the GPUs' fan, pwm2 the CPU's at full duty without a PECI"
echo " client, pwm3 the fixed fan at 10 %; 255 is off, 0 full duty)"

step "cooling_governor: the host powered off, the GPU devices deleted"
/opt/korv-arm/serial-gpio.sh 21 0
wait_for 60 "14-004f and 15-004f deleted" gpus_gone
show sh -c 'ls /sys/bus/i2c/devices/ | grep -- -004f || echo "no GPU devices"'
# (Each of the governor's messages starts with a newline, so the journal
# has a message once the next one has begun: GPU2's removal waits for it.)
wait_for 30 "the governor's removal message" \
    journal_has cooling_governor "Removed GPU1 HWMON driver"
show journalctl --no-pager -o short-monotonic -u cooling_governor -n 12
echo "(\"Could not find GPIO base\" is the GPIO-I2C chip's, which has no driver"
echo " or model here; the PECI client's new_device is absent from mainline PECI)"

step "the BMC rebooted with SSH disabled"
show busctl set-property "$SETTINGS" /xyz/openbmc_project/control/service/ssh \
    "$ATTR" Functional s "$ATTR.SupportedStates.disabled"
wait_for 60 "the DROP rule for port 22" ssh_dropped
mkdir -p "$(dirname "$PHASE")"
echo rebooted >"$PHASE"
sync
echo "KORV-RESET-EXPECTED reboot"
show systemctl reboot
