# SPDX-License-Identifier: Apache-2.0
"""The BMC's D-Bus names, objects and interfaces the tests speak of, and
the settings a board starts with: one copy for every virtual BMC (the
namespace board, the booted container and the emulated AST2500).

Pure data, standard library only: it is copied into the emulated BMC's
image with the tests.
"""

DAEMONS = ("policy_agent", "fault_led_monitor", "cooling_governor")
AGENT, MONITOR, GOVERNOR = DAEMONS

# Services and their bus names.
SETTINGS_NAME = "xyz.openbmc_project.Settings"
LOGGING_NAME = "xyz.openbmc_project.Logging"
INVENTORY_NAME = "xyz.openbmc_project.Inventory.Manager"
POWER_NAME = "org.openbmc.control.Power"
# OpenBMC's object mapper: which service owns an object.
MAPPER_NAME = "xyz.openbmc_project.ObjectMapper"
MAPPER = "/xyz/openbmc_project/object_mapper"
MAPPER_IFACE = MAPPER_NAME
SYSTEMD_NAME = "org.freedesktop.systemd1"
# A connection run as root that stays on the bus and emits the sensor and
# inventory signals the tests ask for (the daemons ask the bus who sent a
# signal after it arrived, so the sender must still be connected).
SIGNAL_SOURCE_IFACE = "net.korv.Standin.SignalSource"
SENSORS = SIGNAL_SOURCE_IFACE + ".root"

# The settings service's objects.
SERVICE = "/xyz/openbmc_project/control/service/"
SSH = SERVICE + "ssh"
HTTPS = SERVICE + "https"
SERVICE_IFACE = "xyz.openbmc_project.Control.Service.Attributes"
STATE = SERVICE_IFACE + ".SupportedStates."
ENABLED = STATE + "enabled"
DISABLED = STATE + "disabled"
WATCHDOG = "/xyz/openbmc_project/control/state/watchdog/bmc"
WATCHDOG_IFACE = "xyz.openbmc_project.State.BmcWatchdog"
IPMI = "/xyz/openbmc_project/ipmi/support"
IPMI_IFACE = "xyz.openbmc_project.State.Decorator.OperationalStatus"
POWER_CAP = "/xyz/openbmc_project/control/host0/power_cap"
POWER_CAP_IFACE = "xyz.openbmc_project.Control.Power.Cap"

# Sensors and inventory.
SENSOR_VALUE_IFACE = "xyz.openbmc_project.Sensor.Value"
CRITICAL_IFACE = "xyz.openbmc_project.Sensor.Threshold.Critical"
TOTAL_POWER = "/xyz/openbmc_project/sensors/power/total_power"
TEMP_PCI = "/xyz/openbmc_project/sensors/temperature/temp_pci"
PVCCIO = "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0"
INVENTORY = "/xyz/openbmc_project/inventory"
ITEM_IFACE = "xyz.openbmc_project.Inventory.Item"
FANS = [INVENTORY + "/system/chassis/motherboard/" + fan
        for fan in ("fan0_GPU", "fan1_CPU", "fan2_PSU")]
LOGGING = "/xyz/openbmc_project/logging"
LOGGING_ENTRY_IFACE = "xyz.openbmc_project.Logging.Entry"

# The targets policy_agent starts.
IPMI_TARGET = "ipmi-oob-support.target"
SHUTDOWN_TARGET = "obmc-host-shutdown@0.target"

# What the daemons log when they refuse a signal.
IGNORED_SETTINGS = ("Ignored a settings signal not sent by the settings "
                    "service")
IGNORED_SENDER = "Ignored a signal whose sender is not root"

# What policy_agent logs of the watchdog command's unit: a command found
# running when the agent (re)starts or the settings are announced again,
# the command stopped for a disabled watchdog...
WATCHDOG_RUNNING = "Watchdog command already running"
WATCHDOG_STOPPED = "Watchdog command stopped"
# ... and, once for each kind, that a step toward the command the settings
# ask for failed or that the unit is slow to get there.
WATCHDOG_STEP_FAILED = "Watchdog unit step failed, retrying"

# What fault_led_monitor logs once its matches are in place.
MONITOR_STARTED = "Added signal match for critical sensors and inventory"
# What it logs each time it has read the alarms and fan presence that
# stand (at start-up, and when a sensor or inventory service appears), and
# has set the LED from them.
MONITOR_READ = "Read the standing sensor alarms and fan presence"

# policy_agent's power-cap alarm: its journal entry (the journal's client
# library strips the newline the agent ends it with) and the message it
# commits to the logging service.
POWER_CAP_ALARM = ("Power consumption has exceeded power cap value Please "
                   "shutdown the OS")
POWER_CAP_COMMIT = ("Power consumption has exceeded power cap value Please "
                    "Shut down the OS")

# An ordinary user on the BMC (nobody): forged signals are sent as it.
NOBODY = 65534


def settings_properties(ipmi=True, watchdog_enabled=True, cap=200,
                        cap_enabled=True, ssh=ENABLED, https=ENABLED):
    """The settings the daemons read, with the given values, as (path,
    interface, property, type, value); the stand-in settings service
    starts with them."""
    return [
        (IPMI, IPMI_IFACE, "Functional", "b", ipmi),
        (WATCHDOG, WATCHDOG_IFACE, "Enabled", "b", watchdog_enabled),
        (WATCHDOG, WATCHDOG_IFACE, "RefreshTimeout", "t", 1),
        (WATCHDOG, WATCHDOG_IFACE, "RebootTimeout", "t", 15),
        (POWER_CAP, POWER_CAP_IFACE, "PowerCap", "u", cap),
        (POWER_CAP, POWER_CAP_IFACE, "PowerCapEnable", "b", cap_enabled),
        (SSH, SERVICE_IFACE, "Functional", "s", ssh),
        (HTTPS, SERVICE_IFACE, "Functional", "s", https),
    ]


def unit_name(unit):
    """A daemon's unit, or a unit named whole."""
    return unit if "." in unit else unit + ".service"
