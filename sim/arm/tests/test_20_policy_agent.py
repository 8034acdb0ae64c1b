# SPDX-License-Identifier: Apache-2.0
"""policy_agent's jobs on the real kernel: firewall rules through real
iptables with both back ends, Debian's busybox watchdog serving the real
/dev/watchdog1 (aspeed_wdt), and the IPMI support and host shutdown
targets started by the real systemd."""

import os
import signal
import unittest

from bmc import BMC, run_checked
from bmclib import wait_until
from bmcnames import (AGENT, CRITICAL_IFACE, DISABLED, ENABLED, IPMI,
                      IPMI_IFACE, IPMI_TARGET, SERVICE_IFACE, SETTINGS_NAME,
                      SHUTDOWN_TARGET, SSH, TEMP_PCI, WATCHDOG,
                      WATCHDOG_IFACE, WATCHDOG_RUNNING)

DROP = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"


def set_ssh(state):
    BMC.set_setting(SSH, SERVICE_IFACE, "Functional", "s", state)


WATCHDOG_UNIT = "korv-bmc-watchdog.service"


def watchdog_commands():
    """[(pid, arguments after the program's name)] of the watchdog
    commands serving /dev/watchdog1."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/cmdline".format(name), "rb") as f:
                argv = f.read().decode().split("\0")[:-1]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == "watchdog" and \
                argv[-1] == "/dev/watchdog1":
            found.append((int(name), argv[1:]))
    return found


def sleeps(pid):
    """How often the process has blocked of its own accord (its voluntary
    context switches). The watchdog command blocks once a round of its
    loop, in the sleep after its write to the device: this counts its
    rounds, not its writes, which cannot be counted here (the kernel keeps
    no per-task I/O counts, and the image has no strace). Were the writes
    to stop, the SoC's watchdog would reset the emulated BMC and end the
    run."""
    with open("/proc/{}/status".format(pid)) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines())
    return int(fields["voluntary_ctxt_switches"])


def goes_round(pid):
    """Waits until the watchdog command pid has gone round its loop twice
    more."""
    before = sleeps(pid)
    wait_until(lambda: sleeps(pid) >= before + 2,
               "the watchdog command to go round its loop")


def timeouts():
    """The watchdog's (RefreshTimeout, RebootTimeout) in the settings."""
    return tuple(BMC.get_property(SETTINGS_NAME, WATCHDOG, WATCHDOG_IFACE,
                                  name)
                 for name in ("RefreshTimeout", "RebootTimeout"))


def set_timeout(name, value):
    BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, name, "t", value)


def serving(refresh, reboot):
    """Waits until one watchdog command serves /dev/watchdog1, with these
    timeouts, in the watchdog unit, and the device is running with the
    reboot timeout; returns the command's PID."""
    seen = []

    def one():
        seen[:] = [watchdog_commands(), device("state"), device("timeout")]
        commands, state, timeout = seen
        if len(commands) != 1 or state != "active" or \
                timeout != str(reboot):
            return None
        pid, args = commands[0]
        if args != ["-t", str(refresh), "-T", str(reboot), "-F",
                    "/dev/watchdog1"]:
            return None
        return pid
    try:
        pid = wait_until(one, "one watchdog command with -t {} -T {}".format(
            refresh, reboot))
    except TimeoutError as e:
        raise AssertionError("{}: the commands, the device's state and "
                             "timeout: {}".format(e, seen)) from None
    with open("/proc/{}/cgroup".format(pid)) as f:
        if "/system.slice/" + WATCHDOG_UNIT not in f.read():
            raise AssertionError("the watchdog command is not in its unit")
    fds = "/proc/{}/fd".format(pid)
    if "/dev/watchdog1" not in [os.readlink(os.path.join(fds, fd))
                                for fd in os.listdir(fds)]:
        raise AssertionError("the watchdog command holds no /dev/watchdog1")
    return pid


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
        refresh, reboot = timeouts()
        old = serving(refresh, reboot)
        self.addCleanup(serving, refresh, reboot)
        self.addCleanup(set_timeout, "RebootTimeout", reboot)
        self.addCleanup(set_timeout, "RefreshTimeout", refresh)
        # Each step changes one timeout to a value it did not have; the
        # command must be replaced by one with the new arguments, and the
        # device take the reboot timeout. (setting, new value)
        steps = [("RefreshTimeout", refresh + 1),
                 ("RebootTimeout", reboot + 45)]
        self.assertLess(refresh + 1, reboot, "a refresh within the reboot")
        now = {"RefreshTimeout": refresh, "RebootTimeout": reboot}
        for name, value in steps:
            with self.subTest(setting=name, value=value):
                set_timeout(name, value)
                now[name] = value
                pid = serving(now["RefreshTimeout"], now["RebootTimeout"])
                self.assertNotEqual(pid, old)
                goes_round(pid)
                old = pid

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
        refresh, reboot = timeouts()
        command = serving(refresh, reboot)
        pid = BMC.main_pid(AGENT)
        restarts = int(BMC.unit_property(AGENT, "NRestarts"))
        os.kill(pid, signal.SIGSEGV)
        new = wait_until(lambda: BMC.main_pid(AGENT) not in (0, pid) and
                         BMC.is_active(AGENT) and BMC.main_pid(AGENT),
                         "the agent back")
        self.assertEqual(int(BMC.unit_property(AGENT, "NRestarts")),
                         restarts + 1)
        # The new agent looks at the watchdog unit and leaves the command
        # it finds running.
        BMC.wait_message(AGENT, WATCHDOG_RUNNING, pid=new)
        self.assertEqual(serving(refresh, reboot), command)
        goes_round(command)
        self.assertTrue(BMC.is_active(WATCHDOG_UNIT))
