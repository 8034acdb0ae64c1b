# SPDX-License-Identifier: Apache-2.0
"""Boot and confinement on the real kernel: the daemons and their peers,
OpenBMC's own services, started by systemd from their enabled units, and
the cgroup-enforced directives of the daemons' units proven by probes run
under the very same unit files."""

import errno
import json
import os
import socket
import unittest

import sandboxes
from bmc import BMC, run_checked
from bmclib import wait_until
from bmcnames import (AGENT, DAEMONS, FANS, GOVERNOR, INVENTORY_NAME,
                      ITEM_IFACE, LOGGING_NAME, MAPPER, MAPPER_IFACE,
                      MAPPER_NAME, MONITOR, SETTINGS_NAME)

# OpenBMC's services of the image, armel builds of their public sources:
# (bus name, unit, program).
OPENBMC = [
    (SETTINGS_NAME, "xyz.openbmc_project.Settings.service",
     "/usr/bin/phosphor-settings-manager"),
    (LOGGING_NAME, "xyz.openbmc_project.Logging.service",
     "/usr/bin/phosphor-log-manager"),
    (INVENTORY_NAME, "xyz.openbmc_project.Inventory.Manager.service",
     "/usr/bin/phosphor-inventory"),
    (MAPPER_NAME, "xyz.openbmc_project.ObjectMapper.service",
     "/usr/libexec/phosphor-objmgr/mapperx"),
]


class BootTest(unittest.TestCase):
    def test_the_boards_soc_with_unified_cgroups(self):
        # The AST2500's ARM1176 core runs the kernel and the armel
        # userland (ARMv6 and ARMv5TE code).
        self.assertEqual(os.uname().machine, "armv6l")
        with open("/proc/device-tree/compatible", "rb") as f:
            self.assertIn(b"aspeed,ast2500", f.read())
        with open("/proc/cpuinfo") as f:
            self.assertIn("ARMv6", f.read())
        # systemd runs the unified hierarchy, so device and IP rules are
        # BPF programs on the units' cgroups.
        self.assertTrue(os.path.exists("/sys/fs/cgroup/cgroup.controllers"))

    def test_daemons_started_by_systemd_from_their_enabled_units(self):
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                self.assertTrue(BMC.is_active(daemon))
                self.assertEqual(BMC.unit_property(daemon, "UnitFileState"),
                                 "enabled")
                self.assertIn("multi-user.target",
                              BMC.unit_property(daemon, "WantedBy"))
                self.assertEqual(BMC.unit_property(daemon, "FragmentPath"),
                                 "/lib/systemd/system/{}.service".format(
                                     daemon))
                pid = BMC.main_pid(daemon)
                with open("/proc/{}/stat".format(pid)) as f:
                    self.assertEqual(f.read().rsplit(")", 1)[1].split()[1],
                                     "1")  # parent: systemd
                self.assertEqual(os.readlink("/proc/{}/exe".format(pid)),
                                 "/usr/bin/" + daemon)


def owner_pid(name):
    """The PID of the process that owns a bus name."""
    out = BMC.busctl("--json=short", "call", "org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", "s", name)
    return json.loads(out)["data"][0]


def mapper_owners(path, interface):
    """The services the object mapper names for path's interface, none
    while it knows of none."""
    r = BMC.run(["busctl", "--json=short", "call", MAPPER_NAME, MAPPER,
                 MAPPER_IFACE, "GetObject", "sas", path, "1", interface])
    return sorted(json.loads(r.stdout)["data"][0]) if r.returncode == 0 \
        else []


class OpenBmcServicesTest(unittest.TestCase):
    def test_peers_are_openbmcs_programs_started_from_their_units(self):
        # Each name's owner is its unit's main process, running OpenBMC's
        # program (not a stand-in), and has not had to be restarted.
        for name, unit, program in OPENBMC:
            with self.subTest(name=name):
                pid = owner_pid(name)
                self.assertEqual(pid, BMC.main_pid(unit))
                self.assertEqual(os.readlink("/proc/{}/exe".format(pid)),
                                 program)
                self.assertEqual(BMC.unit_property(unit, "NRestarts"), "0")

    def test_fans_announced_at_boot_and_known_to_the_mapper(self):
        for fan in FANS:
            with self.subTest(fan=fan):
                self.assertIs(BMC.get_property(INVENTORY_NAME, fan,
                                               ITEM_IFACE, "Present"), True)
                self.assertEqual(wait_until(
                    lambda: mapper_owners(fan, ITEM_IFACE),
                    "the mapper to know " + fan), [INVENTORY_NAME])


def status_fields(pid):
    fields = {}
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


class UnitSandboxTest(unittest.TestCase):
    # The sandbox systemd gives each installed unit here, read back with
    # systemctl show and compared whole with the table of the units as
    # installed: a directive dropped or loosened, or one the table does
    # not hold, shows as a difference. The units run unmodified on this
    # BMC.
    def test_effective_sandbox_is_exactly_the_table(self):
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                table = sandboxes.INSTALLED[daemon]
                self.assertEqual(sandboxes.unlisted(
                    table, BMC.unit_directives(daemon)), set(),
                    "directives of the unit that its table lacks")
                expected = BMC.expected_sandbox(table)
                actual = BMC.effective_sandbox(daemon, expected)
                # (shown, in the table) of each setting that differs
                self.assertEqual({k: (actual.get(k), v)
                                  for k, v in expected.items()
                                  if actual.get(k) != v}, {})


class ConfinementTest(unittest.TestCase):
    # (daemon, capability bounding set): CAP_NET_ADMIN and CAP_NET_RAW
    # for the agent's iptables, nothing for the others.
    CAPABILITIES = [
        (AGENT, (1 << 12) | (1 << 13)),
        (MONITOR, 0),
        (GOVERNOR, 0),
    ]

    def test_running_daemons_are_confined(self):
        init_mnt = os.readlink("/proc/1/ns/mnt")
        for daemon, caps in self.CAPABILITIES:
            with self.subTest(daemon=daemon):
                pid = BMC.main_pid(daemon)
                fields = status_fields(pid)
                self.assertEqual(int(fields["CapBnd"], 16), caps)
                self.assertEqual(fields["NoNewPrivs"], "1")
                self.assertEqual(fields["Seccomp"], "2")
                self.assertNotEqual(
                    os.readlink("/proc/{}/ns/mnt".format(pid)), init_mnt)

    def test_private_dev_holds_no_board_device(self):
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                nodes = os.listdir("/proc/{}/root/dev".format(
                    BMC.main_pid(daemon)))
                self.assertIn("null", nodes)
                for hidden in ("watchdog0", "watchdog1", "mem", "i2c-4",
                               "gpiochip0"):
                    self.assertNotIn(hidden, nodes)

    def test_device_filter_refuses_a_node_bound_into_the_sandbox(self):
        # A root-owned node that needs no capability, bound into the
        # agent's private /dev: only the device filter its unit's
        # PrivateDevices= puts on the cgroup (a BPF program) refuses it.
        run_checked(["modprobe", "i2c-dev"])
        self.assertTrue(os.path.exists("/dev/i2c-4"))
        probe = ("import os, sys\n"
                 "try:\n"
                 "    os.close(os.open('/dev/i2c-4', os.O_RDWR))\n"
                 "except OSError as e:\n"
                 "    sys.exit(e.errno)\n")
        cases = [
            ("as-installed", "BindPaths=/dev/i2c-4", errno.EPERM),
            ("allowed", "BindPaths=/dev/i2c-4\nDeviceAllow=/dev/i2c-4 rw", 0),
        ]
        for name, extra, status in cases:
            with self.subTest(case=name):
                self.assertEqual(BMC.probe_program(
                    AGENT, "dev-" + name, probe, extra), status)

    def test_ip_address_deny_stops_traffic_in_the_cgroup(self):
        # The agent keeps the BMC's network namespace (iptables needs it),
        # so IPAddressDeny= alone keeps it off the network: a datagram to
        # the loopback address is refused on its way out.
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 0))
        server.settimeout(5)
        self.addCleanup(server.close)
        port = server.getsockname()[1]
        probe = ("import socket, sys\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "try:\n"
                 "    s.sendto(b'probe', ('127.0.0.1', {}))\n"
                 "except OSError as e:\n"
                 "    sys.exit(e.errno)\n").format(port)
        # (case, extra lines, exit status, datagram received)
        cases = [
            ("as-installed", "", errno.EPERM, False),
            ("rules-lifted", "IPAddressDeny=", 0, True),
        ]
        for name, extra, status, received in cases:
            with self.subTest(case=name):
                self.assertEqual(BMC.probe_program(
                    AGENT, "ip-" + name, probe, extra), status)
                try:
                    got = server.recv(64) == b"probe"
                except socket.timeout:
                    got = False
                self.assertEqual(got, received)
