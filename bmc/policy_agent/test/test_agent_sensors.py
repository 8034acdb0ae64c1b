# SPDX-License-Identifier: Apache-2.0
"""policy_agent acting on sensor changes, on a virtual BMC with stand-in
settings, power-control, logging and systemd services: the power-cap
alarm (a journal entry and a Commit through the real busctl), the PCI
temperature shutdown, and unit calls that fail.

The total power arrives as OpenBMC's sensors publish it, a double in
watts, and as the older signed 64-bit microwatts; both must act alike."""

import time

import boardtest

boardtest.enter()

import standins  # noqa: E402
from agent_board import (  # noqa: E402
    STEP_FAILED, AgentBoardTest, is_watchdog_entry)
from bmcnames import (  # noqa: E402
    CRITICAL_IFACE, IGNORED_SENDER, IPMI, IPMI_IFACE, IPMI_TARGET, NOBODY,
    POWER_CAP, POWER_CAP_ALARM, POWER_CAP_COMMIT, POWER_CAP_IFACE,
    SENSOR_VALUE_IFACE, SHUTDOWN_TARGET, TEMP_PCI, TOTAL_POWER,
    settings_properties)

COMMIT = (123, POWER_CAP_COMMIT)
SHUTDOWN = ("StartUnit", SHUTDOWN_TARGET, "replace")
OUT_OF_RANGE = "Ignored a total power reading out of range"
# OpenBMC's PowerCap when nobody has set one: the largest 32-bit value.
UNSET_CAP = 4294967295

# (what, power state, PowerCap (type, value), steps); a step is
# ("read", microwatts, total in W when an alarm is due),
# ("cap enabled", bool) or ("no reading", double watts), a double that
# is not a number of watts the agent can compare.
POWER_CASES = [
    ("250 W then 260 W", 1, ("u", 200),
     [("read", 250000000, 250), ("read", 260000000, None)]),
    ("exactly the cap", 1, ("u", 200), [("read", 200000000, 200)]),
    ("a fraction above, a fraction below, above again", 1, ("u", 200),
     [("read", 200999999, 200), ("read", 199999999, None),
      ("read", 200999999, 200)]),
    ("below then above again", 1, ("u", 200),
     [("read", 250000000, 250), ("read", 150000000, None),
      ("read", 250000000, 250)]),
    ("cap disabled then re-enabled", 1, ("u", 200),
     [("read", 250000000, 250), ("cap enabled", False),
      ("read", 250000000, None), ("cap enabled", True),
      ("read", 250000000, 250)]),
    ("a negative reading clears", 1, ("u", 200),
     [("read", 250000000, 250), ("read", -1500000, None),
      ("read", 250000000, 250)]),
    ("the power state does not gate", 0, ("u", 200),
     [("read", 250000000, 250)]),
    ("a cap published as 64-bit reads as 0", 1, ("t", 200),
     [("read", -1000000, None), ("read", 0, 0)]),
    ("an unset cap is never reached", 1, ("u", UNSET_CAP),
     [("read", 250000000, None), ("read", 2147483647000000, None)]),
    ("a cap above the signed range is never reached", 1, ("u", 2147483648),
     [("read", 2147483647000000, None)]),
    ("a cap at the top of the signed range is reached", 1,
     ("u", 2147483647), [("read", 2147483647000000, 2147483647)]),
    ("readings that are no number of watts change nothing", 1, ("u", 200),
     [("read", 250000000, 250), ("no reading", float("nan")),
      ("no reading", float("inf")), ("no reading", float("-inf")),
      ("no reading", 2147483648.0), ("no reading", -1e300),
      ("read", 260000000, None), ("read", 100000000, None),
      ("no reading", float("nan")), ("read", 250000000, 250)]),
]

# How a reading travels: (what, D-Bus type, value from microwatts).
ENCODINGS = [
    ("double watts, as OpenBMC publishes it", "d", lambda uw: uw / 1e6),
    ("signed 64-bit microwatts", "x", lambda uw: uw),
]

# (what, the outage, entries it causes, error name in them)
OUTAGE_CASES = [
    ("power control absent", "power",
     ["Error in ActiveState Get", "Error while get_power_state"],
     "org.freedesktop.DBus.Error.ServiceUnknown"),
    ("settings absent", "settings", ["Error in GetAll"],
     "org.freedesktop.DBus.Error.ServiceUnknown"),
    ("PowerCapEnable unreadable", "enable unreadable", ["Error in GetAll"],
     "xyz.openbmc_project.Common.Error.InternalFailure"),
]

# (what, signals [changed], shutdown requests)
PCI_CASES = [
    ("CriticalAlarmHigh true", [[("CriticalAlarmHigh", "b", True)]], 1),
    ("CriticalAlarmHigh true with CriticalAlarmLow",
     [[("CriticalAlarmHigh", "b", True), ("CriticalAlarmLow", "b", False)]],
     1),
    ("CriticalAlarmHigh false", [[("CriticalAlarmHigh", "b", False)]], 0),
    ("a value that is not a boolean", [[("CriticalAlarmHigh", "s", "true")]],
     0),
    ("a property sorting first",
     [[("Asserted", "b", True), ("CriticalAlarmHigh", "b", True)]], 0),
    ("reported twice", [[("CriticalAlarmHigh", "b", True)]] * 2, 2),
]


# Sensor signals an ordinary user forges, in order, each with the entries
# it leads to: (what, sender's uid or None for root, signal, entries,
# shutdown requests, power-cap commits). A signal that would act gets the
# "ignored" entry from such a user and changes nothing; one that would not
# act reads as from root. Cap 200 W, enabled, power state 1.
ALARM_HIGH = ("pci", [("CriticalAlarmHigh", "b", True)])
FORGED_SENSOR_STEPS = [
    ("the PCI alarm from nobody", NOBODY, ALARM_HIGH,
     [("6", TEMP_PCI), ("3", IGNORED_SENDER)], 0, 0),
    ("the PCI alarm cleared by nobody does not act", NOBODY,
     ("pci", [("CriticalAlarmHigh", "b", False)]), [("6", TEMP_PCI)], 0, 0),
    ("the PCI alarm from root", None, ALARM_HIGH, [("6", TEMP_PCI)], 1, 0),
    ("250 W from nobody", NOBODY, ("power", 250000000),
     [("7", "Total Power Signal"), ("3", IGNORED_SENDER)], 0, 0),
    ("250 W from root raises the alarm", None, ("power", 250000000),
     [("7", "Total Power Signal"), ("6", "ALARM")], 0, 1),
    ("100 W from nobody does not clear it", NOBODY, ("power", 100000000),
     [("7", "Total Power Signal"), ("3", IGNORED_SENDER)], 0, 0),
    ("260 W from nobody does not act", NOBODY, ("power", 260000000),
     [("7", "Total Power Signal")], 0, 0),
    ("260 W from root finds the alarm still raised", None,
     ("power", 260000000), [("7", "Total Power Signal")], 0, 0),
]


def reading(source, microwatts, encoding=ENCODINGS[0]):
    """A new total-power value from the sensor service (a SignalSource),
    by default a double in watts, as OpenBMC's sensors send it."""
    _, kind, convert = encoding
    source.emit(TOTAL_POWER, SENSOR_VALUE_IFACE,
                [("Value", kind, convert(microwatts))])


def debug_entry(enabled, cap, state):
    return ("7", "Total Power Signal",
            "{}PCAP={}PSTATE={}".format(int(enabled), cap, state), None)


def alarm_entry(total, cap):
    return ("6", POWER_CAP_ALARM, None, "{} PCAP={}".format(total, cap))


class SensorActionsTest(AgentBoardTest):
    def setUp(self):
        super().setUp()
        self.logging = standins.LoggingService(self.board)
        # The agent asks which user sent a sensor signal that would act, so
        # those come from a connection that stays, as the sensor service's
        # does.
        self.sensors = standins.SignalSource(self.board)
        self.nobody = None

    def source(self, uid):
        if uid is None:
            return self.sensors
        if self.nobody is None:
            self.nobody = standins.SignalSource(self.board, uid)
        return self.nobody

    def power_summary(self, entries):
        return self.summary(entries, "CAP", "TOTALPWR")

    def test_power_cap_alarm(self):
        for encoding in ENCODINGS:
            for what, state, (cap_type, cap), steps in POWER_CASES:
                with self.subTest(encoding[0] + ": " + what):
                    props = [p for p in settings_properties()
                             if p[2] != "PowerCap"]
                    props.append((POWER_CAP, POWER_CAP_IFACE, "PowerCap",
                                  cap_type, cap))
                    with standins.Settings(self.board, props) as settings, \
                            standins.PowerControl(self.board, state=state):
                        # What the agent reads: a 64-bit cap reads as 0.
                        self.check_power_steps(
                            settings, state, cap if cap_type == "u" else 0,
                            steps, encoding)

    def check_power_steps(self, settings, state, cap, steps, encoding):
        commits_before = len(self.logging.commits())
        self.start_agent()
        enabled, expected, alarms, entries = True, [], 0, []
        for step in steps:
            if step[0] == "cap enabled":
                # The agent reads the setting when it handles a reading:
                # earlier readings must be handled before it changes.
                entries += self.settle()
                enabled = step[1]
                settings.set(POWER_CAP, POWER_CAP_IFACE, "PowerCapEnable",
                             "b", enabled)
                continue
            if step[0] == "no reading":
                self.sensors.emit(TOTAL_POWER, SENSOR_VALUE_IFACE,
                                  [("Value", "d", step[1])])
                expected.append(("3", OUT_OF_RANGE, None, None))
                continue
            _, microwatts, alarm_total = step
            reading(self.sensors, microwatts, encoding)
            expected.append(debug_entry(enabled, cap, state))
            if alarm_total is not None:
                expected.append(alarm_entry(alarm_total, cap))
                alarms += 1
        entries += self.settle()
        self.assertEqual(self.power_summary(entries), expected)
        self.assertEqual(self.logging.commits()[commits_before:],
                         [COMMIT] * alarms)

    def test_power_cap_without_its_inputs(self):
        for what, outage, errors, error_name in OUTAGE_CASES:
            with self.subTest(what):
                live = {"settings": standins.Settings(self.board,
                                                      settings_properties()),
                        "power": standins.PowerControl(self.board)}
                try:
                    self.check_outage(live, outage, errors, error_name)
                finally:
                    for service in live.values():
                        service.stop()

    def check_outage(self, live, outage, errors, error_name):
        """An alarm, then a reading below the cap during the outage, then
        one above the cap once every service is back."""
        commits_before = len(self.logging.commits())
        self.start_agent()
        reading(self.sensors, 250000000)
        self.assertEqual(self.power_summary(self.settle()),
                         [debug_entry(True, 200, 1), alarm_entry(250, 200)])
        live[outage if outage == "power" else "settings"].stop()
        if outage == "enable unreadable":
            live["settings"] = standins.Settings(self.board,
                                                 settings_properties())
            live["settings"].fail_get(POWER_CAP, POWER_CAP_IFACE,
                                      "PowerCapEnable")
            # What the settings service announces when it starts.
            self.settle()
        reading(self.sensors, 100000000)
        entries = self.settle()
        self.assertEqual(self.summary(entries), [("3", m) for m in errors])
        self.assertTrue(entries[0].get("ERROR", "").startswith(
            "sd_bus_call: " + error_name), entries[0])
        # The reading below the cap was not compared, so the latch still
        # holds the first alarm.
        if outage == "power":
            live["power"] = standins.PowerControl(self.board)
        else:
            live["settings"].stop()
            live["settings"] = standins.Settings(self.board,
                                                 settings_properties())
            self.settle()
        reading(self.sensors, 250000000)
        self.assertEqual(self.power_summary(self.settle()),
                         [debug_entry(True, 200, 1)])
        self.assertEqual(self.logging.commits()[commits_before:], [COMMIT])

    def test_pci_temperature_shutdown(self):
        self.start_agent()
        for what, signals, shutdowns in PCI_CASES:
            with self.subTest(what):
                calls_before = len(self.systemd.calls())
                for changed in signals:
                    self.sensors.emit(TEMP_PCI, CRITICAL_IFACE, changed)
                self.assertEqual(self.summary(self.settle()),
                                 [("6", TEMP_PCI)] * len(signals))
                self.assertEqual(self.systemd.calls()[calls_before:],
                                 [SHUTDOWN] * shutdowns)

    def test_sensor_signals_act_only_for_root(self):
        standins.Settings(self.board, settings_properties())
        standins.PowerControl(self.board)
        self.start_agent()
        for what, uid, (kind, arg), expected, shutdowns, commits in \
                FORGED_SENSOR_STEPS:
            with self.subTest(what):
                calls_before = len(self.systemd.calls())
                commits_before = len(self.logging.commits())
                if kind == "pci":
                    self.source(uid).emit(TEMP_PCI, CRITICAL_IFACE, arg)
                else:
                    reading(self.source(uid), arg)
                entries = self.settle()
                self.assertEqual(
                    [(p, POWER_CAP_ALARM if m == "ALARM" else m)
                     for p, m in expected], self.summary(entries))
                for e in entries:
                    if e.get("MESSAGE") == IGNORED_SENDER:
                        self.assertTrue(e.get("SENDER", "").startswith(":"),
                                        e)
                        self.assertEqual(e.get("UID"), str(NOBODY))
                        self.assertNotIn("ERROR", e)
                # The logging service's journal flushes aside.
                self.assertEqual([c for c in self.systemd.calls()[
                    calls_before:] if c[0] != "KillUnit"],
                                 [SHUTDOWN] * shutdowns)
                self.assertEqual(self.logging.commits()[commits_before:],
                                 [COMMIT] * commits)

    def test_failing_unit_calls_are_logged_and_the_agent_goes_on(self):
        self.systemd.stop()
        self.systemd = standins.SystemdManager(self.board, fail=True)
        settings = standins.Settings(
            self.board, settings_properties(watchdog_enabled=False))
        self.start_agent()
        # Both services are enabled in the settings: nothing to change.
        entries = [e for e in self.startup_entries()
                   if not e.get("MESSAGE", "").startswith("Port already") and
                   not is_watchdog_entry(e)]
        self.sensors.emit(TEMP_PCI, CRITICAL_IFACE,
                          [("CriticalAlarmHigh", "b", True)])
        settings.emit(IPMI, IPMI_IFACE, [("Functional", "b", False)])
        entries += self.settle()
        self.assertEqual(self.summary(entries), [
            ("3", "Applying the IPMI support setting at start-up failed"),
            ("3", "Subscribing to systemd's unit signals failed"),
            ("6", TEMP_PCI), ("3", "onPciTemperatureCritical"),
            ("6", IPMI), ("3", "onIpmiSupportChanged")])
        for error in [e for e in entries if e.get("PRIORITY") == "3"]:
            self.assertTrue(error.get("ERROR", "").startswith(
                "sd_bus_call noreply: org.freedesktop.systemd1.NoSuchUnit"),
                error)
        # The watchdog unit's look is refused too, and retried from the
        # agent's timer (after 1, 2, 4 s, ...): said once, not each time.
        time.sleep(4)
        failed = [e for e in self.entries_of(self.agent)
                  if e.get("MESSAGE") == STEP_FAILED]
        self.assertEqual(len(failed), 1, failed)
        self.assertEqual(failed[0]["PRIORITY"], "3")
        self.assertTrue(failed[0].get("ERROR", "").startswith(
            "ListUnitsByPatterns: org.freedesktop.systemd1.NoSuchUnit"),
            failed[0])
        self.assertEqual(self.systemd.calls(), [
            ("StartUnit", IPMI_TARGET, "replace"), SHUTDOWN,
            ("StopUnit", IPMI_TARGET, "replace")])
        self.assertIsNone(self.agent.poll())


if __name__ == "__main__":
    boardtest.main()
