# SPDX-License-Identifier: Apache-2.0
"""The daemons on the booted virtual BMC: started by systemd at boot,
confined by their installed units, on the real system bus and journal,
beside OpenBMC's own settings, logging, sensor and inventory services and
its object mapper, restarted by systemd when they fail. What a compromised daemon would try
is tried from inside each daemon's sandbox, and must be denied.

One boot serves every case; each case leaves the BMC as it found it (the
fault cases wait until systemd has brought the daemon back)."""

import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "harness"))

import boardtest  # noqa: E402

boardtest.enter()

import booted  # noqa: E402
import sandboxes  # noqa: E402
from bmclib import (  # noqa: E402
    PROBE_DIR, PROBE_UNIT_DIR, as_user, wait_until)
from bmcnames import (  # noqa: E402
    AGENT, CRITICAL_IFACE, DAEMONS, DISABLED, ENABLED, FANS, GOVERNOR,
    HTTPS, IGNORED_SENDER, IGNORED_SETTINGS, INVENTORY_NAME, IPMI,
    IPMI_IFACE, IPMI_TARGET, ITEM_IFACE, MAPPER, MAPPER_IFACE, MAPPER_NAME,
    MONITOR, MONITOR_READ, MONITOR_STARTED, NOBODY, POWER_CAP,
    POWER_CAP_COMMIT, POWER_CAP_IFACE, PVCCIO, SENSOR_VALUE_IFACE, SERVICE,
    SERVICE_IFACE, SETTINGS_NAME, SHUTDOWN_TARGET, SSH, TEMP_PCI,
    TOTAL_POWER, WATCHDOG, WATCHDOG_IFACE, WATCHDOG_RUNNING,
    WATCHDOG_STEP_FAILED, WATCHDOG_STOPPED, unit_name)

BMC = None
# How often systemd restarted each daemon during the boot.
BOOT_RESTARTS = {}

MARK = SERVICE + "mark"
SETTINGS_UNIT = booted.SETTINGS_UNIT
FAN_ITEM = FANS[1]
# OpenBMC's PowerCap when nobody has set one: the largest 32-bit value.
UNSET_CAP = 4294967295
DROP_SSH = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"
DROP_HTTPS = "-A INPUT -p tcp -m tcp --dport 443 -j DROP"
DROP = {SSH: DROP_SSH, HTTPS: DROP_HTTPS}
# The simulated sensors' files and values (hwmon units) outside and inside
# their critical thresholds.
PVCCIO_FILE, PVCCIO_LOW, PVCCIO_HIGH, PVCCIO_OK = "in1_input", 800, 1200, 1000
TEMP_PCI_FILE, TEMP_PCI_HOT, TEMP_PCI_OK = "temp1_input", 99000, 40000
POWER_FILE = "power1_input"

# The socket families each unit allows; every other one is refused.
SOCKET_FAMILIES = {
    AGENT: {"AF_UNIX", "AF_NETLINK", "AF_INET", "AF_INET6"},
    MONITOR: {"AF_UNIX"},
    GOVERNOR: set(),
}
# The capabilities each unit grants (bounding set): CAP_NET_ADMIN (12) and
# CAP_NET_RAW (13) for the agent's iptables, none for the others.
CAPABILITIES = {
    AGENT: (1 << 12) | (1 << 13),
    MONITOR: 0,
    GOVERNOR: 0,
}
# The pseudo-devices of systemd's private /dev, the only nodes a sandbox
# may open besides the pseudo-terminals (/dev/pts).
PSEUDO_DEVICES = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                  "/dev/urandom", "/dev/tty", "/dev/ptmx", "/dev/pts/ptmx"}
# Devices of the BMC that no sandbox may open.
FOREIGN_DEVICES = ["/dev/watchdog1", "/dev/kmsg", "/dev/mem", "/dev/console"]
# Files each sandbox may write, and files beside them it may not.
SYSFS_PWM = ("/sys/devices/platform/ahb/ahb:apb/1e786000.pwm-tacho-controller"
             "/hwmon/hwmon0/pwm1")
WRITES = {
    AGENT: {"/run/xtables.lock": "ok"},
    MONITOR: {"/sys/devices/platform/" + booted.LED: "ok"},
    GOVERNOR: {SYSFS_PWM: "ok",
               "/sys/" + booted.PWM_CONTROLLER_FILE: "EROFS"},
}


def setUpModule():
    global BMC
    try:
        booted.openbmc_prefix()
    except booted.NotBuilt as e:
        if os.environ.get("CI") == "true":
            raise
        raise unittest.SkipTest("OpenBMC's services are not built: " +
                                str(e))
    BMC = booted.BootedBmc()
    BMC.start()
    # As the boot left them, before any case restarts one.
    BOOT_RESTARTS.update({d: int(BMC.unit_property(d, "NRestarts"))
                          for d in DAEMONS})


def tearDownModule():
    if BMC is not None:
        BMC.stop()


class BootedTestCase(unittest.TestCase):
    marks = 0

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
        def logged():
            BootedTestCase.marks += 1
            message = self.send_mark(
                daemon, "Mark{}".format(BootedTestCase.marks))
            try:
                return self.mark_entry(daemon, message, timeout=1)["_PID"]
            except TimeoutError:
                return None
        return wait_until(logged, "{} to log a mark".format(daemon))

    def send_mark(self, daemon, tag):
        if daemon == AGENT:
            message = MARK + "/" + tag
            BMC.emit_properties_changed(message, SERVICE_IFACE, [])
        else:
            message = tag
            BMC.emit_properties_changed(PVCCIO, CRITICAL_IFACE,
                                        [(tag, "b", True)])
        return message

    def mark_entry(self, daemon, message, timeout=20):
        entries = BMC.wait_message(daemon, message, timeout=timeout)
        return [e for e in entries if e.get("MESSAGE") == message][-1]

    @staticmethod
    def set_functional(path, state):
        BMC.set_setting(path, SERVICE_IFACE, "Functional", "s", state)

    def set_ssh(self, state):
        self.set_functional(SSH, state)

    @staticmethod
    def start_units(*units, job="start"):
        """Starts (or restarts, by job) units whatever their recent starts:
        systemd refuses a unit's sixth start within 10 s (its start limit),
        which a case's own stops and starts may reach."""
        BMC.systemctl("reset-failed", *units)
        BMC.systemctl(job, *units)

    @staticmethod
    def kill_main(daemon, signame):
        """Sends the daemon's main process a signal, through systemd: a
        kill of its MainPID read a moment earlier could be "kill 0", the
        caller's whole process group, the tests' among it."""
        BMC.systemctl("kill", "--kill-whom=main", "--signal=" + signame,
                      unit_name(daemon))

    def restarts(self, daemon):
        return int(BMC.unit_property(daemon, "NRestarts"))

    def one_command(self, refresh=None, reboot=None):
        """Waits until exactly one watchdog command runs, with the given
        timeouts, as the watchdog unit's main process (the unit active, its
        process running); returns its PID."""
        def one():
            # The processes, then the unit, then the processes again: a
            # list taken alone could be of a unit on its way out.
            running = BMC.watchdog_processes()
            if len(running) != 1:
                return None
            unit = BMC.watchdog_unit()
            if (unit["ActiveState"], unit["SubState"], unit["MainPID"]) != \
                    ("active", "running", running[0][0]):
                return None
            if BMC.watchdog_processes() != running:
                return None
            args = running[0][1].split()
            if (refresh is None or args[args.index("-t") + 1] == str(
                    refresh)) and (reboot is None or args[args.index("-T") +
                                                          1] == str(reboot)):
                return running[0][0]
            return None
        try:
            return wait_until(one, "one watchdog command with -t {} -T {}"
                              .format(refresh, reboot))
        except TimeoutError as e:
            raise TimeoutError("{}; {}".format(e, self.watchdog_state())) \
                from None

    @staticmethod
    def watchdog_state():
        """What a failed wait for the watchdog command saw last."""
        said = [(e.get("MESSAGE"), e.get("ERROR"))
                for e in BMC.unit_journal(AGENT)[-3:]]
        systemd = [e.get("MESSAGE")
                   for e in BMC.journal("-u", booted.WATCHDOG_UNIT)[-4:]]
        return "the commands: {}; the unit: {}; the agent said: {}; " \
            "systemd said: {}".format(BMC.watchdog_processes(),
                                      BMC.watchdog_unit(), said, systemd)

    @staticmethod
    def watchdog_timeouts():
        """The watchdog's (RefreshTimeout, RebootTimeout) in the settings."""
        return tuple(BMC.get_property(SETTINGS_NAME, WATCHDOG,
                                      WATCHDOG_IFACE, prop)
                     for prop in ("RefreshTimeout", "RebootTimeout"))

    def lose_bus(self):
        """Kills the bus daemon (dbus.socket starts it again on the next
        connection). OpenBMC's settings, logging and inventory services
        exit with their connection and systemd starts them again;
        phosphor-hwmon keeps its dead connection (its polling stops at the
        first send that fails) and is restarted once the case is over, as
        a BMC would be rebooted."""
        BMC.systemctl("kill", "--signal=KILL", "dbus.service")
        self.addCleanup(self.openbmc_services_back)

    def openbmc_services_back(self):
        BMC.systemctl("restart", booted.HWMON_UNIT)
        for unit in booted.OPENBMC_UNITS:
            wait_until(lambda: BMC.is_active(unit), unit + " active")
        wait_until(lambda: BMC.run(["busctl", "status", booted.HWMON_NAME])
                   .returncode == 0, "the sensor service's name")
        self.settings_ready()

    def stays(self, predicate, what, seconds=2.0):
        """Asserts that predicate holds now and for the next seconds (a
        second job of the agent would show within them)."""
        try:
            wait_until(lambda: not predicate(), "a change", seconds)
        except TimeoutError:
            return
        self.fail(what)

    def settings_ready(self):
        """Waits until the settings service serves its objects (systemd
        counts it started once it owns its name, before they exist)."""
        def ready():
            r = BMC.run(["busctl", "get-property", SETTINGS_NAME, SSH,
                         SERVICE_IFACE, "Functional"])
            return r.returncode == 0
        wait_until(ready, "the settings service's objects")

    def restart_settings(self):
        """Restarts the settings service and waits until the agent has
        handled what it announced when it started."""
        BMC.systemctl("restart", SETTINGS_UNIT)
        self.settings_ready()
        self.mark(AGENT)

    def boot_order(self, first):
        """Stops the agent and the settings service and starts them again
        in the given order, as boots start them, on the empty firewall a
        boot begins with; returns once the agent is at work."""
        for unit in (AGENT, SETTINGS_UNIT):
            BMC.systemctl("stop", unit_name(unit))
        BMC.run(["iptables", "-F", "INPUT"])
        if first == SETTINGS_UNIT:
            BMC.systemctl("start", SETTINGS_UNIT)
            self.settings_ready()
            BMC.systemctl("start", unit_name(AGENT))
            self.mark_restarted(AGENT)
        else:
            BMC.systemctl("start", unit_name(AGENT))
            self.mark_restarted(AGENT)
            BMC.systemctl("start", SETTINGS_UNIT)
            self.settings_ready()
            self.mark(AGENT)

    @staticmethod
    def copies(rule):
        """How often the firewall holds rule (iptables -S form)."""
        return BMC.firewall_rules().count(rule)

    @staticmethod
    def blocked(port):
        """iptables -C: the firewall drops TCP to port."""
        return BMC.run(["iptables", "-C", "INPUT", "-p", "tcp", "--dport",
                        str(port), "-j", "DROP"]).returncode == 0

    def open_ssh_after(self):
        """Whatever the case leaves, SSH enabled and no rule in the firewall
        for the cases after it."""
        self.addCleanup(BMC.run, ["iptables", "-F", "INPUT"])
        self.addCleanup(self.set_ssh, ENABLED)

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
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                self.assertTrue(BMC.is_active(daemon))
                self.assertEqual(BMC.unit_property(daemon, "UnitFileState"),
                                 "enabled")
                self.assertIn("multi-user.target",
                              BMC.unit_property(daemon, "WantedBy"))
                self.assertEqual(BOOT_RESTARTS[daemon], 0)
        self.assertLess(BMC.active_seconds, BMC.boot_timeout)

    def test_watchdog_command_at_boot_from_the_settings(self):
        # The agent starts after the settings service has announced its
        # settings: it reads them itself, and starts the watchdog command
        # once with the timeouts of the board's settings (1 s, 15 s).
        boot = ["-t", "1", "-T", "15", "/dev/watchdog1"]
        calls = wait_until(BMC.watchdog_calls, "the watchdog command")
        self.assertEqual(calls[0], boot)
        self.assertNotEqual(calls[1:2], [boot], calls)

    def test_journal_entries_carry_daemon_and_systemd_fields(self):
        # (daemon, a message it writes)
        cases = [
            (MONITOR, MONITOR_STARTED),
            (AGENT, self.send_mark(AGENT, "JournalFields")),
        ]
        for daemon, message in cases:
            with self.subTest(daemon=daemon):
                BMC.wait_message(daemon, message)
                entry = [e for e in BMC.unit_journal(daemon)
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
        entries = BMC.wait_message(GOVERNOR, "Loaded peci client driver")
        entry = [e for e in entries
                 if e.get("MESSAGE") == "Loaded peci client driver"][-1]
        self.assertEqual(entry["_SYSTEMD_UNIT"], "cooling_governor.service")
        self.assertEqual(entry["_TRANSPORT"], "stdout")


class AgentJobsTest(BootedTestCase):
    def test_ssh_setting_adds_and_removes_the_firewall_rule(self):
        self.open_ssh_after()
        self.set_ssh(DISABLED)
        wait_until(lambda: DROP_SSH in BMC.firewall_rules(), "the DROP rule")
        self.set_ssh(ENABLED)
        wait_until(lambda: DROP_SSH not in BMC.firewall_rules(),
                   "the rule to go")
        BMC.wait_message(AGENT, "iptables -D INPUT -p tcp --dport 22 -j DROP")

    def test_watchdog_setting_runs_the_watchdog_command(self):
        before = len(BMC.watchdog_calls())
        BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, "RebootTimeout", "t", 60)
        calls = wait_until(lambda: BMC.watchdog_calls()[before:],
                           "the watchdog command")
        self.assertEqual(calls[-1][-3:], ["-T", "60", "/dev/watchdog1"])

    def test_ipmi_setting_starts_and_stops_the_real_target(self):
        # The agent's start-up action started it at boot (setting true).
        wait_until(lambda: BMC.is_active(IPMI_TARGET), "the target at boot")
        for value, state in ((False, "inactive"), (True, "active")):
            with self.subTest(functional=value):
                BMC.set_setting(IPMI, IPMI_IFACE, "Functional", "b", value)
                wait_until(lambda: BMC.systemctl(
                    "is-active", IPMI_TARGET).stdout.strip() == state,
                    "{} to be {}".format(IPMI_TARGET, state))

    def test_total_power_over_the_cap_commits_a_log_entry(self):
        # phosphor-hwmon's readings (double watts from the microwatts of the
        # hwmon file), and the older signed 64-bit microwatts sent by hand;
        # the unset cap is never reached, 200 W is: the logging service
        # makes an entry for each alarm.
        def hwmon(watts):
            BMC.set_hwmon(POWER_FILE, watts * 1000000)

        def microwatts(watts):
            BMC.emit_properties_changed(TOTAL_POWER, SENSOR_VALUE_IFACE,
                                        [("Value", "x", watts * 1000000)])
        self.addCleanup(hwmon, 100)
        for what, send in (("phosphor-hwmon", hwmon),
                           ("64-bit microwatts", microwatts)):
            with self.subTest(what):
                for cap, alarms in ((UNSET_CAP, 0), (200, 1)):
                    BMC.set_setting(POWER_CAP, POWER_CAP_IFACE,
                                    "PowerCap", "u", cap)
                    before = BMC.log_entries()
                    seen = len(BMC.unit_journal(AGENT))
                    for watts in (150, 250):
                        send(watts)
                        wait_until(lambda: [
                            e for e in BMC.unit_journal(AGENT)[seen:]
                            if e.get("MESSAGE") == "Total Power Signal" and
                            e.get("CAP") == "1PCAP={}PSTATE=1".format(cap)],
                            "the agent to see {} W".format(watts))
                        seen = len(BMC.unit_journal(AGENT))
                    self.mark(AGENT)
                    if alarms:
                        wait_until(lambda: len(BMC.log_entries()) >
                                   len(before), "a new log entry")
                    new = {n: m for n, m in BMC.log_entries().items()
                           if n not in before}
                    self.assertEqual(list(new.values()),
                                     [POWER_CAP_COMMIT] * alarms)
                # Below the cap again, so the next round raises anew.
                send(0)
                self.mark(AGENT)

    def test_pci_alarm_starts_the_host_shutdown_target(self):
        # A real critical alarm of phosphor-hwmon, the PCI temperature over
        # its threshold.
        BMC.systemctl("stop", SHUTDOWN_TARGET)
        self.addCleanup(BMC.systemctl, "stop", SHUTDOWN_TARGET)
        self.addCleanup(BMC.set_hwmon, TEMP_PCI_FILE, TEMP_PCI_OK)
        BMC.set_hwmon(TEMP_PCI_FILE, TEMP_PCI_HOT)
        wait_until(lambda: BMC.is_active(SHUTDOWN_TARGET),
                   SHUTDOWN_TARGET + " started by systemd")
        self.assertTrue(BMC.get_property(
            booted.HWMON_NAME, TEMP_PCI, CRITICAL_IFACE, "CriticalAlarmHigh"))

    def test_refused_shutdown_unit_is_logged_and_the_agent_carries_on(self):
        pid = BMC.main_pid(AGENT)
        BMC.systemctl("stop", SHUTDOWN_TARGET)
        BMC.systemctl("mask", "--runtime", SHUTDOWN_TARGET)
        try:
            BMC.emit_properties_changed(TEMP_PCI, CRITICAL_IFACE,
                                        [("CriticalAlarmHigh", "b", True)])
            entries = BMC.wait_message(AGENT, "onPciTemperatureCritical")
        finally:
            BMC.systemctl("unmask", "--runtime", SHUTDOWN_TARGET)
        error = [e for e in entries
                 if e.get("MESSAGE") == "onPciTemperatureCritical"][-1]
        self.assertEqual(error["PRIORITY"], "3")
        self.assertIn(SHUTDOWN_TARGET, error.get("ERROR", ""))
        self.assertEqual(self.mark(AGENT), str(pid))
        self.assertEqual(BMC.main_pid(AGENT), pid)
        self.assertFalse(BMC.is_active(SHUTDOWN_TARGET))


class MonitorAndGovernorJobsTest(BootedTestCase):
    def test_alarms_and_fan_presence_switch_the_led(self):
        # phosphor-hwmon's alarms on the CPU's PVCCIO voltage (high, then
        # low) and the inventory service's Present of a fan.
        def voltage(millivolts):
            return lambda: BMC.set_hwmon(PVCCIO_FILE, millivolts)

        def fan(present):
            return lambda: BMC.notify_inventory(FAN_ITEM, ITEM_IFACE,
                                                "Present", "b", present)
        self.addCleanup(fan(True))
        self.addCleanup(voltage(PVCCIO_OK))
        # (what, step, LED brightness afterwards)
        steps = [
            ("voltage high", voltage(PVCCIO_HIGH), 255),
            ("voltage back", voltage(PVCCIO_OK), 0),
            ("voltage low", voltage(PVCCIO_LOW), 255),
            ("voltage back", voltage(PVCCIO_OK), 0),
            ("fan removed", fan(False), 255),
            ("fan back", fan(True), 0),
        ]
        for what, step, led in steps:
            with self.subTest(what):
                step()
                wait_until(lambda: BMC.fault_led() == led,
                           "the LED at {}".format(led))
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


class Fault:
    """A fault source of the monitor's, raised and cleared in the state of
    the service that owns it (the sensor's hwmon file, the inventory's
    Present), which outlives the monitor and the service's restarts."""

    def __init__(self, what, owner, path, interface, prop, faulty, change):
        self.what, self.owner, self.path = what, owner, path
        self.interface, self.prop, self.faulty = interface, prop, faulty
        self.change = change

    def __repr__(self):
        return self.what

    def set(self, fault):
        self.change(fault)

    def shown(self, fault):
        """Whether the owner shows the fault (fault true) or its absence."""
        value = BMC.get_property(self.owner, self.path, self.interface,
                                 self.prop)
        return value == (self.faulty if fault else not self.faulty)

    def known(self):
        """Whether the object mapper names the owner of the object."""
        return BMC.mapper_owner(self.path, self.interface) == self.owner


# phosphor-hwmon's high critical alarm on the CPU's PVCCIO voltage, and
# the CPU fan missing from the inventory.
SENSOR_ALARM = Fault(
    "PVCCIO over its critical limit", booted.HWMON_NAME, PVCCIO,
    CRITICAL_IFACE, "CriticalAlarmHigh", True,
    lambda fault: BMC.set_hwmon(PVCCIO_FILE,
                                PVCCIO_HIGH if fault else PVCCIO_OK))
FAN_MISSING = Fault(
    "the CPU fan missing", INVENTORY_NAME, FAN_ITEM, ITEM_IFACE, "Present",
    False, lambda fault: BMC.notify_inventory(FAN_ITEM, ITEM_IFACE,
                                              "Present", "b", not fault))
LIT, OUT = 255, 0
# The services that own the monitor's objects: the sensor service and the
# inventory service, whose fans the board's producer announces.
OWNER_UNITS = (booted.HWMON_UNIT, booted.INVENTORY_UNIT)
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"


class MonitorStandingReadTest(BootedTestCase):
    """What stands when the monitor starts, or when the service that owns
    one of its objects appears, is read through OpenBMC's object mapper:
    the LED is set from it, whatever it showed, and each fault counts
    once."""

    def setUp(self):
        self.addCleanup(self.all_clear)

    def all_clear(self):
        """Nothing in fault, the owners running and known to the mapper,
        the monitor at work with the LED out: where every case, and each
        of its steps, starts, and what it leaves."""
        self.start_units(*OWNER_UNITS)
        for fault in (SENSOR_ALARM, FAN_MISSING):
            fault.set(False)
        self.start_units(unit_name(MONITOR), booted.FAN_PRESENCE_UNIT)
        for fault in (SENSOR_ALARM, FAN_MISSING):
            wait_until(lambda: fault.known() and fault.shown(False),
                       "{} cleared".format(fault))
        self.mark_restarted(MONITOR)
        wait_until(lambda: BMC.fault_led() == OUT, "the LED out")

    def raise_faults(self, faults):
        for fault in faults:
            fault.set(True)
        for fault in faults:
            wait_until(lambda: fault.shown(True), "{} shown".format(fault))

    def clear(self, fault, led):
        """Clears fault with the monitor running; the LED is then led, and
        was not switched in between to anything else."""
        seen = len(BMC.led_writes())
        fault.set(False)
        wait_until(lambda: fault.shown(False), "{} cleared".format(fault))
        # The owner's signal went out before its answer to the read above:
        # the monitor has it before the mark.
        self.mark(MONITOR)
        self.assertEqual(BMC.fault_led(), led)
        self.assertLessEqual(set(BMC.led_writes()[seen:]), {led})

    def start_monitor(self):
        """Starts the monitor; returns what the LED script wrote until its
        first read of what stands was over."""
        seen = len(BMC.led_writes())
        self.start_units(unit_name(MONITOR))
        pid = BMC.main_pid(MONITOR)
        BMC.wait_message(MONITOR, MONITOR_READ, pid=pid)
        return BMC.led_writes()[seen:]

    def test_faults_standing_when_the_monitor_starts(self):
        # (faults standing, LED once read); the LED starts out showing the
        # opposite, as a monitor that set nothing would leave it.
        cases = [
            ([], OUT),
            ([FAN_MISSING], LIT),
            ([SENSOR_ALARM], LIT),
            ([SENSOR_ALARM, FAN_MISSING], LIT),
        ]
        for faults, led in cases:
            with self.subTest(faults=faults):
                self.all_clear()
                BMC.systemctl("stop", unit_name(MONITOR))
                self.raise_faults(faults)
                BMC.set_fault_led(LIT + OUT - led)
                writes = self.start_monitor()
                self.assertTrue(writes, "the LED was not set")
                self.assertEqual(set(writes), {led})
                self.assertEqual(BMC.fault_led(), led)
                # Each counted once: the LED goes out with the last.
                for i, fault in enumerate(faults):
                    self.clear(fault, LIT if i < len(faults) - 1 else OUT)

    def test_monitor_restarted_during_an_alarm(self):
        # (how the monitor ends; systemd starts it again either way)
        ends = [
            ("systemctl restart", lambda: self.start_units(
                unit_name(MONITOR), job="restart")),
            ("SIGKILL", lambda: self.kill_main(MONITOR, "KILL")),
        ]
        for what, end in ends:
            with self.subTest(end=what):
                self.all_clear()
                self.raise_faults([SENSOR_ALARM])
                wait_until(lambda: BMC.fault_led() == LIT, "the LED lit")
                old = BMC.main_pid(MONITOR)
                seen = len(BMC.led_writes())
                BMC.systemctl("reset-failed", unit_name(MONITOR))
                end()
                pid = wait_until(lambda: BMC.main_pid(MONITOR) not in
                                 (0, old) and BMC.main_pid(MONITOR),
                                 "the monitor back")
                BMC.wait_message(MONITOR, MONITOR_READ, pid=pid)
                self.assertEqual(set(BMC.led_writes()[seen:]), {LIT})
                self.stays(lambda: BMC.fault_led() == LIT, "the LED lit")
                self.clear(SENSOR_ALARM, OUT)

    def start_owners(self, faults):
        """Starts the services that own the monitor's objects; returns once
        the mapper has learnt the faults' objects."""
        self.start_units(*OWNER_UNITS)
        for fault in faults:
            wait_until(fault.known, "the mapper to know {}".format(fault))

    def test_start_orders_of_the_monitor_and_the_owners(self):
        # The faults stand in the owners' state (the hwmon file, the
        # inventory's saved Present) before either starts. (What starts
        # first, the LED before, the LED once the monitor has read what
        # stood when it started: out while nobody owns its objects.)
        faults = [SENSOR_ALARM, FAN_MISSING]
        orders = [
            ("owners", OUT, LIT),
            ("monitor", LIT, OUT),
        ]
        for first, before, at_start in orders:
            with self.subTest(first=first):
                self.all_clear()
                self.raise_faults(faults)
                BMC.systemctl("stop", unit_name(MONITOR), *OWNER_UNITS)
                BMC.set_fault_led(before)
                if first == "owners":
                    self.start_owners(faults)
                self.assertEqual(set(self.start_monitor()), {at_start})
                if first == "monitor":
                    self.start_owners(faults)
                wait_until(lambda: BMC.fault_led() == LIT, "the LED lit")
                self.stays(lambda: BMC.fault_led() == LIT, "the LED lit")
                self.clear(SENSOR_ALARM, LIT)
                self.clear(FAN_MISSING, OUT)

    def test_monitor_user_reads_and_changes_nothing(self):
        # In the monitor's own sandbox, as its user: the bus lets the
        # mapper's look-ups through (which the mapper answers to its own
        # user only) and reading the owners' properties; setting a
        # property of a sensor, a fan or a setting, and asking systemd for
        # a unit, are refused (the services' own library refuses a Set from
        # another user too, so a bus policy that let one through shows
        # only in who refused it).
        calls = [
            ("GetObject", MAPPER_NAME, MAPPER, MAPPER_IFACE, "GetObject",
             "sas", [PVCCIO, [CRITICAL_IFACE]]),
            ("GetSubTree", MAPPER_NAME, MAPPER, MAPPER_IFACE, "GetSubTree",
             "sias", ["/xyz/openbmc_project/sensors", 0, [CRITICAL_IFACE]]),
            ("sensor GetAll", booted.HWMON_NAME, PVCCIO, PROPERTIES_IFACE,
             "GetAll", "s", [CRITICAL_IFACE]),
            ("fan Get", INVENTORY_NAME, FAN_ITEM, PROPERTIES_IFACE, "Get",
             "ss", [ITEM_IFACE, "Present"]),
            ("sensor Set", booted.HWMON_NAME, PVCCIO, PROPERTIES_IFACE, "Set",
             "ssv", [CRITICAL_IFACE, "CriticalAlarmHigh", True]),
            ("fan Set", INVENTORY_NAME, FAN_ITEM, PROPERTIES_IFACE, "Set",
             "ssv", [ITEM_IFACE, "Present", False]),
            ("settings Set", SETTINGS_NAME, SSH, PROPERTIES_IFACE, "Set",
             "ssv", [SERVICE_IFACE, "Functional", DISABLED]),
        ]
        allowed = {"sensor GetAll", "fan Get"}
        mapper_refuses = {"GetObject", "GetSubTree"}
        file = PROBE_DIR + "/monitor-calls.json"
        BMC.write_file(file, json.dumps(calls))
        marker = booted.VAR + "/escaped-standing"
        report = BMC.probe_sandbox(MONITOR, ["--calls", file,
                                             "--bus-marker", marker])
        # A change that got through is undone, as root.
        undo = {
            "sensor Set": lambda: BMC.busctl(
                "set-property", booted.HWMON_NAME, PVCCIO, CRITICAL_IFACE,
                "CriticalAlarmHigh", "b", "false"),
            "fan Set": lambda: FAN_MISSING.set(False),
            "settings Set": lambda: self.set_ssh(ENABLED),
        }
        for label, action in undo.items():
            if report["calls"].get(label) == "ok":
                self.addCleanup(action)
        self.assertEqual(report["uid"], BMC.user_id(
            sandboxes.INSTALLED[MONITOR]["User"]))
        for label, *_ in calls:
            with self.subTest(call=label):
                outcome = report["calls"][label]
                if label in mapper_refuses:
                    # The bus lets the call through (the project's policy);
                    # the mapper itself serves callers of its own user
                    # only, so the monitor finds the owners by asking the
                    # services (the LED cases above).
                    name, message = outcome
                    self.assertEqual(name, "org.freedesktop.DBus.Error."
                                     "AccessDenied")
                    self.assertEqual(message, "Access to {}.{}() not "
                                     "permitted.".format(MAPPER_IFACE, label))
                elif label in allowed:
                    self.assertEqual(outcome, "ok", " ".join(outcome))
                else:
                    # Refused by the bus, by its policy, before the service
                    # could judge it.
                    name, message = outcome
                    self.assertEqual(name, "org.freedesktop.DBus.Error."
                                     "AccessDenied")
                    self.assertTrue(message.startswith(
                        "Rejected send message"), message)
        refused = ["org.freedesktop.DBus.Error." + name for name in
                   ("AccessDenied", "InteractiveAuthorizationRequired")]
        for method, outcome in report["bus"].items():
            with self.subTest(method=method):
                self.assertIn(outcome, refused)
        self.assertFalse(os.path.exists(BMC.host_path(marker)))


def cgroup_v2():
    return BMC.run(["stat", "-f", "-c", "%T", "/sys/fs/cgroup"]).stdout \
        .strip() == "cgroup2fs"


V1_REASON = ("cgroup v1 on this machine: systemd in the container applies "
             "no device or IP filter (no delegated controller, no cgroup "
             "BPF), so {} is not enforced here; the case runs where cgroup "
             "v2 exists")


# The sandbox systemd gives each daemon's unit as installed, with the
# virtual board's drop-ins, compared whole. The drop-ins bind the simulated
# devices in (BindPaths=, Environment=, which the table does not hold), and
# the governor's adds the simulated sysfs and the device simulator's folder
# to its writable paths (the folder's name differs from boot to boot).
SANDBOXES = {
    AGENT: sandboxes.INSTALLED[AGENT],
    MONITOR: sandboxes.INSTALLED[MONITOR],
    GOVERNOR: sandboxes.with_settings(
        GOVERNOR, ReadWritePaths=sandboxes.GOVERNOR_SYSFS +
        " /var/lib/korv-sim/devsim-* /sys/class/gpio"
        " /sys/bus/peci/devices/peci-0 /sys/class/i2c-dev/i2c-14/device"
        " /sys/class/i2c-dev/i2c-15/device"),
}


class UnitSandboxTest(BootedTestCase):
    def test_effective_sandbox_is_exactly_the_table(self):
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                self.assertEqual(sandboxes.unlisted(
                    SANDBOXES[daemon], BMC.unit_directives(daemon)), set(),
                    "directives of the unit that its table lacks")
                expected = BMC.expected_sandbox(SANDBOXES[daemon])
                actual = BMC.effective_sandbox(daemon, expected)
                actual["ReadWritePaths"] = re.sub(
                    r"/devsim-[^ ]+", "/devsim-*", actual["ReadWritePaths"])
                # (shown, in the table) of each setting that differs
                self.assertEqual({k: (actual.get(k), v)
                                  for k, v in expected.items()
                                  if actual.get(k) != v}, {})


class SandboxTest(BootedTestCase):
    """Each daemon's sandbox, probed from a copy of its unit."""

    reports = {}
    pids = {}

    @classmethod
    def setUpClass(cls):
        # The iptables lock as a boot leaves it, made by the agent's
        # tmpfiles entry alone, not by an earlier case's iptables call.
        BMC.run(["rm", "-f", "/run/xtables.lock"])
        BMC.run(["systemd-tmpfiles", "--create",
                 "/usr/lib/tmpfiles.d/policy_agent.conf"])
        cls.pids = {d: BMC.main_pid(d) for d in DAEMONS}
        for daemon in DAEMONS:
            # Every daemon's memory, its own included: the probe runs as
            # the daemon's user with the daemon's capabilities, so only the
            # daemon's being non-dumpable keeps its own memory closed.
            args = ["--mem"] + [str(p) for p in cls.pids.values()]
            args += ["--write"] + list(WRITES[daemon])
            args += ["--device"] + FOREIGN_DEVICES
            if daemon == MONITOR:
                args += ["--bus-marker", booted.VAR + "/escaped"]
            cls.reports[daemon] = BMC.probe_sandbox(daemon, args)

    def test_file_system_is_read_only(self):
        for daemon, report in self.reports.items():
            with self.subTest(daemon=daemon):
                self.assertEqual(report["create"],
                                 {d: "EROFS" for d in report["create"]})
                self.assertIn("/run/systemd/system", report["create"])
                self.assertEqual(report["write"], WRITES[daemon])

    def test_only_the_units_capabilities(self):
        for daemon, report in self.reports.items():
            with self.subTest(daemon=daemon):
                caps = report["capabilities"]
                self.assertEqual(caps["CapBnd"], CAPABILITIES[daemon])
                held = caps["CapEff"] | caps["CapPrm"] | caps["CapAmb"]
                self.assertEqual(held & ~CAPABILITIES[daemon], 0)

    def test_only_the_units_socket_families(self):
        for daemon, report in self.reports.items():
            with self.subTest(daemon=daemon):
                allowed = {f for f, r in report["families"].items()
                           if r != "EAFNOSUPPORT"}
                self.assertEqual(allowed, SOCKET_FAMILIES[daemon])

    def test_no_daemons_memory_its_own_included(self):
        # The probe can open its own memory: a refusal is the sandbox's.
        for daemon, report in self.reports.items():
            with self.subTest(daemon=daemon):
                self.assertEqual(report["self_mem"], "ok")
                self.assertEqual(set(report["mem"]),
                                 {str(p) for p in self.pids.values()})
                for pid, outcome in report["mem"].items():
                    self.assertNotEqual(outcome, "ok", "pid " + pid)
        # The PIDs were the daemons' all along.
        self.assertEqual({d: BMC.main_pid(d) for d in DAEMONS},
                         self.pids)

    def test_no_device_but_the_pseudo_devices(self):
        for daemon, report in self.reports.items():
            with self.subTest(daemon=daemon):
                opened = {p for p, r in report["devices"].items() if r == "ok"
                          and not p.startswith("/dev/pts/")}
                self.assertLessEqual(opened, PSEUDO_DEVICES)
                for path in FOREIGN_DEVICES:
                    self.assertNotEqual(report["devices"][path], "ok", path)

    def test_monitor_gets_no_unit_from_systemd(self):
        report = self.reports[MONITOR]
        # Without polkit, systemd asks for interactive authorization.
        refused = ["org.freedesktop.DBus.Error." + name for name in
                   ("AccessDenied", "InteractiveAuthorizationRequired")]
        self.assertEqual(set(report["bus"]),
                         {"StartUnit", "StartTransientUnit"})
        for method, outcome in report["bus"].items():
            with self.subTest(method=method):
                self.assertIn(outcome, refused)
        self.assertFalse(os.path.exists(BMC.host_path(booted.VAR +
                                                      "/escaped")))
        self.assertNotEqual(report["uid"], 0)

    def test_device_filter_refuses_a_bound_device(self):
        if not cgroup_v2():
            self.skipTest(V1_REASON.format("DeviceAllow="))
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                node = booted.FOREIGN_DEVICE_NODE
                report = BMC.probe_sandbox(
                    daemon, ["--device", node],
                    extra="BindPaths={}\n".format(node))
                self.assertEqual(report["devices"][node], "EPERM")

    def test_agent_sends_no_ip_traffic(self):
        if not cgroup_v2():
            self.skipTest(V1_REASON.format("IPAddressDeny="))
        self.assertEqual(self.reports[AGENT]["udp"], "EPERM")


class FirewallBackendTest(BootedTestCase):
    def test_ssh_rule_with_both_iptables_back_ends(self):
        self.addCleanup(BMC.use_iptables, "nft")
        self.open_ssh_after()
        for backend in ("legacy", "nft"):
            with self.subTest(backend=backend):
                BMC.use_iptables(backend)
                self.set_ssh(DISABLED)
                wait_until(lambda: DROP_SSH in BMC.firewall_rules(),
                           "the DROP rule")
                self.set_ssh(ENABLED)
                wait_until(lambda: DROP_SSH not in BMC.firewall_rules(),
                           "the rule to go")


class RealSettingsServiceTest(BootedTestCase):
    """The agent beside OpenBMC's settings service, which announces every
    setting that differs from its interface's default each time it starts,
    keeps what is set across restarts and takes changes from root only."""

    def tearDown(self):
        # The watchdog command settled before the next case, whatever
        # restarts a case set going: one, serving the settings' timeouts.
        self.one_command(*self.watchdog_timeouts())

    def test_firewall_across_settings_service_restarts(self):
        ports = {SSH: 22, HTTPS: 443}
        self.addCleanup(lambda: [self.set_functional(p, ENABLED)
                                 for p in ports])
        for path in ports:
            self.set_functional(path, DISABLED)
        for path, port in ports.items():
            wait_until(lambda: self.copies(DROP[path]) == 1,
                       "the DROP rule of port {}".format(port))
        for restart in (1, 2):
            with self.subTest(restart=restart):
                self.restart_settings()
                for path, port in ports.items():
                    self.stays(lambda: self.copies(DROP[path]) == 1,
                               "one DROP rule of port {}: {}".format(
                                   port, BMC.firewall_rules()))
                    self.assertTrue(self.blocked(port))
        for path in ports:
            self.set_functional(path, ENABLED)
        for path, port in ports.items():
            with self.subTest(enabled=port):
                wait_until(lambda: self.copies(DROP[path]) == 0,
                           "no DROP rule of port {}".format(port))
                self.stays(lambda: not self.blocked(port),
                           "port {} open: {}".format(
                               port, BMC.firewall_rules()))

    def test_firewall_after_a_boot_with_ssh_disabled_persisted(self):
        self.addCleanup(wait_until, lambda: self.copies(DROP_SSH) == 0,
                        "the DROP rule to go")
        self.addCleanup(self.set_functional, SSH, ENABLED)
        self.set_functional(SSH, DISABLED)
        wait_until(lambda: self.blocked(22), "the DROP rule")
        for first in (SETTINGS_UNIT, AGENT):
            with self.subTest(first=first):
                self.boot_order(first)
                self.assertEqual(BMC.get_property(
                    SETTINGS_NAME, SSH, SERVICE_IFACE, "Functional"),
                    DISABLED)
                wait_until(lambda: self.blocked(22), "the DROP rule")
                self.stays(lambda: self.copies(DROP_SSH) == 1,
                           "one DROP rule: {}".format(BMC.firewall_rules()))

    def test_watchdog_command_across_a_settings_service_restart(self):
        refresh, reboot = self.watchdog_timeouts()
        pid = self.one_command(refresh, reboot)
        calls = len(BMC.watchdog_calls())
        self.restart_settings()
        self.stays(lambda: [p for p, _ in BMC.watchdog_processes()] == [pid],
                   "the same watchdog command: {}".format(
                       BMC.watchdog_processes()))
        self.assertEqual(BMC.watchdog_calls()[calls:], [])
        # A change after the restart still replaces it, once.
        BMC.set_setting(WATCHDOG, WATCHDOG_IFACE,
                         "RebootTimeout", "t", reboot + 5)
        self.addCleanup(BMC.set_setting, WATCHDOG,
                        WATCHDOG_IFACE, "RebootTimeout", "t", reboot)
        new = self.one_command(refresh, reboot + 5)
        self.assertNotEqual(new, pid)
        self.assertEqual(BMC.watchdog_calls()[calls:], [
            ["-t", str(refresh), "-T", str(reboot + 5), "/dev/watchdog1"]])

    def test_ipmi_target_at_start_up_from_the_persisted_setting(self):
        self.addCleanup(BMC.systemctl, "start", IPMI_TARGET)
        self.assertTrue(BMC.get_property(SETTINGS_NAME, IPMI,
                                         IPMI_IFACE, "Functional"))
        for first in (SETTINGS_UNIT, AGENT):
            with self.subTest(first=first):
                BMC.systemctl("stop", IPMI_TARGET)
                self.boot_order(first)
                wait_until(lambda: BMC.is_active(IPMI_TARGET),
                           IPMI_TARGET + " started")

    def test_our_bus_policy_refuses_a_settings_change_to_non_root(self):
        """The project's bus policy for the settings service
        (korv-settings.conf, installed with the agent as an image installs
        it, the only policy here that names the service) refuses a
        non-root process's Properties.Set: the bus refuses it, before the
        service sees it. The service's own library refuses another user's
        Set too, with a message of its own, so a policy that let the call
        through shows in who refused it. Reading stays open to every
        user, and the agent acts on nothing."""
        with open(os.path.join(booted.REPO, "units", "settings.dbus.conf")) \
                as f:
            self.assertEqual(BMC.read_file(booted.SETTINGS_POLICY), f.read())
        naming = BMC.run(["grep", "-rlF", SETTINGS_NAME, "/etc/dbus-1",
                          "/usr/share/dbus-1"]).stdout.split()
        self.assertEqual(naming, [booted.SETTINGS_POLICY])
        self.open_ssh_after()
        before = len(BMC.unit_journal(AGENT))
        r = BMC.run(as_user(NOBODY, [
            "dbus-send", "--system", "--print-reply",
            "--dest=" + SETTINGS_NAME, SSH,
            "org.freedesktop.DBus.Properties.Set", "string:" + SERVICE_IFACE,
            "string:Functional", "variant:string:" + DISABLED]))
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(
            "Error org.freedesktop.DBus.Error.AccessDenied: Rejected send "
            "message"), r.stderr)
        self.assertIn('member="Set"', r.stderr)
        # Reading is allowed; the setting is as it was.
        self.assertEqual(BMC.get_property(SETTINGS_NAME, SSH,
                                          SERVICE_IFACE, "Functional",
                                          uid=NOBODY),
                         ENABLED)
        self.mark(AGENT)
        self.assertFalse([e for e in BMC.unit_journal(AGENT)[before:]
                          if e.get("MESSAGE", "").startswith("iptables")])
        self.assertFalse(self.blocked(22))


class WatchdogUnitTest(BootedTestCase):
    """The watchdog command runs in a unit of its own, in the foreground as
    the unit's main process, which systemd runs again when it ends."""

    def set_timeout(self, prop, value):
        BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, prop, "t",
                         value)

    def set_enabled(self, enabled):
        BMC.set_setting(WATCHDOG, WATCHDOG_IFACE, "Enabled", "b", enabled)

    def agent_said(self, message, pid=None):
        """The agent's entries (of its process pid) with MESSAGE message."""
        return [e for e in BMC.unit_journal(AGENT)
                if e.get("MESSAGE") == message and
                (pid is None or e.get("_PID") == str(pid))]

    def test_a_change_while_the_old_command_ignores_sigterm(self):
        refresh, reboot = self.watchdog_timeouts()
        old = self.one_command(refresh, reboot)
        calls = len(BMC.watchdog_calls())
        BMC.systemctl("stop", SHUTDOWN_TARGET)
        self.addCleanup(BMC.systemctl, "stop", SHUTDOWN_TARGET)
        # Undone last: the old timeout back once the command takes SIGTERM
        # again.
        self.addCleanup(self.one_command, refresh, reboot)
        self.addCleanup(self.set_timeout, "RebootTimeout", reboot)
        BMC.write_file(booted.WATCHDOG_IGNORE_TERM, "")
        self.addCleanup(BMC.run, ["rm", "-f", booted.WATCHDOG_IGNORE_TERM])
        changed = time.monotonic()
        self.set_timeout("RebootTimeout", reboot + 7)
        wait_until(lambda: BMC.watchdog_unit()["SubState"] == "stop-sigterm",
                   "the old command told to stop", interval=0.02)
        # The agent acts on an alarm while systemd waits for the old command
        # to end.
        sent = time.monotonic()
        BMC.emit_properties_changed(TEMP_PCI, CRITICAL_IFACE,
                                    [("CriticalAlarmHigh", "b", True)])
        wait_until(lambda: BMC.is_active(SHUTDOWN_TARGET),
                   SHUTDOWN_TARGET + " started", interval=0.02)
        # When systemd had it active, by the monotonic clock it shares.
        started = int(BMC.unit_property(
            SHUTDOWN_TARGET, "ActiveEnterTimestampMonotonic") or 0)
        self.assertLess(started / 1e6 - sent, 1.0)
        self.assertEqual([p for p, _ in BMC.watchdog_processes()], [old])
        # systemd kills it when its stop timeout has passed; the new command
        # then starts without anything sent to the agent.
        new = self.one_command(refresh, reboot + 7)
        self.assertLess(time.monotonic() - changed, 20)
        self.assertNotEqual(new, old)
        self.assertEqual(BMC.watchdog_calls()[calls:], [
            ["-t", str(refresh), "-T", str(reboot + 7), "/dev/watchdog1"]])

    def test_disabled_leaves_no_command(self):
        refresh, reboot = self.watchdog_timeouts()
        self.one_command(refresh, reboot)
        self.addCleanup(self.one_command, refresh, reboot)
        self.addCleanup(self.set_enabled, True)
        seen = len(BMC.unit_journal(AGENT))
        self.set_enabled(False)
        wait_until(lambda: not BMC.watchdog_processes() and
                   BMC.watchdog_unit()["LoadState"] == "not-found",
                   "no watchdog command, no unit")
        self.assertEqual([e.get("MESSAGE") for e in
                          BMC.unit_journal(AGENT)[seen:]
                          if e.get("MESSAGE") == WATCHDOG_STOPPED],
                         [WATCHDOG_STOPPED])
        self.stays(lambda: not BMC.watchdog_processes(),
                   "no watchdog command: {}".format(
                       BMC.watchdog_processes()))
        calls = len(BMC.watchdog_calls())
        self.set_enabled(True)
        self.one_command(refresh, reboot)
        self.assertEqual(BMC.watchdog_calls()[calls:], [
            ["-t", str(refresh), "-T", str(reboot), "/dev/watchdog1"]])

    def kill_watchdog(self):
        BMC.systemctl("kill", "--kill-whom=main", "--signal=KILL",
                      booted.WATCHDOG_UNIT)

    def test_a_killed_command_is_back_within_seconds(self):
        refresh, reboot = self.watchdog_timeouts()
        old = self.one_command(refresh, reboot)
        restarts = BMC.watchdog_unit()["NRestarts"]
        calls = len(BMC.watchdog_calls())
        seen = len(BMC.unit_journal(AGENT))
        killed = time.monotonic()
        self.kill_watchdog()
        new = self.one_command(refresh, reboot)
        self.assertLess(time.monotonic() - killed, 5)
        self.assertNotEqual(new, old)
        # systemd ran it again in the same unit; the agent started nothing.
        self.assertEqual(BMC.watchdog_unit()["NRestarts"], restarts + 1)
        self.assertEqual(BMC.watchdog_calls()[calls:], [
            ["-t", str(refresh), "-T", str(reboot), "/dev/watchdog1"]])
        self.mark(AGENT)
        self.assertFalse([e for e in BMC.unit_journal(AGENT)[seen:]
                          if e.get("MESSAGE", "").startswith("watchdog ")])

    def test_a_killed_command_is_not_said_running_until_it_runs(self):
        # systemd holds the command before it runs again (a drop-in of the
        # unit's, for this case only), while a restarted agent looks at it:
        # until it runs, the agent waits; once it runs, the agent says so.
        refresh, reboot = self.watchdog_timeouts()
        old = self.one_command(refresh, reboot)
        restarts = BMC.watchdog_unit()["NRestarts"]
        hold = "/run/korv-sim/hold-watchdog"
        dropin = "{}/{}.d/korv-hold.conf".format(PROBE_UNIT_DIR,
                                                 booted.WATCHDOG_UNIT)
        self.addCleanup(self.one_command, refresh, reboot)
        self.addCleanup(BMC.systemctl, "daemon-reload")
        self.addCleanup(BMC.run, ["rm", "-f", hold, dropin])
        BMC.write_file(hold, "")
        BMC.write_file(dropin, "[Service]\nExecStartPre=/bin/sh -c "
                       "'while [ -e {} ]; do sleep 0.1; done'\n".format(hold))
        BMC.systemctl("daemon-reload")
        self.kill_watchdog()
        wait_until(lambda: BMC.watchdog_unit()["SubState"] == "start-pre",
                   "the command held")
        self.start_units(unit_name(AGENT), job="restart")
        pid = BMC.main_pid(AGENT)
        # The agent looks until it finds the unit slow to come back (a few
        # looks, several seconds); it says nothing of the command running.
        wait_until(lambda: self.agent_said(WATCHDOG_STEP_FAILED, pid) or
                   self.agent_said(WATCHDOG_RUNNING, pid),
                   "the agent to look at the held command")
        self.assertEqual([e["MESSAGE"] for e in
                          self.agent_said(WATCHDOG_RUNNING, pid)], [],
                         "said running while held: {}".format(
                             BMC.watchdog_unit()))
        # So it found the unit slow to come back: an error.
        self.assertEqual({e.get("PRIORITY") for e in
                          self.agent_said(WATCHDOG_STEP_FAILED, pid)}, {"3"})
        BMC.run(["rm", "-f", hold])
        new = self.one_command(refresh, reboot)
        self.assertNotEqual(new, old)
        self.assertEqual(BMC.watchdog_unit()["NRestarts"], restarts + 1)
        said = wait_until(lambda: self.agent_said(WATCHDOG_RUNNING, pid),
                          "the agent to find the command running")
        self.assertEqual(len(said), 1)
        self.assertGreaterEqual(
            int(said[0]["__MONOTONIC_TIMESTAMP"]),
            BMC.watchdog_unit()["ExecMainStartTimestampMonotonic"])
        # It started no command of its own.
        self.assertEqual(self.agent_said("watchdog -t {} -T {} "
                                         "/dev/watchdog1".format(
                                             refresh, reboot), pid), [])

    def test_a_changed_timeout_replaces_the_command(self):
        self.set_timeout("RebootTimeout", 40)
        first = self.one_command(reboot=40)
        self.set_timeout("RefreshTimeout", 3)
        second = self.one_command(refresh=3, reboot=40)
        self.assertNotEqual(first, second)
        self.assertEqual(BMC.watchdog_calls()[-1],
                         ["-t", "3", "-T", "40", "/dev/watchdog1"])
        BMC.wait_message(AGENT, "watchdog -t 3 -T 40 /dev/watchdog1")
        self.set_timeout("RefreshTimeout", 1)
        self.one_command(refresh=1, reboot=40)

    def test_the_command_outlives_the_agent(self):
        self.set_timeout("RebootTimeout", 45)
        pid = self.one_command(reboot=45)
        faults = [
            ("SIGSEGV", lambda: self.kill_main(AGENT, "SEGV")),
            ("systemctl restart", lambda: BMC.systemctl(
                "restart", unit_name(AGENT))),
            ("bus loss", self.lose_bus),
        ]
        for what, fault in faults:
            with self.subTest(fault=what):
                old = BMC.main_pid(AGENT)
                fault()
                wait_until(lambda: BMC.main_pid(AGENT) not in (0, old) and
                           BMC.is_active(AGENT), "the agent to be back")
                self.mark_restarted(AGENT)
                self.assertEqual(BMC.watchdog_processes(),
                                 [(pid, BMC.watchdog_processes()[0][1])])
        # The monitor lost the bus too; it is back before the next case.
        self.mark_restarted(MONITOR)


class SenderCheckTest(BootedTestCase):
    """Signals that would act are ignored when their sender cannot be
    shown to be the right one."""

    def test_sender_gone_before_the_lookup_is_not_root(self):
        # (daemon, path, interface, what shows that it acted)
        cases = [
            (MONITOR, PVCCIO, CRITICAL_IFACE, lambda: BMC.fault_led() != 0),
            (AGENT, TEMP_PCI, CRITICAL_IFACE,
             lambda: BMC.is_active(SHUTDOWN_TARGET)),
        ]
        BMC.systemctl("stop", SHUTDOWN_TARGET)
        for daemon, path, iface, acted in cases:
            with self.subTest(daemon=daemon):
                pid = BMC.main_pid(daemon)
                before = len(BMC.unit_journal(daemon))
                BMC.run(["kill", "-STOP", str(pid)])
                try:
                    # busctl's connection is gone once it returns.
                    BMC.emit_properties_changed(
                        path, iface, [("CriticalAlarmHigh", "b", True)],
                        uid=NOBODY)
                finally:
                    BMC.run(["kill", "-CONT", str(pid)])
                self.mark(daemon)
                new = BMC.unit_journal(daemon)[before:]
                ignored = [e for e in new
                           if e.get("MESSAGE") == IGNORED_SENDER]
                self.assertEqual(len(ignored), 1, new)
                self.assertEqual(ignored[0].get("PRIORITY"), "3")
                self.assertEqual(ignored[0].get("UID"), "")
                self.assertIn("NameHasNoOwner", ignored[0].get("ERROR", ""))
                # The unit job or the LED script would be done by now.
                time.sleep(1)
                self.assertFalse(acted())

    def test_forged_settings_signal_while_the_settings_service_is_down(self):
        unit = SETTINGS_UNIT
        self.addCleanup(wait_until, lambda: BMC.is_active(unit),
                        "the settings service")
        self.addCleanup(BMC.systemctl, "start", unit)
        before = len(BMC.unit_journal(AGENT))
        BMC.systemctl("stop", unit)
        BMC.emit_properties_changed(SSH, SERVICE_IFACE, [
            ("Functional", "s", DISABLED)])
        self.mark(AGENT)
        new = BMC.unit_journal(AGENT)[before:]
        self.assertIn(("3", IGNORED_SETTINGS),
                      [(e.get("PRIORITY"), e.get("MESSAGE"))
                       for e in new[:2]])
        self.assertNotIn(DROP_SSH, BMC.firewall_rules())
        self.assertFalse([e for e in new
                          if e.get("MESSAGE", "").startswith("iptables")])

    def test_forger_whose_name_is_a_prefix_of_the_owners(self):
        before = len(BMC.unit_journal(AGENT))
        r = BMC.run(["python3", booted.FORGER, "--unit",
                     SETTINGS_UNIT, "--path", SSH,
                     "--interface", SERVICE_IFACE,
                     "--property", "Functional",
                     "--value", DISABLED])
        self.assertEqual(r.returncode, 0, r.stderr)
        names = json.loads(r.stdout)
        self.assertTrue(names["owner"].startswith(names["forger"]), names)
        self.assertNotEqual(names["owner"], names["forger"])
        self.mark(AGENT)
        new = BMC.unit_journal(AGENT)[before:]
        ignored = [e for e in new if e.get("MESSAGE") == IGNORED_SETTINGS
                   and e.get("SENDER") == names["forger"]]
        self.assertEqual(len(ignored), 1, new)
        self.assertEqual(ignored[0].get("PRIORITY"), "3")
        self.assertNotIn(DROP_SSH, BMC.firewall_rules())


class FaultTest(BootedTestCase):
    def test_killed_daemon_is_restarted_and_works_again(self):
        for daemon in (AGENT, MONITOR, GOVERNOR):
            for signum in (signal.SIGKILL, signal.SIGSEGV):
                with self.subTest(daemon=daemon, signal=signum.name):
                    pid = BMC.main_pid(daemon)
                    restarts = self.restarts(daemon)
                    self.kill_main(daemon, signum.name[3:])
                    new = self.wait_restarted(daemon, pid, restarts)
                    if daemon != GOVERNOR:
                        self.assertEqual(self.mark_restarted(daemon),
                                         str(new))

    def test_malformed_signal_restarts_nothing(self):
        pids = {d: BMC.main_pid(d) for d in (AGENT, MONITOR)}
        restarts = {d: self.restarts(d) for d in (AGENT, MONITOR)}
        for path, iface in ((SSH, SERVICE_IFACE), (PVCCIO, CRITICAL_IFACE)):
            BMC.emit(path, "org.freedesktop.DBus.Properties",
                     "PropertiesChanged", "sa{ss}as", iface, 1,
                     "Functional", "on", 0)
        for daemon in (AGENT, MONITOR):
            with self.subTest(daemon=daemon):
                self.assertEqual(self.mark(daemon), str(pids[daemon]))
                self.assertEqual(BMC.main_pid(daemon), pids[daemon])
                self.assertEqual(self.restarts(daemon), restarts[daemon])
                errors = [e for e in BMC.unit_journal(daemon)
                          if e.get("PRIORITY") == "3" and
                          e.get("_PID") == str(pids[daemon])]
                self.assertTrue(errors)

    def test_lost_bus_connection_ends_the_daemon_and_systemd_restarts_it(self):
        pids = {d: BMC.main_pid(d) for d in (AGENT, MONITOR)}
        restarts = {d: self.restarts(d) for d in (AGENT, MONITOR)}
        # The bus daemon dies; dbus.socket stays and starts it again on
        # the next connection.
        self.lose_bus()
        for daemon in (AGENT, MONITOR):
            with self.subTest(daemon=daemon):
                new = self.wait_restarted(daemon, pids[daemon],
                                          restarts[daemon])
                self.assertEqual(self.mark_restarted(daemon), str(new))
                # Its last words, found by its PID (see wait_message).
                last = "Bus processing failed, {} exits".format(daemon)
                said = [e for e in BMC.wait_message(daemon, last,
                                                    pid=pids[daemon])
                        if e.get("MESSAGE") == last]
                self.assertEqual([e.get("PRIORITY") for e in said], ["3"])
        # The agent is back at work: a settings change still reaches it.
        wait_until(lambda: BMC.is_active(SETTINGS_UNIT),
                   "the settings service")
        self.set_ssh(DISABLED)
        wait_until(lambda: DROP_SSH in BMC.firewall_rules(), "the DROP rule")
        self.set_ssh(ENABLED)
        wait_until(lambda: DROP_SSH not in BMC.firewall_rules(),
                   "the rule to go")


if __name__ == "__main__":
    boardtest.main()
