# SPDX-License-Identifier: Apache-2.0
"""policy_agent across restarts, on a virtual BMC with stand-in settings and
systemd services: the settings service announces its non-default values
each time it starts, and the agent reads the settings each time it starts,
so the same state may arrive any number of times and in either order. The
firewall must hold exactly one DROP rule for a port while its setting says
disabled and none while it says enabled, and the watchdog command must
serve the current timeouts, restarted only when they change."""

import os
import subprocess

import boardtest

boardtest.enter()

import standins  # noqa: E402
from agent_board import (  # noqa: E402
    AgentBoardTest, firewall_rules, serves, watchdog_command, watchdog_unit)
from bmclib import wait_until  # noqa: E402
from bmcnames import (  # noqa: E402
    DISABLED, ENABLED, HTTPS, SERVICE_IFACE, SETTINGS_NAME, SSH, WATCHDOG,
    WATCHDOG_IFACE, settings_properties)

DROP_22 = "-A INPUT -p tcp -m tcp --dport 22 -j DROP"
DROP_443 = "-A INPUT -p tcp -m tcp --dport 443 -j DROP"


def service(path, state):
    return ("set", path, SERVICE_IFACE, "Functional", "s", state)


def timeout(name, value):
    return ("set", WATCHDOG, WATCHDOG_IFACE, name, "t", value)


SETTINGS = ("settings",)    # starts the settings service, or restarts it
NO_SETTINGS = ("no settings",)
AGENT = ("agent",)          # starts the agent, or restarts it
NO_AGENT = ("no agent",)

# (what, watchdog enabled, steps [(step, DROP rules after it)])
FIREWALL_CASES = [
    ("a settings-service restart with both disabled, then both enabled",
     False,
     [(SETTINGS, []), (AGENT, []),
      (service(SSH, DISABLED), [DROP_22]),
      (service(HTTPS, DISABLED), [DROP_22, DROP_443]),
      (SETTINGS, [DROP_22, DROP_443]),
      (SETTINGS, [DROP_22, DROP_443]),
      (service(SSH, ENABLED), [DROP_443]),
      (service(HTTPS, ENABLED), [])]),
    ("a boot with SSH disabled persisted, the settings service first",
     False,
     [(SETTINGS, []), (service(SSH, DISABLED), []), (NO_SETTINGS, []),
      (SETTINGS, []), (AGENT, [DROP_22]),
      (service(SSH, ENABLED), [])]),
    ("a boot with SSH disabled persisted, the agent first", False,
     [(SETTINGS, []), (service(SSH, DISABLED), []), (NO_SETTINGS, []),
      (AGENT, []), (SETTINGS, [DROP_22]),
      (service(SSH, ENABLED), [])]),
    ("agent restarts keep one rule", False,
     [(SETTINGS, []), (AGENT, []),
      (service(HTTPS, DISABLED), [DROP_443]),
      (AGENT, [DROP_443]), (NO_AGENT, [DROP_443]),
      (SETTINGS, [DROP_443]), (AGENT, [DROP_443]),
      (service(HTTPS, ENABLED), [])]),
]

# (what, steps [(step, watchdog (-t, -T) started so far)]); the settings
# start with the watchdog enabled, timeouts 1 and 15.
WATCHDOG_CASES = [
    ("a settings-service restart keeps the command", [
        (SETTINGS, []), (AGENT, [(1, 15)]),
        (timeout("RefreshTimeout", 30), [(1, 15), (30, 15)]),
        (timeout("RebootTimeout", 60), [(1, 15), (30, 15), (30, 60)]),
        (SETTINGS, [(1, 15), (30, 15), (30, 60)]),
        (AGENT, [(1, 15), (30, 15), (30, 60)]),
        (timeout("RebootTimeout", 90),
         [(1, 15), (30, 15), (30, 60), (30, 90)])]),
    ("a boot with the agent first serves the saved timeouts once", [
        (SETTINGS, []), (timeout("RefreshTimeout", 30), []),
        (timeout("RebootTimeout", 60), []), (NO_SETTINGS, []),
        (AGENT, []), (SETTINGS, [(30, 60)]), (SETTINGS, [(30, 60)])]),
]


class RestartTest(AgentBoardTest):
    def setUp(self):
        super().setUp()
        self.settings = None

    def tearDown(self):
        self.stop_settings()
        super().tearDown()

    def stop_settings(self):
        if self.settings is not None:
            self.settings.stop()
            self.settings = None

    def run_step(self, step):
        kind = step[0]
        if kind == "settings":
            self.stop_settings()
            self.settings = standins.Settings(
                self.board, self.properties, persist=self.persist)
            # A call answered after the start-up announcements: they are
            # on their way to the agent before anything sent later.
            self.board.busctl("call", SETTINGS_NAME, "/",
                              "org.freedesktop.DBus.ObjectManager",
                              "GetManagedObjects")
        elif kind == "no settings":
            self.stop_settings()
        elif kind == "agent":
            self.start_agent()
        elif kind == "no agent":
            self.stop_agent()
        else:
            self.settings.set(*step[1:])
        if self.agent is not None:
            self.settle()

    def start_case(self, watchdog_enabled):
        self.want_before = []
        self.stop_agent()
        self.stop_settings()
        self.systemd.stop()
        self.systemd = standins.SystemdManager(self.board)
        subprocess.run(["iptables", "-F", "INPUT"], check=True)
        standins.clear_watchdog_calls()
        self.properties = settings_properties(
            watchdog_enabled=watchdog_enabled)
        self.persist = os.path.join(self.board.tmp,
                                    "settings-{}".format(self.id_count()))

    def id_count(self):
        self.cases = getattr(self, "cases", 0) + 1
        return self.cases

    def test_firewall_across_restarts(self):
        for what, watchdog_enabled, steps in FIREWALL_CASES:
            with self.subTest(what):
                self.start_case(watchdog_enabled)
                for number, (step, rules) in enumerate(steps):
                    self.run_step(step)
                    self.assertEqual(firewall_rules(), rules,
                                     "after step {} {}".format(number, step))

    def test_watchdog_across_restarts(self):
        for what, steps in WATCHDOG_CASES:
            with self.subTest(what):
                self.start_case(True)
                for number, (step, runs) in enumerate(steps):
                    unit = watchdog_unit(self.board)
                    self.run_step(step)
                    want = [["-t", str(t), "-T", str(r), "/dev/watchdog1"]
                            for t, r in runs]
                    where = "after step {} {}".format(number, step)
                    if runs:
                        # The unit is brought to the settings from the
                        # agent's loop, after the signal was handled.
                        wait_until(lambda: serves(
                            watchdog_unit(self.board),
                            watchdog_command(*runs[-1])), where)
                    self.assertEqual(standins.watchdog_calls(), want, where)
                    if unit is not None and want == self.want_before:
                        # Kept: the very process serves on.
                        self.assertEqual(
                            watchdog_unit(self.board)["MainPID"],
                            unit["MainPID"], where)
                    self.want_before = want

if __name__ == "__main__":
    boardtest.main()
