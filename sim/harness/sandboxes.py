# SPDX-License-Identifier: Apache-2.0
"""The sandbox systemd gives each daemon's installed unit, as `systemctl
show` reports it for the running unit: every sandboxing directive the unit
sets (its user, paths, capabilities, socket families, devices, network,
kernel and process protections, system-call filter, umask), and what the
directives imply (the device policy). One table per daemon, compared
whole by the booted and the emulated BMC's tests, so that a directive
dropped or loosened in a unit shows; and every directive of the unit's
[Service] section but those in NOT_SANDBOX must be in its table
(unlisted()), so that one added shows too.

A value given as a tuple is the unit's own lines of that directive: what
systemd shows for them (the system-call names of its groups, which depend
on systemd's version) is asked of systemd on the BMC itself (see
bmclib.SystemdBmc.expected_sandbox).

Standard library only: it is copied into the emulated BMC's image.
"""

import errno

from bmcnames import AGENT, GOVERNOR, MONITOR

# What a unit's [Service] section sets besides its sandbox.
NOT_SANDBOX = {"Type", "ExecStart", "Restart", "RestartSec"}

# What all three share.
COMMON = {
    # A read-only system with /run read-only too, no home folders, a
    # private /tmp and mount table, files made for the user alone.
    "ProtectSystem": "strict", "ReadOnlyPaths": "/run",
    "InaccessiblePaths": "", "ProtectHome": "yes", "PrivateTmp": "yes",
    "PrivateMounts": "yes", "UMask": "0077",
    # No devices but the pseudo-devices (and the clock's, for reading).
    "PrivateDevices": "yes", "DevicePolicy": "closed",
    "DeviceAllow": "char-rtc r",
    # No IP traffic of its own.
    "IPAddressDeny": "0.0.0.0/0 ::/0",
    # The kernel's tunables, modules, log, clock, control groups and host
    # name out of reach; other processes hidden.
    "ProtectKernelTunables": "yes", "ProtectKernelModules": "yes",
    "ProtectKernelLogs": "yes", "ProtectControlGroups": "yes",
    "ProtectClock": "yes", "ProtectHostname": "yes",
    "ProtectProc": "invisible", "ProcSubset": "pid",
    # No new privileges, no capability handed on, no namespaces, realtime,
    # set-user-ID files, personality changes or writable code.
    "NoNewPrivileges": "yes", "AmbientCapabilities": "",
    "SupplementaryGroups": "",
    "RestrictNamespaces": "yes", "RestrictRealtime": "yes",
    "RestrictSUIDSGID": "yes", "LockPersonality": "yes",
    "MemoryDenyWriteExecute": "yes",
    # Native system calls of the service set, without the privileged and
    # resource ones, refused with EPERM.
    "SystemCallArchitectures": "native",
    "SystemCallFilter": ("@system-service", "~@privileged @resources"),
    "SystemCallErrorNumber": str(errno.EPERM),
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
    # The BMC's network namespace, for iptables.
    AGENT: dict(COMMON, **{
        "User": "root", "Group": "",
        "ReadWritePaths": "-/run/xtables.lock",
        "CapabilityBoundingSet": "cap_net_admin cap_net_raw",
        "RestrictAddressFamilies": "AF_INET AF_INET6 AF_NETLINK AF_UNIX",
        "PrivateNetwork": "no"}),
    MONITOR: dict(COMMON, **{
        "User": "korv-faultled", "Group": "korv-faultled",
        "ReadWritePaths": "-/sys/class/gpio -/sys/devices/platform",
        "CapabilityBoundingSet": "",
        "RestrictAddressFamilies": "AF_UNIX",
        "PrivateNetwork": "yes"}),
    # An empty list of address families is "none": no socket at all.
    GOVERNOR: dict(COMMON, **{
        "User": "root", "Group": "",
        "ReadWritePaths": GOVERNOR_SYSFS,
        "CapabilityBoundingSet": "",
        "RestrictAddressFamilies": "",
        "PrivateNetwork": "yes"}),
}


def with_settings(daemon, **changed):
    """A daemon's table with some settings changed by a drop-in."""
    return dict(INSTALLED[daemon], **changed)


def unlisted(table, directives):
    """The directives of a unit's [Service] section (a set of names) that
    are neither in its table nor in NOT_SANDBOX."""
    return directives - NOT_SANDBOX - set(table)
