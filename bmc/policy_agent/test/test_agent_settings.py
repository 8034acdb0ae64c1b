# SPDX-License-Identifier: Apache-2.0
"""policy_agent acting on settings, on a virtual BMC with stand-in settings
and systemd services: the SSH/HTTPS firewall gate in the board's own
network namespace, the watchdog command, the IPMI support target, each at
start-up and on changes, across restarts of the settings service and of
the agent in either order, and settings signals forged by another
connection."""

import os
import subprocess

import boardtest

boardtest.enter()

import standins  # noqa: E402
from agent_board import (  # noqa: E402
    ALREADY_RUNNING, STOPPED, AgentBoardTest, firewall_rules,
    is_watchdog_entry, serves, watchdog_command, watchdog_processes,
    watchdog_unit)
from bmclib import wait_until  # noqa: E402
from bmcnames import (  # noqa: E402
    DISABLED, ENABLED, HTTPS, IGNORED_SETTINGS, IPMI, IPMI_IFACE, IPMI_TARGET,
    NOBODY, SERVICE, SERVICE_IFACE, SETTINGS_NAME, SSH, STATE, WATCHDOG,
    WATCHDOG_IFACE, settings_properties)

DROP_22 = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"
DROP_443 = "-A INPUT -p tcp -m tcp --dport 443 -j DROP"
CLOSE_22 = "iptables -A INPUT -p tcp --dport 22 -j DROP"
OPEN_22 = "iptables -D INPUT -p tcp --dport 22 -j DROP"
OPEN_443 = "iptables -D INPUT -p tcp --dport 443 -j DROP"
CLOSE_443 = "iptables -A INPUT -p tcp --dport 443 -j DROP"
ALREADY_CLOSED = "Port already closed"
ALREADY_OPEN = "Port already open"
CANARY = "/run/owned"

# (what, rules before, signals [(path, type, value, entries after the
# path's)], rules after)
FIREWALL_CASES = [
    ("disabled on ssh closes port 22", [],
     [(SSH, "s", DISABLED, [CLOSE_22])], [DROP_22]),
    ("enabled on https opens port 443", [DROP_443],
     [(HTTPS, "s", ENABLED, [OPEN_443])], []),
    ("disabled twice then enabled once leaves no rule", [],
     [(SSH, "s", DISABLED, [CLOSE_22]), (SSH, "s", DISABLED, [ALREADY_CLOSED]),
      (SSH, "s", ENABLED, [OPEN_22])], []),
    ("enabled deletes every copy of the rule", [DROP_22, DROP_443, DROP_22],
     [(SSH, "s", ENABLED, [OPEN_22, OPEN_22])], [DROP_443]),
    ("enabled with no rule runs nothing", [],
     [(HTTPS, "s", ENABLED, [ALREADY_OPEN])], []),
    ("disabled with the rule in place adds none", [DROP_443],
     [(HTTPS, "s", DISABLED, [ALREADY_CLOSED])], [DROP_443]),
    ("another object below the namespace", [],
     [(SERVICE + "telnet", "s", DISABLED, [])], []),
    ("another value", [], [(SSH, "s", STATE + "unknown", [])], []),
    ("a value that is not text", [],
     [(SSH, "b", True, []), (HTTPS, "i", 1, [])], []),
    ("a value full of shell metacharacters", [],
     [(SSH, "s", DISABLED + "; touch " + CANARY, []),
      (SSH, "s", "$(touch {})".format(CANARY), []),
      (HTTPS, "s", "`touch {}`".format(CANARY), []),
      (HTTPS, "s", DISABLED + "\ntouch " + CANARY, [])], []),
]

# An iptables in the agent's place that changes nothing: a check (-C) ends
# with the status in the file "check" of its folder, anything else with
# the status in "change".
FAILING_IPTABLES = """#!/bin/sh
case "$1" in -C) kind=check ;; *) kind=change ;; esac
exit "$(cat {folder}/$kind)"
"""
CHECK_22 = "iptables -C INPUT -p tcp --dport 22 -j DROP 2>/dev/null"
CHANGE_FAILED = "Changing the firewall failed"
# As many deletions as the agent makes before it gives up on a port.
MAX_RULE_COPIES = 16

# (what, check's status, change's status, SSH's Functional, entries after
# the path's [(PRIORITY, MESSAGE, COMMAND, STATUS, PORT)])
FAILING_FIREWALL_CASES = [
    ("a rule that cannot be added", 1, 4, DISABLED,
     [("6", CLOSE_22, None, None, None),
      ("3", CHANGE_FAILED, CLOSE_22, "4", None)]),
    ("a rule that cannot be deleted", 0, 4, ENABLED,
     [("6", OPEN_22, None, None, None),
      ("3", CHANGE_FAILED, OPEN_22, "4", None)]),
    ("a check that cannot tell, closing", 4, 0, DISABLED,
     [("3", "Could not check the firewall, left as it is", CHECK_22, "4",
       None)]),
    ("a check that cannot tell, opening", 127, 0, ENABLED,
     [("3", "Could not check the firewall, left as it is", CHECK_22, "127",
       None)]),
    ("drop rules that keep coming back", 0, 0, ENABLED,
     [("6", OPEN_22, None, None, None)] * MAX_RULE_COPIES +
     [("3", "Drop rules keep coming back, port left closed", None, None,
       "22")]),
]

# The settings' timeouts are 1 and 15; the agent starts the command for
# them at start-up when Enabled reads true. A step's outcome is the (-t,
# -T) of a command started, "kept" when the running command is that one
# already, "stopped" when the running command is stopped, or None.
# (what, Enabled setting, its Get fails, run at start-up, steps [(changed,
# outcome)])
WATCHDOG_CASES = [
    ("the settings' timeouts at start-up, Enabled again keeps them", True,
     False, (1, 15), [([("Enabled", "b", True)], "kept")]),
    ("RefreshTimeout 30 with RebootTimeout 60", True, False, (1, 15),
     [([("RebootTimeout", "t", 60)], (1, 60)),
      ([("RefreshTimeout", "t", 30)], (30, 60))]),
    ("a timeout announced again keeps the command", True, False, (1, 15),
     [([("RebootTimeout", "t", 15)], "kept"),
      ([("RefreshTimeout", "t", 1)], "kept")]),
    ("RebootTimeout 0 stops it until a non-zero value", True, False,
     (1, 15),
     [([("RebootTimeout", "t", 0)], "stopped"),
      ([("RefreshTimeout", "t", 5)], None),
      ([("Enabled", "b", True)], None),
      ([("RebootTimeout", "t", 20)], (5, 20))]),
    ("disabled stores and runs nothing", False, False, None,
     [([("RefreshTimeout", "t", 40)], None),
      ([("Enabled", "b", True)], (40, 15))]),
    ("disabled stops the command", True, False, (1, 15),
     [([("Enabled", "b", False)], "stopped"),
      ([("Enabled", "b", True)], (1, 15))]),
    ("a timeout behind another property serves the service's values",
     True, False, (1, 15),
     [([("Enabled", "b", True), ("RefreshTimeout", "t", 10)], (10, 15))]),
    ("a 32-bit value stores 0", True, False, (1, 15),
     [([("RefreshTimeout", "u", 30)], "stopped"),
      ([("Enabled", "b", True)], None),
      ([("RefreshTimeout", "t", 30)], (30, 15))]),
    ("a failed Enabled query counts as enabled", False, True, (1, 15),
     [([("RefreshTimeout", "t", 9)], (9, 15))]),
    ("an empty dictionary serves the stored timeouts", True, False, (1, 15),
     [([("RefreshTimeout", "t", 7)], (7, 15)), ([], "kept")]),
]

# (what, settings present, Functional (type, value), its Get fails,
# method called at start-up)
STARTUP_CASES = [
    ("setting true", True, ("b", True), False, "StartUnit"),
    ("setting false", True, ("b", False), False, "StopUnit"),
    ("setting not a boolean", True, ("s", "true"), False, "StopUnit"),
    ("settings service absent", False, None, False, "StartUnit"),
    ("setting unreadable", True, ("b", False), True, "StartUnit"),
]

# (what, signals [changed], methods called)
IPMI_SIGNAL_CASES = [
    ("true twice starts twice",
     [[("Functional", "b", True)], [("Functional", "b", True)]],
     ["StartUnit", "StartUnit"]),
    ("false stops", [[("Functional", "b", False)]], ["StopUnit"]),
    ("a property sorting before Functional does nothing",
     [[("Available", "b", False), ("Functional", "b", True)]], []),
    ("a string value stops", [[("Functional", "s", "true")]],
     ["StopUnit"]),
]

# (what, path, interface, changed, sending user) sent by a connection that
# is not the settings service; root or not, each gets the "ignored" entry,
# also when it would not have acted.
FORGED_CASES = [
    ("firewall", SSH, SERVICE_IFACE, [("Functional", "s", DISABLED)], None),
    ("watchdog", WATCHDOG, WATCHDOG_IFACE, [("RefreshTimeout", "t", 30)],
     None),
    ("IPMI support", IPMI, IPMI_IFACE, [("Functional", "b", False)], None),
    ("firewall from an ordinary user", HTTPS, SERVICE_IFACE,
     [("Functional", "s", DISABLED)], NOBODY),
    ("another property of a service", SSH, SERVICE_IFACE,
     [("Unrelated", "s", DISABLED)], None),
    ("an unknown state", HTTPS, SERVICE_IFACE,
     [("Functional", "s", STATE + "unknown")], None),
    ("another object below the services", SERVICE + "telnet",
     SERVICE_IFACE, [("Functional", "s", DISABLED)], None),
    ("an empty dictionary on the IPMI setting", IPMI, IPMI_IFACE, [], None),
    ("an IPMI property sorting first", IPMI, IPMI_IFACE,
     [("Available", "b", False)], NOBODY),
    ("an empty dictionary on the watchdog", WATCHDOG, WATCHDOG_IFACE, [],
     None),
]


def watchdog_argv(refresh, reboot):
    """The watchdog stand-in's recorded arguments for a command."""
    return ["-t", str(refresh), "-T", str(reboot), "/dev/watchdog1"]


class SettingsActionsTest(AgentBoardTest):
    def start_settings(self, **values):
        return standins.Settings(self.board, settings_properties(**values))

    def test_firewall_gate(self):
        settings = self.start_settings()
        self.start_agent()
        for what, before, signals, after in FIREWALL_CASES:
            with self.subTest(what):
                subprocess.run(["iptables", "-F", "INPUT"], check=True)
                for rule in before:
                    subprocess.run(["iptables"] + rule.split(), check=True)
                expected = []
                for path, sig, value, messages in signals:
                    settings.emit(path, SERVICE_IFACE,
                                  [("Functional", sig, value)])
                    expected.append(("6", path))
                    expected += [("6", m) for m in messages]
                self.assertEqual(self.summary(self.settle()), expected)
                self.assertEqual(firewall_rules(), after)
                self.assertFalse(os.path.exists(CANARY))

    def test_firewall_commands_that_fail(self):
        # Each failure is an error entry naming the command and its status,
        # and the agent goes on.
        settings = self.start_settings()
        self.start_agent()
        folder = os.path.join(self.board.tmp, "iptables")
        os.makedirs(folder)
        self.board.overlay("/usr/sbin", {"iptables": (
            FAILING_IPTABLES.format(folder=folder), 0o755)})
        for what, check, change, state, expected in FAILING_FIREWALL_CASES:
            with self.subTest(what):
                for kind, status in (("check", check), ("change", change)):
                    with open(os.path.join(folder, kind), "w") as f:
                        f.write("{}\n".format(status))
                settings.emit(SSH, SERVICE_IFACE, [("Functional", "s", state)])
                self.assertEqual(
                    self.summary(self.settle(), "COMMAND", "STATUS", "PORT"),
                    [("6", SSH, None, None, None)] + expected)
                self.assertIsNone(self.agent.poll())

    def test_watchdog_command(self):
        for what, enabled, fails, startup, steps in WATCHDOG_CASES:
            with self.subTest(what):
                with self.start_settings(watchdog_enabled=enabled) as s:
                    if fails:
                        s.fail_get(WATCHDOG, WATCHDOG_IFACE, "Enabled")
                    self.check_watchdog_steps(s, fails, startup, steps)

    def fresh_systemd(self):
        """A systemd stand-in with no watchdog unit from an earlier case."""
        self.systemd.stop()
        self.systemd = standins.SystemdManager(self.board)

    def check_watchdog_steps(self, settings, fails, startup, steps):
        self.fresh_systemd()
        standins.clear_watchdog_calls()
        self.start_agent()
        self.kept = 0
        error = [("3", "Error in GetAll")] if fails else []
        # Both services are enabled in the settings: the ports stay open.
        # The unit is brought to the settings from the loop, so its entries
        # may come before the first mark or after it.
        self.assertEqual(
            self.summary([e for e in self.startup_entries()
                          if not is_watchdog_entry(e)]),
            [("6", ALREADY_OPEN)] * 2 + error)
        self.serving = None
        self.runs = []
        outcomes = [("startup", startup)] + [(changed, run)
                                             for changed, run in steps]
        for changed, outcome in outcomes:
            with self.subTest(step=changed):
                # Start-up's entries are all the agent's so far.
                before = 0 if changed == "startup" else len(
                    self.entries_of(self.agent))
                if changed != "startup":
                    settings.emit(WATCHDOG, WATCHDOG_IFACE, changed)
                    # The agent reads "Enabled" when it handles the signal,
                    # which must come before the next change of it.
                    self.settle()
                expected = self.await_outcome(outcome)
                entries = [e for e in self.entries_of(self.agent)[before:]
                           if is_watchdog_entry(e)]
                self.assertEqual(self.summary(entries), expected)
                self.assertEqual(standins.watchdog_calls(), self.runs)
                self.assertEqual(len(watchdog_processes()),
                                 0 if self.serving is None else 1)

    def await_outcome(self, outcome):
        """Waits until the watchdog unit shows outcome; returns the
        converger's entries it is to have written."""
        if outcome == "kept":
            wait_until(lambda: self.count(ALREADY_RUNNING) > self.kept,
                       "the agent to find the command running")
            self.kept += 1
            self.assertTrue(serves(watchdog_unit(self.board), self.serving))
            return [("6", ALREADY_RUNNING)]
        if outcome == "stopped":
            self.serving = None
            wait_until(lambda: watchdog_unit(self.board) is None and
                       not watchdog_processes(), "the command to stop")
            self.settle()
            return [("6", STOPPED)]
        if outcome is None:
            # Nothing is to change: the agent has looked once the stand-in
            # systemd has answered its list call.
            self.settle()
            wait_until(lambda: watchdog_unit(self.board) is None or
                       serves(watchdog_unit(self.board), self.serving),
                       "the unit as it was")
            return []
        self.serving = watchdog_command(*outcome)
        self.runs.append(watchdog_argv(*outcome))
        wait_until(lambda: serves(watchdog_unit(self.board), self.serving) and
                   self.count(self.serving) > 0,
                   "the command {} to serve".format(self.serving))
        self.settle()
        return [("6", self.serving)]

    def count(self, message):
        return sum(1 for e in self.entries_of(self.agent)
                   if e.get("MESSAGE") == message)

    def test_ipmi_switch_at_startup(self):
        for what, present, value, fails, method in STARTUP_CASES:
            with self.subTest(what):
                # The last case's agent would hear the new settings
                # service announce its values.
                self.stop_agent()
                settings = None
                if present:
                    sig, v = value
                    props = [p for p in settings_properties(
                        watchdog_enabled=False) if p[0] != IPMI]
                    props.append((IPMI, IPMI_IFACE, "Functional", sig, v))
                    settings = standins.Settings(self.board, props)
                    if fails:
                        settings.fail_get(IPMI, IPMI_IFACE, "Functional")
                try:
                    self.check_startup(method, present and not fails, fails)
                finally:
                    if settings:
                        settings.stop()

    def check_startup(self, method, readable, fails):
        calls_before = len(self.systemd.calls())
        self.start_agent()
        self.assertEqual([c for c in self.systemd.calls()[calls_before:]
                          if c[1] == IPMI_TARGET],
                         [(method, IPMI_TARGET, "replace")])
        errors = [e for e in self.startup_entries()
                  if e.get("PRIORITY") == "3"]
        if readable:
            self.assertEqual(errors, [])
            return
        # The IPMI setting's read; without the service also those of the
        # two services and the watchdog.
        self.assertEqual(self.summary(errors),
                         [("3", "Error in GetAll")] * (1 if fails else 4))
        for entry in errors:
            error = entry.get("ERROR", "")
            self.assertTrue(error.startswith("sd_bus_call: "), error)
            self.assertIn("xyz.openbmc_project.Common.Error.InternalFailure"
                          if fails else
                          "org.freedesktop.DBus.Error.ServiceUnknown", error)

    def test_ipmi_switch_on_signals(self):
        settings = self.start_settings()
        self.start_agent()
        for what, signals, methods in IPMI_SIGNAL_CASES:
            with self.subTest(what):
                calls_before = len(self.systemd.calls())
                for changed in signals:
                    settings.emit(IPMI, IPMI_IFACE, changed)
                self.assertEqual(self.summary(self.settle()),
                                 [("6", IPMI)] * len(signals))
                self.assertEqual(self.systemd.calls()[calls_before:],
                                 [(m, IPMI_TARGET, "replace")
                                  for m in methods])

    def test_forged_settings_signals_change_nothing(self):
        # The watchdog starts disabled, so nothing runs at start-up.
        settings = self.start_settings(watchdog_enabled=False)
        standins.clear_watchdog_calls()
        self.start_agent()
        owner = self.board.busctl(
            "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetNameOwner", "s",
            SETTINGS_NAME).split()[1].strip('"')
        calls_before = self.systemd.calls()
        for what, path, iface, changed, uid in FORGED_CASES:
            with self.subTest(what):
                self.board.emit_properties_changed(path, iface, changed,
                                                   uid=uid)
                entries = self.settle()
                self.assertEqual(self.summary(entries),
                                 [("6", path), ("3", IGNORED_SETTINGS)])
                sender = entries[1].get("SENDER", "")
                self.assertTrue(sender.startswith(":"), sender)
                self.assertNotEqual(sender, owner)
                self.assertEqual(firewall_rules(), [])
                self.assertEqual(standins.watchdog_calls(), [])
                self.assertEqual(self.systemd.calls(), calls_before)
        # The forged refresh timeout of 30 was not stored: the settings
        # service's own change runs the start values.
        settings.emit(WATCHDOG, WATCHDOG_IFACE, [("Enabled", "b", True)])
        self.assertEqual(self.summary(self.settle()), [("6", WATCHDOG)])
        wait_until(lambda: serves(watchdog_unit(self.board),
                                  watchdog_command(1, 15)),
                   "the command with the start values")
        self.assertEqual(standins.watchdog_calls(), [watchdog_argv(1, 15)])


if __name__ == "__main__":
    boardtest.main()
