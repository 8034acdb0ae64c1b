# SPDX-License-Identifier: Apache-2.0
"""The daemons on the booted virtual BMC, as a BMC engineer sees them:
started by systemd at boot, confined by their units, doing their jobs on
the real system bus beside OpenBMC's own settings, logging, sensor and
inventory services, logging to the real journal, and brought back by
systemd when one is killed."""

import time

import booted
import show

TITLE = "the booted BMC: the daemons under systemd"

CRITICAL = "xyz.openbmc_project.Sensor.Threshold.Critical"
SETTINGS = "xyz.openbmc_project.Settings"
PVCCIO = "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0"
TOTAL_POWER = "/xyz/openbmc_project/sensors/power/total_power"
TEMP_PCI = "/xyz/openbmc_project/sensors/temperature/temp_pci"
HWMON = "xyz.openbmc_project.Hwmon-1.Hwmon1"
SSH = booted.SERVICE + "ssh"


def command(bmc, argv):
    show.step("# " + " ".join(argv))
    show.lines(bmc.run(argv).stdout or "(no output)")


def wait(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not predicate():
        time.sleep(0.2)


def settle(bmc, seconds=1.0):
    """The daemons handle a signal within milliseconds; shell commands and
    unit jobs take a moment longer."""
    time.sleep(seconds)


def journal_tail(bmc, unit, lines=6):
    command(bmc, ["journalctl", "--no-pager", "-o", "short", "-n",
                  str(lines), "-u", unit])


def run(bmc):
    show.step("booted in {:.1f} s; all three daemons active {:.1f} s after "
              "the container started".format(bmc.boot_seconds,
                                              bmc.active_seconds))
    command(bmc, ["systemctl", "--no-pager", "status"] +
            [d + ".service" for d in booted.DAEMONS])
    show.step("OpenBMC's services, started by systemd from their units; "
              "stand-ins only for the platform's power control and the "
              "scene's own signals")
    command(bmc, ["systemctl", "--no-pager", "list-units"] +
            list(booted.OPENBMC_UNITS) + [booted.FAN_PRESENCE_UNIT,
                                          "korv-*",
                                          "ipmi-oob-support.target"])
    command(bmc, ["busctl", "--no-pager", "tree", SETTINGS])

    show.step("the administrator disables SSH in the settings")
    bmc.busctl("set-property", SETTINGS, SSH, booted.SERVICE_IFACE,
               "Functional", "s", booted.STATE + "disabled")
    wait(lambda: bmc.firewall_rules())
    command(bmc, ["iptables", "-S", "INPUT"])
    show.step("and the BMC watchdog's reboot timeout")
    bmc.busctl("set-property", SETTINGS, booted.WATCHDOG,
               booted.WATCHDOG_IFACE, "RebootTimeout", "t", "60")
    wait(lambda: bmc.watchdog_calls())
    show.lines("/dev/watchdog1 saw: " + " | ".join(
        "watchdog " + " ".join(c) for c in bmc.watchdog_calls()))
    show.lines("the command runs in a unit of its own, outside the agent's:")
    command(bmc, ["systemctl", "--no-pager", "status", booted.WATCHDOG_UNIT])
    show.step("out-of-band IPMI support is switched off")
    bmc.busctl("set-property", SETTINGS, booted.IPMI, booted.IPMI_IFACE,
               "Functional", "b", "false")
    settle(bmc)
    command(bmc, ["systemctl", "is-active", "ipmi-oob-support.target"])

    show.step("the administrator caps the host's power at 200 W; the "
              "power sensor's hwmon file then reads 250 W")
    bmc.busctl("set-property", SETTINGS, booted.POWER_CAP,
               booted.POWER_CAP_IFACE, "PowerCap", "u", "200")
    before = bmc.log_entries()
    bmc.set_hwmon("power1_input", 250000000)
    wait(lambda: len(bmc.log_entries()) > len(before))
    command(bmc, ["busctl", "--no-pager", "get-property", HWMON, TOTAL_POWER,
                  "xyz.openbmc_project.Sensor.Value", "Value"])
    for number, message in sorted(bmc.log_entries().items()):
        if number not in before:
            show.lines("the logging service's entry/{}: {}".format(
                number, message))
    bmc.set_hwmon("power1_input", 100000000)
    show.step("the PCI temperature reads 99 degrees C, over its critical "
              "threshold: phosphor-hwmon raises the alarm, the agent asks "
              "systemd to start the host-shutdown target")
    bmc.set_hwmon("temp1_input", 99000)
    wait(lambda: bmc.is_active("obmc-host-shutdown@0.target"))
    journal_tail(bmc, "policy_agent", 10)
    command(bmc, ["systemctl", "is-active", "obmc-host-shutdown@0.target"])
    bmc.set_hwmon("temp1_input", 40000)

    show.step("CPU0 VCCIO rail over its critical limit, then back")
    for millivolts in (1200, 1000):
        bmc.set_hwmon("in1_input", millivolts)
        wait(lambda: bmc.fault_led() == (255 if millivolts > 1100 else 0))
        show.lines("{} mV: fault LED brightness {}".format(millivolts,
                                                           bmc.fault_led()))
    show.step("the CPU fan is pulled out, then put back (the inventory "
              "service's Present)")
    for present in (False, True):
        bmc.notify_inventory(booted.FANS[1], "xyz.openbmc_project.Inventory."
                             "Item", "Present", "b", present)
        wait(lambda: bmc.fault_led() == (0 if present else 255))
        show.lines("present {}: fault LED brightness {}".format(
            present, bmc.fault_led()))
    journal_tail(bmc, "fault_led_monitor", 5)

    show.step("the host powers on, CPU and GPUs run hot (77 degrees C)")
    for device in ("cpu", "gpu1", "gpu2"):
        bmc.sysfs.set_temp(device, 77000)
    bmc.sysfs.set_host_power(True)
    wait(lambda: any(d > 50 for _, d in bmc.sysfs.duties(2)), 40)
    show.lines("fan duties written (%): CPU {}  GPU {}  fixed {}".format(
        *[[d for _, d in bmc.sysfs.duties(c)] for c in (2, 1, 3)]))
    journal_tail(bmc, "cooling_governor", 4)
    bmc.sysfs.set_host_power(False)

    show.step("policy_agent is killed (SIGKILL); systemd brings it back")
    pid = bmc.main_pid("policy_agent")
    bmc.run(["kill", "-KILL", str(pid)])
    wait(lambda: bmc.main_pid("policy_agent") not in (0, pid) and
         bmc.is_active("policy_agent"))
    journal_tail(bmc, "policy_agent", 5)
    command(bmc, ["systemctl", "--no-pager", "status", "policy_agent"])
    show.lines("restarts so far: " + bmc.unit_property("policy_agent",
                                                        "NRestarts"))
    show.lines("the watchdog command still runs: {}".format(
        bmc.watchdog_processes()))
    bmc.busctl("set-property", SETTINGS, SSH, booted.SERVICE_IFACE,
               "Functional", "s", booted.STATE + "enabled")
    wait(lambda: not bmc.firewall_rules())
    show.step("the restarted agent handles the next settings change (SSH "
              "enabled again)")
    command(bmc, ["iptables", "-S", "INPUT"])
