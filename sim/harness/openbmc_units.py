# SPDX-License-Identifier: Apache-2.0
"""What a BMC's root needs beside OpenBMC's services as they install
themselves: units for the settings and inventory services, which ship none,
the board's inventory producer, and the board's bus policy for the
services; one definition for the booted container and the emulated BMC's
image.

    openbmc_units.py ROOT BINDIR

writes them into ROOT/etc/systemd/system and ROOT/etc/dbus-1/system.d, the
services' programs in BINDIR.
"""

import os
import sys

from bmcnames import (FANS, INVENTORY, INVENTORY_NAME, ITEM_IFACE,
                      SETTINGS_NAME)

SETTINGS_UNIT = "xyz.openbmc_project.Settings.service"
INVENTORY_UNIT = "xyz.openbmc_project.Inventory.Manager.service"
FAN_PRESENCE_UNIT = "korv-fan-presence.service"
BUS_POLICY_FILE = "korv-openbmc.conf"

SERVICE_UNIT = """[Unit]
Description={what}
Requires=dbus.socket
After=dbus.socket {after}
Before=policy_agent.service fault_led_monitor.service

[Service]
{service}
ExecStart={bindir}/{program}
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
"""

# unit: (description, [Service] lines, program)
SERVICES = {
    SETTINGS_UNIT: ("Phosphor Settings Daemon",
                    "Type=dbus\nBusName=" + SETTINGS_NAME,
                    "phosphor-settings-manager"),
    INVENTORY_UNIT: ("Phosphor Inventory Manager",
                     "Type=dbus\nBusName=" + INVENTORY_NAME,
                     "phosphor-inventory"),
}

# The board's inventory producer: the fans, present, announced to the
# inventory service at boot.
FAN_PRESENCE = """[Unit]
Description=The board's fans announced to the inventory service
Requires={inventory}
After={inventory}
Before=fault_led_monitor.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/bin/busctl call {name} {path} {name} Notify a{{oa{{sa{{sv}}}}}} \
    {count} {objects}

[Install]
WantedBy=multi-user.target
"""

# What the board's image lets OpenBMC's services do on the bus beyond the
# policies they install: root owns and calls their names. The inventory
# service installs no policy; the sensor service's name has its instance's
# id after a dash (xyz.openbmc_project.Hwmon-<id>.Hwmon1, the id on a BMC
# a hash of its device's path), which the own_prefix of the policy it
# installs ("xyz.openbmc_project.Hwmon") does not cover, as a prefix rule
# matches whole dot-separated parts. Other users get nothing here: the
# settings service's policy for them is the project's own
# (korv-settings.conf, installed with the agent).
BUS_POLICY = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own_prefix="xyz.openbmc_project"/>
    <allow send_destination_prefix="xyz.openbmc_project"/>
  </policy>
</busconfig>
"""


def inventory_item(path):
    """An inventory object's path as the inventory service's Notify takes
    it: below the inventory's root."""
    return path[len(INVENTORY):] if path.startswith(INVENTORY + "/") \
        else path


def service_unit(what, service, bindir, program, after=""):
    """A unit that starts an OpenBMC service's program from bindir."""
    return SERVICE_UNIT.format(what=what, service=service, bindir=bindir,
                               program=program, after=after)


def fan_presence():
    return FAN_PRESENCE.format(
        inventory=INVENTORY_UNIT, name=INVENTORY_NAME, path=INVENTORY,
        count=len(FANS), objects=" ".join(
            "{} 1 {} 1 Present b true".format(inventory_item(fan),
                                              ITEM_IFACE)
            for fan in FANS))


def units():
    """The unit names written, for enabling."""
    return list(SERVICES) + [FAN_PRESENCE_UNIT]


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def install(root, bindir):
    """Writes the units and the bus policy under root."""
    units_dir = os.path.join(root, "etc/systemd/system")
    for unit, (what, service, program) in SERVICES.items():
        _write(os.path.join(units_dir, unit),
               service_unit(what, service, bindir, program))
    _write(os.path.join(units_dir, FAN_PRESENCE_UNIT), fan_presence())
    _write(os.path.join(root, "etc/dbus-1/system.d", BUS_POLICY_FILE),
           BUS_POLICY)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: openbmc_units.py ROOT BINDIR")
    install(*argv)


if __name__ == "__main__":
    main(sys.argv[1:])
