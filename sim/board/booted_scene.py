# SPDX-License-Identifier: Apache-2.0
"""The daemons on the booted virtual BMC, as a BMC engineer sees them:
started by systemd at boot, confined by their units, doing their jobs on
the real system bus beside OpenBMC's own settings, logging, sensor and
inventory services and its object mapper, logging to the real journal,
and brought back by systemd when one is killed."""

import time

import bmclib
import booted
import show
from bmcnames import (AGENT, CRITICAL_IFACE, DAEMONS, DISABLED, ENABLED,
                      FANS, GOVERNOR, IPMI, IPMI_IFACE, IPMI_TARGET,
                      ITEM_IFACE, MAPPER, MAPPER_IFACE, MAPPER_NAME, MONITOR,
                      POWER_CAP, POWER_CAP_IFACE, PVCCIO, SENSOR_VALUE_IFACE,
                      SERVICE_IFACE, SETTINGS_NAME, SHUTDOWN_TARGET, SSH,
                      TOTAL_POWER, WATCHDOG, WATCHDOG_IFACE, unit_name)

TITLE = "the booted BMC: the daemons under systemd"


def command(bmc, argv):
    show.step("# " + " ".join(argv))
    show.lines(bmc.run(argv).stdout or "(no output)")


def wait(predicate, what, timeout=bmclib.WAIT):
    """Waits for what the scene shows next; where it does not come, the
    scene says so and shows what there is."""
    try:
        bmclib.wait_until(predicate, what, timeout, 0.2)
    except TimeoutError as e:
        show.lines("({})".format(e))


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
            [unit_name(d) for d in DAEMONS])
    show.step("OpenBMC's services, started by systemd from their units; "
              "stand-ins only for the platform's power control and the "
              "scene's own signals")
    command(bmc, ["systemctl", "--no-pager", "list-units"] +
            list(booted.OPENBMC_UNITS) + [booted.FAN_PRESENCE_UNIT,
                                          "korv-*", IPMI_TARGET])
    command(bmc, ["busctl", "--no-pager", "tree", SETTINGS_NAME])
    show.lines("the object mapper names the service that owns a sensor:")
    wait(lambda: bmc.mapper_owner(PVCCIO, CRITICAL_IFACE),
         "the mapper to know the sensor")
    command(bmc, ["busctl", "--no-pager", "call", MAPPER_NAME, MAPPER,
                  MAPPER_IFACE, "GetObject", "sas", PVCCIO, "1",
                  CRITICAL_IFACE])

    show.step("the administrator disables SSH in the settings")
    bmc.set_setting(SSH, SERVICE_IFACE, "Functional", "s", DISABLED)
    wait(bmc.firewall_rules, "the firewall rule")
    command(bmc, ["iptables", "-S", "INPUT"])
    show.step("and the BMC watchdog's reboot timeout")
    calls = len(bmc.watchdog_calls())
    bmc.set_setting(WATCHDOG, WATCHDOG_IFACE, "RebootTimeout", "t", 60)
    wait(lambda: len(bmc.watchdog_calls()) > calls, "the watchdog command")
    show.lines("/dev/watchdog1 saw: " + " | ".join(
        "watchdog " + " ".join(c) for c in bmc.watchdog_calls()))
    show.lines("the command runs in a unit of its own, outside the agent's:")
    command(bmc, ["systemctl", "--no-pager", "status", booted.WATCHDOG_UNIT])
    show.step("out-of-band IPMI support is switched off")
    bmc.set_setting(IPMI, IPMI_IFACE, "Functional", "b", False)
    settle(bmc)
    command(bmc, ["systemctl", "is-active", IPMI_TARGET])

    show.step("the administrator caps the host's power at 200 W; the "
              "power sensor's hwmon file then reads 250 W")
    bmc.set_setting(POWER_CAP, POWER_CAP_IFACE, "PowerCap", "u", 200)
    before = bmc.log_entries()
    bmc.set_hwmon("power1_input", 250000000)
    wait(lambda: len(bmc.log_entries()) > len(before), "a log entry")
    command(bmc, ["busctl", "--no-pager", "get-property", booted.HWMON_NAME,
                  TOTAL_POWER, SENSOR_VALUE_IFACE, "Value"])
    for number, message in sorted(bmc.log_entries().items()):
        if number not in before:
            show.lines("the logging service's entry/{}: {}".format(
                number, message))
    bmc.set_hwmon("power1_input", 100000000)
    show.step("the PCI temperature reads 99 degrees C, over its critical "
              "threshold: phosphor-hwmon raises the alarm, the agent asks "
              "systemd to start the host-shutdown target")
    bmc.set_hwmon("temp1_input", 99000)
    wait(lambda: bmc.is_active(SHUTDOWN_TARGET), SHUTDOWN_TARGET)
    journal_tail(bmc, AGENT, 10)
    command(bmc, ["systemctl", "is-active", SHUTDOWN_TARGET])
    bmc.set_hwmon("temp1_input", 40000)

    show.step("CPU0 VCCIO rail over its critical limit, then back")
    for millivolts in (1200, 1000):
        bmc.set_hwmon("in1_input", millivolts)
        wait(lambda: bmc.fault_led() == (255 if millivolts > 1100 else 0),
             "the fault LED")
        show.lines("{} mV: fault LED brightness {}".format(millivolts,
                                                           bmc.fault_led()))
    show.step("the CPU fan is pulled out, then put back (the inventory "
              "service's Present)")
    for present in (False, True):
        bmc.notify_inventory(FANS[1], ITEM_IFACE, "Present", "b", present)
        wait(lambda: bmc.fault_led() == (0 if present else 255),
             "the fault LED")
        show.lines("present {}: fault LED brightness {}".format(
            present, bmc.fault_led()))
    journal_tail(bmc, MONITOR, 5)

    show.step("the host powers on, CPU and GPUs run hot (77 degrees C)")
    for device in ("cpu", "gpu1", "gpu2"):
        bmc.sysfs.set_temp(device, 77000)
    bmc.sysfs.set_host_power(True)
    wait(lambda: any(d > 50 for _, d in bmc.sysfs.duties(2)),
         "the CPU fan above 50 %", 40)
    show.lines("fan duties written (%): CPU {}  GPU {}  fixed {}".format(
        *[[d for _, d in bmc.sysfs.duties(c)] for c in (2, 1, 3)]))
    journal_tail(bmc, GOVERNOR, 4)
    bmc.sysfs.set_host_power(False)

    show.step("policy_agent is killed (SIGKILL); systemd brings it back")
    pid = bmc.main_pid(AGENT)
    bmc.run(["kill", "-KILL", str(pid)])
    wait(lambda: bmc.main_pid(AGENT) not in (0, pid) and
         bmc.is_active(AGENT), "the agent back")
    journal_tail(bmc, AGENT, 5)
    command(bmc, ["systemctl", "--no-pager", "status", AGENT])
    show.lines("restarts so far: " + bmc.unit_property(AGENT, "NRestarts"))
    show.lines("the watchdog command still runs: {}".format(
        bmc.watchdog_processes()))
    bmc.set_setting(SSH, SERVICE_IFACE, "Functional", "s", ENABLED)
    wait(lambda: not bmc.firewall_rules(), "the rule to go")
    show.step("the restarted agent handles the next settings change (SSH "
              "enabled again)")
    command(bmc, ["iptables", "-S", "INPUT"])
