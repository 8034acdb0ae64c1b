# SPDX-License-Identifier: Apache-2.0
"""The stand-in services of sim/standins as systemd units, with the bus
policy that lets them own their names: one definition for the booted
container and the emulated BMC's image.

    standin_units.py ROOT STANDIN...

writes the units of the named stand-ins (see STANDINS) into
ROOT/etc/systemd/system, their bus policy into ROOT/etc/dbus-1/system.d,
and the settings stand-in's start-up values into ROOT/opt/korv-sim.
"""

import json
import os
import sys

import bmcnames

# Where the stand-ins are inside a BMC's root.
SIM = "/opt/korv-sim"
SETTINGS_FILE = SIM + "/settings.json"
RECORDS = "/run/korv-sim"

UNIT = """\
# A stand-in service of the virtual BMC.
[Unit]
Description=Stand-in {what} service of the virtual BMC
Requires=dbus.socket
After=dbus.socket
Before=policy_agent.service fault_led_monitor.service

[Service]
Type=dbus
BusName={bus}
ExecStartPre=/bin/mkdir -p {records}
ExecStart=/usr/bin/python3 {sim}/standins/{script} {args}
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
"""

# The system bus lets a service own its name only where a policy file says
# so, as each OpenBMC service installs one for its own name.
BUS_POLICY = """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
{rules}
  </policy>
</busconfig>
"""
BUS_POLICY_RULE = """\
    <allow own="{bus}"/>
    <allow send_destination="{bus}"/>"""

# name: (unit, what, script, bus name, arguments)
STANDINS = {
    "settings": ("korv-settings.service", "BMC settings", "settings.py",
                 bmcnames.SETTINGS_NAME, ["--properties", SETTINGS_FILE]),
    "logging": ("korv-logging.service", "BMC logging", "logging_service.py",
                bmcnames.LOGGING_NAME,
                ["--record", RECORDS + "/logging_service.calls"]),
    "power-control": ("korv-power-control.service", "host power control",
                      "power_control.py", bmcnames.POWER_NAME,
                      ["--state", "1"]),
    "signal-source": ("korv-signal-source.service",
                      "sensor and inventory signal source",
                      "signal_source.py", bmcnames.SENSORS,
                      ["--name", bmcnames.SENSORS]),
}


def unit_text(name):
    unit, what, script, bus, args = STANDINS[name]
    return UNIT.format(what=what, bus=bus, sim=SIM, script=script,
                       records=RECORDS, args=" ".join(args))


def bus_policy(names):
    return BUS_POLICY.format(rules="\n".join(
        BUS_POLICY_RULE.format(bus=STANDINS[n][3]) for n in names))


def units(names):
    """The unit names of the named stand-ins."""
    return [STANDINS[n][0] for n in names]


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def install(root, names):
    """Writes the named stand-ins' units and bus policy under root."""
    for name in names:
        _write(os.path.join(root, "etc/systemd/system", STANDINS[name][0]),
               unit_text(name))
    _write(os.path.join(root, "etc/dbus-1/system.d/korv-standins.conf"),
           bus_policy(names))
    if "settings" in names:
        _write(os.path.join(root, SETTINGS_FILE.lstrip("/")),
               json.dumps([list(p) for p in
                           bmcnames.settings_properties()]) + "\n")


def main(argv):
    if len(argv) < 2 or any(n not in STANDINS for n in argv[1:]):
        sys.exit("usage: standin_units.py ROOT STANDIN... (one of {})"
                 .format(", ".join(STANDINS)))
    install(argv[0], argv[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
