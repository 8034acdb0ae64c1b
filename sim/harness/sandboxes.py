# SPDX-License-Identifier: Apache-2.0
"""The sandbox systemd gives each daemon's installed unit, as systemctl
shows it (see bmclib.SANDBOX_PROPERTIES): every path the unit may write or
not see, its user, its capabilities, socket families and device policy.
One table per daemon, compared whole by the booted and the emulated BMC's
tests, so that a path, capability or family added to a unit shows.

Standard library only: it is copied into the emulated BMC's image.
"""

from bmcnames import AGENT, GOVERNOR, MONITOR

# What all three share: a read-only system with /run read-only too, no
# devices but the pseudo-devices (and the clock's, for reading), no new
# privileges.
COMMON = {
    "ReadOnlyPaths": "/run", "InaccessiblePaths": "",
    "ProtectSystem": "strict", "PrivateDevices": "yes",
    "DevicePolicy": "closed", "DeviceAllow": "char-rtc r",
    "NoNewPrivileges": "yes", "AmbientCapabilities": "",
}
GOVERNOR_SYSFS = ("-/sys/class/gpio/export -/sys/class/gpio/unexport "
                  "-/sys/bus/peci/devices/peci-0/new_device "
                  "-/sys/bus/peci/devices/peci-0/delete_device "
                  "-/sys/class/i2c-dev/i2c-14/device/new_device "
                  "-/sys/class/i2c-dev/i2c-14/device/delete_device "
                  "-/sys/class/i2c-dev/i2c-15/device/new_device "
                  "-/sys/class/i2c-dev/i2c-15/device/delete_device "
                  "-/sys/devices/platform/ahb/ahb:apb/"
                  "1e786000.pwm-tacho-controller/hwmon")

# The units as installed.
INSTALLED = {
    AGENT: dict(COMMON, **{
        "User": "root", "Group": "",
        "ReadWritePaths": "-/run/xtables.lock",
        "CapabilityBoundingSet": "cap_net_admin cap_net_raw",
        "RestrictAddressFamilies": "AF_INET AF_INET6 AF_NETLINK AF_UNIX"}),
    MONITOR: dict(COMMON, **{
        "User": "korv-faultled", "Group": "korv-faultled",
        "ReadWritePaths": "-/sys/class/gpio -/sys/devices/platform",
        "CapabilityBoundingSet": "",
        "RestrictAddressFamilies": "AF_UNIX"}),
    # An empty list of address families is "none": no socket at all.
    GOVERNOR: dict(COMMON, **{
        "User": "root", "Group": "",
        "ReadWritePaths": GOVERNOR_SYSFS,
        "CapabilityBoundingSet": "",
        "RestrictAddressFamilies": ""}),
}


def with_settings(daemon, **changed):
    """A daemon's table with some settings changed by a drop-in."""
    return dict(INSTALLED[daemon], **changed)
