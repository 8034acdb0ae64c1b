# SPDX-License-Identifier: Apache-2.0
"""The board's state as the end-to-end tests read it, each from where it
can be seen: the fault LED from the kernel and from QEMU's GPIO
controller, the firewall from the kernel's tables, the watchdog command
from /proc, the sensors from phosphor-hwmon on the bus; and the services
and daemons the tests stop and start."""

import os

import bmc
from bmc import BMC, run_checked
from bmclib import WAIT, wait_until
from bmcnames import (CRITICAL_IFACE, ENABLED, SENSOR_VALUE_IFACE,
                      SERVICE_IFACE, SETTINGS_NAME, SSH, TEMP_PCI, WATCHDOG,
                      WATCHDOG_IFACE)
from test_20_policy_agent import watchdog_commands  # noqa: F401 (shared)
from test_50_fault_led_monitor import led_on as led_lit
from test_50_fault_led_monitor import line_high as led_line_in_kernel

TEMP_DIMM = "/xyz/openbmc_project/sensors/temperature/temp_dimm"
# The board's temperature sensors: (name, object, critical threshold in
# millidegrees as the hwmon configuration has it, I2C device).
SENSORS = [
    ("temp_pci", TEMP_PCI, 95000, "7-004d"),
    ("temp_dimm", TEMP_DIMM, 85000, "7-004c"),
]
# A reading well under every threshold.
COOL = 40000

# How long the emulated BMC may take to start a service and publish (the
# services take 10 s each to own their names on it, hwmon polls each
# second).
SLOW = 120



def wait(predicate, what, timeout=WAIT):
    """wait_until at a pace the emulated BMC bears: each look may run
    busctl or a request to QEMU through the host."""
    return wait_until(predicate, what, timeout, interval=0.5)
DROP = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"


def led_state():
    """(brightness lit, line high in the kernel, line high in QEMU)."""
    return (led_lit(), led_line_in_kernel(), bmc.fault_led_line())


def ssh_dropped():
    return DROP in run_checked(["iptables", "-S", "INPUT"]).stdout


def watchdog_args():
    """The arguments of the one watchdog command running, or None."""
    commands = watchdog_commands()
    return commands[0][1] if len(commands) == 1 else None


def expected_watchdog_args(refresh, reboot):
    return ["-t", str(refresh), "-T", str(reboot), "-F", "/dev/watchdog1"]


def set_ssh(state):
    BMC.set_setting(SSH, SERVICE_IFACE, "Functional", "s", state)


def setting(path, interface, prop):
    """A setting's value, or None while the settings service does not
    answer (it is starting)."""
    try:
        return BMC.get_property(SETTINGS_NAME, path, interface, prop)
    except RuntimeError:
        return None


def ssh_setting():
    return setting(SSH, SERVICE_IFACE, "Functional")


def set_watchdog(refresh, reboot):
    BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, "RefreshTimeout", "t", refresh)
    BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, "RebootTimeout", "t", reboot)


def watchdog_setting():
    return tuple(setting(WATCHDOG, WATCHDOG_IFACE, name)
                 for name in ("RefreshTimeout", "RebootTimeout"))


def restore_settings(refresh, reboot):
    """The settings every test starts from: SSH enabled, the watchdog's
    timeouts given."""
    set_ssh(ENABLED)
    set_watchdog(refresh, reboot)
    wait(lambda: not ssh_dropped() and watchdog_args() ==
               expected_watchdog_args(refresh, reboot),
               "the settings' effects put back", SLOW)


# -- sensors ------------------------------------------------------------------


def hwmon_services():
    """The bus names of phosphor-hwmon's instances (one a chip)."""
    return [line.split()[0] for line in BMC.busctl("list").splitlines()
            if line.startswith("xyz.openbmc_project.Hwmon")]


def sensor_service(path):
    """The hwmon instance publishing the sensor, or None."""
    for name in hwmon_services():
        r = BMC.run(["busctl", "--system", "introspect", "--list", name,
                     path])
        if r.returncode == 0 and SENSOR_VALUE_IFACE in r.stdout:
            return name
    return None


def sensor(path, prop, interface=SENSOR_VALUE_IFACE):
    """A property of a sensor as its hwmon instance publishes it, or
    None while none does."""
    service = sensor_service(path)
    if service is None:
        return None
    try:
        return BMC.get_property(service, path, interface, prop)
    except RuntimeError:
        return None  # the instance has just gone


def critical_alarm(path):
    return sensor(path, "CriticalAlarmHigh", CRITICAL_IFACE)


def set_temperature(name, millidegrees):
    bmc.set_temperature(name, millidegrees)


def reads(path, millidegrees):
    """Whether hwmon publishes the reading (in degrees)."""
    value = sensor(path, "Value")
    return value is not None and abs(value - millidegrees / 1000) < 0.01


def hwmon_units():
    """phosphor-hwmon's units, one for each chip it serves."""
    out = BMC.systemctl("list-units", "--plain", "--no-legend", "--all",
                        "xyz.openbmc_project.Hwmon@*").stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def service_unit(name):
    """The unit of the service that owns a bus name."""
    for line in BMC.busctl("status", name).splitlines():
        if line.startswith("Unit="):
            return line.split("=", 1)[1]
    raise AssertionError("no unit owns " + name)


def mount_source(target):
    """The device (or file system name) mounted last at target, or
    None."""
    source = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            if fields.split()[4] == target:
                source = rest.split()[1]
    return source


def rwfs_device():
    """The read-write partition's device."""
    return os.path.realpath(run_checked(
        ["findfs", "LABEL=rwfs"]).stdout.strip())


def lands_on_rwfs(relpath):
    """Whether a file under /var/lib is on the read-write partition (the
    second SD card): /var/lib's overlay keeps its upper layer there."""
    return mount_source("/mnt/rwfs") == rwfs_device() and \
        mount_source("/var/lib") == "overlay" and os.path.exists(
            os.path.join("/mnt/rwfs/var-lib/data", relpath))
