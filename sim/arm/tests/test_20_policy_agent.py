# SPDX-License-Identifier: Apache-2.0
"""policy_agent's jobs on the real kernel: firewall rules through real
iptables with both back ends, Debian's busybox watchdog serving the real
/dev/watchdog1 (aspeed_wdt), and the IPMI support and host shutdown
targets started by the real systemd."""

import os
import signal
import time
import unittest

from bmc import BMC, run_checked
from bmclib import wait_until
from bmcnames import (AGENT, CRITICAL_IFACE, DISABLED, ENABLED, IPMI,
                      IPMI_IFACE, IPMI_TARGET, SERVICE_IFACE,
                      SHUTDOWN_TARGET, SSH, TEMP_PCI, WATCHDOG,
                      WATCHDOG_IFACE)

DROP = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"


def set_ssh(state):
    BMC.set_setting(SSH, SERVICE_IFACE, "Functional", "s", state)


def watchdog_processes():
    """PIDs of watchdog commands serving /dev/watchdog1."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/cmdline".format(name), "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"watchdog" and \
                argv[-1] == b"/dev/watchdog1":
            found.append(int(name))
    return found


def writes(pid):
    """The rounds of the watchdog command's loop (a write to the device,
    then a sleep), counted by its sleeps: the kernel keeps no per-task I/O
    counts. Were the writes to stop, the SoC's watchdog would reset the
    emulated BMC and end the run."""
    fds = "/proc/{}/fd".format(pid)
    if "/dev/watchdog1" not in [os.readlink(os.path.join(fds, fd))
                                for fd in os.listdir(fds)]:
        raise AssertionError("the watchdog command holds no /dev/watchdog1")
    with open("/proc/{}/status".format(pid)) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines())
    return int(fields["voluntary_ctxt_switches"])


def device_dir():
    """The watchdog class device behind /dev/watchdog1."""
    rdev = os.stat("/dev/watchdog1").st_rdev
    want = "{}:{}".format(os.major(rdev), os.minor(rdev))
    names = sorted(os.listdir("/sys/class/watchdog"))
    for name in names:
        path = os.path.join("/sys/class/watchdog", name)
        try:
            with open(os.path.join(path, "dev")) as f:
                if f.read().strip() == want:
                    return path
        except OSError:
            continue
    raise AssertionError("no class device {} among {}".format(want, names))


def device(attribute):
    path = device_dir()
    try:
        with open(os.path.join(path, attribute)) as f:
            return f.read().strip()
    except FileNotFoundError:
        raise AssertionError("{} has no {} (it has {})".format(
            path, attribute, sorted(os.listdir(path)))) from None


class AgentJobsTest(unittest.TestCase):
    def test_firewall_rule_through_both_iptables_back_ends(self):
        self.addCleanup(BMC.run, ["update-alternatives", "--set", "iptables",
                                  "/usr/sbin/iptables-nft"])
        for backend in ("nft", "legacy"):
            with self.subTest(backend=backend):
                run_checked(["update-alternatives", "--set", "iptables",
                             "/usr/sbin/iptables-" + backend])
                rules = ["iptables-" + backend, "-S", "INPUT"]
                set_ssh(DISABLED)
                wait_until(lambda: DROP in BMC.run(rules).stdout,
                           "the DROP rule in the kernel's " + backend +
                           " tables")
                set_ssh(ENABLED)
                wait_until(lambda: DROP not in BMC.run(rules).stdout,
                           "the rule to go")

    def test_busybox_watchdog_serves_the_real_device(self):
        self.assertEqual(device("identity"), "aspeed_wdt")
        # (setting, value, reboot timeout the device holds afterwards)
        # (The settings service signals only values that change; the BMC
        # boots with 1 and 15.)
        steps = [("RefreshTimeout", 2, "15"), ("RebootTimeout", 60, "60")]
        for name, value, timeout in steps:
            with self.subTest(setting=name, value=value):
                BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, name, "t", value)
                wait_until(lambda: device("timeout") == timeout,
                           "the device's timeout at " + timeout)
                pids = wait_until(watchdog_processes, "a watchdog process")
                self.assertEqual(len(pids), 1)
                with open("/proc/{}/cgroup".format(pids[0])) as f:
                    self.assertIn("/system.slice/korv-bmc-watchdog.service",
                                  f.read())
                self.assertEqual(device("state"), "active")
                before = writes(pids[0])
                time.sleep(5)
                self.assertGreaterEqual(writes(pids[0]) - before, 2)

    def test_ipmi_support_target_follows_the_setting(self):
        # The agent's start-up action started it (the setting is true).
        wait_until(lambda: BMC.is_active(IPMI_TARGET), "the target")
        for value, state in ((False, "inactive"), (True, "active")):
            with self.subTest(functional=value):
                BMC.set_setting(IPMI, IPMI_IFACE, "Functional", "b", value)
                wait_until(lambda: BMC.systemctl(
                    "is-active", IPMI_TARGET).stdout.strip() == state,
                    "{} {}".format(IPMI_TARGET, state))

    def test_pci_temperature_alarm_starts_the_host_shutdown_target(self):
        BMC.emit_properties_changed(TEMP_PCI, CRITICAL_IFACE,
                                    [("CriticalAlarmHigh", "b", True)])
        wait_until(lambda: BMC.is_active(SHUTDOWN_TARGET),
                   SHUTDOWN_TARGET + " started by systemd")


class AgentRestartTest(unittest.TestCase):
    def test_watchdog_still_served_after_the_agent_crashes(self):
        # A value no other test leaves, so that the setting changes.
        BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, "RefreshTimeout", "t", 3)
        wait_until(lambda: BMC.run(["pgrep", "-f", "watchdog -t 3 "])
                   .returncode == 0, "the watchdog command with -t 3")
        wait_until(watchdog_processes, "a watchdog process")
        pid = BMC.main_pid(AGENT)
        restarts = int(BMC.unit_property(AGENT, "NRestarts"))
        os.kill(pid, signal.SIGSEGV)
        wait_until(lambda: BMC.main_pid(AGENT) not in (0, pid) and
                   BMC.is_active(AGENT), "the agent back")
        self.assertEqual(int(BMC.unit_property(AGENT, "NRestarts")),
                         restarts + 1)
        time.sleep(3)
        pids = watchdog_processes()
        self.assertTrue(pids, "nothing serves /dev/watchdog1 any more")
        self.assertEqual(device("state"), "active")
        before = writes(pids[0])
        time.sleep(7)
        self.assertGreaterEqual(writes(pids[0]) - before, 2)
        self.assertTrue(BMC.is_active("korv-bmc-watchdog.service"))
