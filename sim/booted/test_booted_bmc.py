# SPDX-License-Identifier: Apache-2.0
"""The daemons on the booted virtual BMC: started by systemd at boot,
confined by their installed units, on the real system bus and journal,
restarted by systemd when they fail.

One boot serves every case; each case leaves the BMC as it found it (the
fault cases wait until systemd has brought the daemon back)."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "harness"))

import boardtest  # noqa: E402

boardtest.enter()

import booted  # noqa: E402

AGENT, MONITOR, GOVERNOR = booted.DAEMONS
BMC = None

CRITICAL = "xyz.openbmc_project.Sensor.Threshold.Critical"
ITEM = "xyz.openbmc_project.Inventory.Item"
SENSOR_VALUE = "xyz.openbmc_project.Sensor.Value"
PVCCIO = "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0"
FAN = "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan1_CPU"
TOTAL_POWER = "/xyz/openbmc_project/sensors/power/total_power"
TEMP_PCI = "/xyz/openbmc_project/sensors/temperature/temp_pci"
SSH = booted.SERVICE + "ssh"
MARK = booted.SERVICE + "mark"
SETTINGS_NAME = "xyz.openbmc_project.Settings"
IPMI_TARGET = "ipmi-oob-support.target"
SHUTDOWN_UNIT = "obmc-host-shutdown@0.target"
# OpenBMC's PowerCap when nobody has set one: the largest 32-bit value.
UNSET_CAP = 4294967295
# A bound for everything systemd or a daemon does in reply to one step.
WAIT = 20.0


def setUpModule():
    global BMC
    BMC = booted.BootedBmc()
    BMC.start()


def tearDownModule():
    if BMC is not None:
        BMC.stop()


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class BootedTestCase(unittest.TestCase):
    marks = 0

    def entries(self, daemon):
        return BMC.unit_journal(daemon)

    def wait_message(self, daemon, message, pid=None, timeout=20):
        """The daemon's entries once one with MESSAGE message (written by
        pid, if given) is among them."""
        def found():
            entries = self.entries(daemon)
            if any(e.get("MESSAGE") == message and
                   (pid is None or e.get("_PID") == str(pid))
                   for e in entries):
                return entries
            return None
        return wait_until(found, "{} to log {!r}".format(daemon, message),
                          timeout=timeout)

    def mark(self, daemon):
        """Sends a signal the daemon surely logs and waits for it, so that
        everything sent before it is handled; returns the entry's PID."""
        BootedTestCase.marks += 1
        tag = "Mark{}".format(BootedTestCase.marks)
        message = self.send_mark(daemon, tag)
        return self.mark_entry(daemon, message)["_PID"]

    def mark_restarted(self, daemon):
        """mark() for a daemon systemd has just started again: systemd
        counts it active once it runs, before it has subscribed to its
        signals, so a mark sent in between is not seen; marks go out until
        one is logged. Returns the PID of the entry."""
        deadline = time.monotonic() + 20
        while True:
            BootedTestCase.marks += 1
            message = self.send_mark(
                daemon, "Mark{}".format(BootedTestCase.marks))
            try:
                return self.mark_entry(daemon, message, timeout=1)["_PID"]
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def send_mark(self, daemon, tag):
        if daemon == AGENT:
            message = MARK + "/" + tag
            BMC.emit_properties_changed(message, booted.SERVICE_IFACE, [])
        else:
            message = tag
            BMC.emit_properties_changed(PVCCIO, CRITICAL, [(tag, "b", True)])
        return message

    def mark_entry(self, daemon, message, timeout=20):
        entries = self.wait_message(daemon, message, timeout=timeout)
        return [e for e in entries if e.get("MESSAGE") == message][-1]

    def set_setting(self, path, iface, prop, signature, value):
        if isinstance(value, bool):
            value = "true" if value else "false"
        BMC.busctl("set-property", SETTINGS_NAME, path, iface, prop,
                   signature, str(value))

    def set_ssh(self, state):
        self.set_setting(SSH, booted.SERVICE_IFACE, "Functional", "s",
                         booted.STATE + state)

    def restarts(self, daemon):
        return int(BMC.unit_property(daemon, "NRestarts"))

    def wait_restarted(self, daemon, old_pid, old_restarts):
        """Waits until systemd runs the daemon again under a new PID."""
        def back():
            pid = BMC.main_pid(daemon)
            return pid if pid not in (0, old_pid) and \
                BMC.is_active(daemon) else None
        pid = wait_until(back, daemon + " to be restarted")
        self.assertEqual(self.restarts(daemon), old_restarts + 1)
        return pid


class BootTest(BootedTestCase):
    def test_daemons_started_by_systemd_at_boot(self):
        for daemon in booted.DAEMONS:
            with self.subTest(daemon=daemon):
                self.assertTrue(BMC.is_active(daemon))
                self.assertEqual(BMC.unit_property(daemon, "UnitFileState"),
                                 "enabled")
                self.assertIn("multi-user.target",
                              BMC.unit_property(daemon, "WantedBy"))
                self.assertEqual(self.restarts(daemon), 0)
        self.assertLess(BMC.active_seconds, BMC.boot_timeout)

    def test_journal_entries_carry_daemon_and_systemd_fields(self):
        # (daemon, a message it writes)
        cases = [
            (MONITOR, "Added signal match for critical sensors and "
             "inventory"),
            (AGENT, self.send_mark(AGENT, "JournalFields")),
        ]
        for daemon, message in cases:
            with self.subTest(daemon=daemon):
                self.wait_message(daemon, message)
                entry = [e for e in self.entries(daemon)
                         if e.get("MESSAGE") == message][-1]
                self.assertEqual(entry["_SYSTEMD_UNIT"], daemon + ".service")
                self.assertEqual(entry["_TRANSPORT"], "journal")
                self.assertEqual(entry["PRIORITY"], "6")
                for field in ("TRANSACTION_ID", "CODE_FUNC", "_PID",
                              "_SYSTEMD_INVOCATION_ID"):
                    self.assertIn(field, entry)
        # The fan daemon writes its messages to standard output, which
        # systemd hands to the journal.
        BMC.sysfs.set_host_power(True)
        self.addCleanup(BMC.sysfs.set_host_power, False)
        entries = self.wait_message(GOVERNOR, "Loaded peci client driver")
        entry = [e for e in entries
                 if e.get("MESSAGE") == "Loaded peci client driver"][-1]
        self.assertEqual(entry["_SYSTEMD_UNIT"], "cooling_governor.service")
        self.assertEqual(entry["_TRANSPORT"], "stdout")


class AgentJobsTest(BootedTestCase):
    def test_ssh_setting_adds_and_removes_the_firewall_rule(self):
        drop = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"
        self.set_ssh("disabled")
        wait_until(lambda: drop in BMC.firewall_rules(), "the DROP rule")
        self.set_ssh("enabled")
        wait_until(lambda: drop not in BMC.firewall_rules(),
                   "the rule to go")
        self.wait_message(AGENT, "iptables -D INPUT -p tcp --dport 22 -j DROP")

    def test_watchdog_setting_runs_the_watchdog_command(self):
        before = len(BMC.watchdog_calls())
        self.set_setting(booted.WATCHDOG, booted.WATCHDOG_IFACE,
                         "RebootTimeout", "t", 60)
        calls = wait_until(lambda: BMC.watchdog_calls()[before:],
                           "the watchdog command")
        self.assertEqual(calls[-1][-3:], ["-T", "60", "/dev/watchdog1"])

    def test_ipmi_setting_starts_and_stops_the_real_target(self):
        # The agent's start-up action started it at boot (setting true).
        wait_until(lambda: BMC.is_active(IPMI_TARGET), "the target at boot")
        for value, state in ((False, "inactive"), (True, "active")):
            with self.subTest(functional=value):
                self.set_setting(booted.IPMI, booted.IPMI_IFACE,
                                 "Functional", "b", value)
                wait_until(lambda: BMC.systemctl(
                    "is-active", IPMI_TARGET).stdout.strip() == state,
                    "{} to be {}".format(IPMI_TARGET, state))

    def test_total_power_over_the_cap_commits_an_alarm(self):
        # Readings as OpenBMC's sensors publish them (double watts) and in
        # the older signed 64-bit microwatts; the unset cap is never
        # reached, 200 W is.
        for what, kind, scale in (("double watts", "d", 1.0),
                                  ("64-bit microwatts", "x", 1000000)):
            with self.subTest(what):
                for cap, alarms in ((UNSET_CAP, 0), (200, 1)):
                    self.set_setting(booted.POWER_CAP, booted.POWER_CAP_IFACE,
                                     "PowerCap", "u", cap)
                    before = len(BMC.records("logging_service"))
                    for watts in (150, 250):
                        BMC.emit_properties_changed(
                            TOTAL_POWER, SENSOR_VALUE,
                            [("Value", kind, type(scale)(watts * scale))])
                    self.mark(AGENT)
                    debug = [e.get("CAP") for e in self.entries(AGENT)
                             if e.get("MESSAGE") == "Total Power Signal"]
                    self.assertEqual(debug[-2:],
                                     ["1PCAP={}PSTATE=1".format(cap)] * 2)
                    commits = BMC.records("logging_service")[before:]
                    self.assertEqual(commits, [{
                        "transaction": 123,
                        "message": "Power consumption has exceeded power "
                                   "cap value Please Shut down the OS"}] *
                        alarms)
                # Below the cap again, so the next round raises anew.
                BMC.emit_properties_changed(TOTAL_POWER, SENSOR_VALUE,
                                            [("Value", "d", 0.0)])
                self.mark(AGENT)

    def test_pci_alarm_starts_the_host_shutdown_target(self):
        BMC.systemctl("stop", SHUTDOWN_UNIT)
        BMC.emit_properties_changed(TEMP_PCI, CRITICAL,
                                    [("CriticalAlarmHigh", "b", True)])
        wait_until(lambda: BMC.is_active(SHUTDOWN_UNIT),
                   SHUTDOWN_UNIT + " started by systemd")

    def test_refused_shutdown_unit_is_logged_and_the_agent_carries_on(self):
        pid = BMC.main_pid(AGENT)
        BMC.systemctl("stop", SHUTDOWN_UNIT)
        BMC.systemctl("mask", "--runtime", SHUTDOWN_UNIT)
        try:
            BMC.emit_properties_changed(TEMP_PCI, CRITICAL,
                                        [("CriticalAlarmHigh", "b", True)])
            entries = self.wait_message(AGENT, "onPciTemperatureCritical")
        finally:
            BMC.systemctl("unmask", "--runtime", SHUTDOWN_UNIT)
        error = [e for e in entries
                 if e.get("MESSAGE") == "onPciTemperatureCritical"][-1]
        self.assertEqual(error["PRIORITY"], "3")
        self.assertIn(SHUTDOWN_UNIT, error.get("ERROR", ""))
        self.assertEqual(self.mark(AGENT), str(pid))
        self.assertEqual(BMC.main_pid(AGENT), pid)
        self.assertFalse(BMC.is_active(SHUTDOWN_UNIT))


class MonitorAndGovernorJobsTest(BootedTestCase):
    def test_alarms_and_fan_presence_switch_the_led(self):
        # (path, interface, property, value, LED brightness afterwards)
        steps = [
            (PVCCIO, CRITICAL, "CriticalAlarmHigh", True, 255),
            (PVCCIO, CRITICAL, "CriticalAlarmHigh", False, 0),
            (FAN, ITEM, "Present", False, 255),
            (FAN, ITEM, "Present", True, 0),
        ]
        for path, iface, prop, value, led in steps:
            with self.subTest(path=path, value=value):
                BMC.emit_properties_changed(path, iface, [(prop, "b", value)])
                self.mark(MONITOR)
                self.assertEqual(BMC.fault_led(), led)

    def test_fans_follow_the_simulated_temperatures(self):
        sysfs = BMC.sysfs
        for device in ("cpu", "gpu1", "gpu2"):
            sysfs.set_temp(device, 77000)  # the hot zone: duties climb
        sysfs.set_host_power(True)
        self.addCleanup(sysfs.set_host_power, False)
        for channel in (1, 2):
            with self.subTest(channel=channel):
                wait_until(lambda: any(d > 50 for _, d in
                                       sysfs.duties(channel)),
                           "fan {} above 50 %".format(channel), timeout=60)
        self.assertEqual([d for _, d in sysfs.duties(3)][:1], [10])


class FaultTest(BootedTestCase):
    def test_killed_daemon_is_restarted_and_works_again(self):
        for daemon in (AGENT, MONITOR, GOVERNOR):
            for signum in (signal.SIGKILL, signal.SIGSEGV):
                with self.subTest(daemon=daemon, signal=signum.name):
                    pid = BMC.main_pid(daemon)
                    restarts = self.restarts(daemon)
                    BMC.run(["kill", "-" + signum.name[3:], str(pid)])
                    new = self.wait_restarted(daemon, pid, restarts)
                    if daemon != GOVERNOR:
                        self.assertEqual(self.mark_restarted(daemon),
                                         str(new))

    def test_malformed_signal_restarts_nothing(self):
        pids = {d: BMC.main_pid(d) for d in (AGENT, MONITOR)}
        restarts = {d: self.restarts(d) for d in (AGENT, MONITOR)}
        for path, iface in ((SSH, booted.SERVICE_IFACE), (PVCCIO, CRITICAL)):
            BMC.emit(path, "org.freedesktop.DBus.Properties",
                     "PropertiesChanged", "sa{ss}as", iface, 1,
                     "Functional", "on", 0)
        for daemon in (AGENT, MONITOR):
            with self.subTest(daemon=daemon):
                self.assertEqual(self.mark(daemon), str(pids[daemon]))
                self.assertEqual(BMC.main_pid(daemon), pids[daemon])
                self.assertEqual(self.restarts(daemon), restarts[daemon])
                errors = [e for e in self.entries(daemon)
                          if e.get("PRIORITY") == "3" and
                          e.get("_PID") == str(pids[daemon])]
                self.assertTrue(errors)

    def test_lost_bus_connection_ends_the_daemon_and_systemd_restarts_it(self):
        pids = {d: BMC.main_pid(d) for d in (AGENT, MONITOR)}
        restarts = {d: self.restarts(d) for d in (AGENT, MONITOR)}
        # The bus daemon dies; dbus.socket stays and starts it again on
        # the next connection.
        BMC.systemctl("kill", "--signal=KILL", "dbus.service")
        for daemon in (AGENT, MONITOR):
            with self.subTest(daemon=daemon):
                new = self.wait_restarted(daemon, pids[daemon],
                                          restarts[daemon])
                self.assertEqual(self.mark_restarted(daemon), str(new))
        self.wait_message(AGENT, "Bus processing failed, policy_agent exits",
                          pid=pids[AGENT])
        # The agent is back at work: a settings change still reaches it.
        wait_until(lambda: BMC.is_active("korv-settings.service"),
                   "the settings stand-in")
        drop = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"
        self.set_ssh("disabled")
        wait_until(lambda: drop in BMC.firewall_rules(), "the DROP rule")
        self.set_ssh("enabled")
        wait_until(lambda: drop not in BMC.firewall_rules(),
                   "the rule to go")


if __name__ == "__main__":
    boardtest.main()
