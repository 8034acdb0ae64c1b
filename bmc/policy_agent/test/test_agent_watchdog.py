# SPDX-License-Identifier: Apache-2.0
"""policy_agent keeping the BMC watchdog command running, on a virtual BMC
with stand-in settings, sensor and systemd services and the watchdog
stand-in, which serves in the foreground as the unit's main process: a
change while the old command ignores SIGTERM (the agent keeps acting on
other signals, and the new command starts once systemd has killed the old
one, without a further signal), a disabled watchdog (no command left), and
a command that dies (systemd runs it again, and the agent does not say it
runs while it does not)."""

import os
import signal
import time

import boardtest

boardtest.enter()

import standins  # noqa: E402
from agent_board import (  # noqa: E402
    ALREADY_RUNNING, IGNORE_TERM, STOPPED, AgentBoardTest, serves,
    watchdog_command, watchdog_processes, watchdog_unit)
from bmclib import wait_until  # noqa: E402
from bmcnames import (  # noqa: E402
    CRITICAL_IFACE, SHUTDOWN_TARGET, TEMP_PCI, WATCHDOG, WATCHDOG_IFACE,
    settings_properties)

SHUTDOWN = ("StartUnit", SHUTDOWN_TARGET, "replace")
# The settings start with the watchdog enabled, timeouts 1 and 15.
FIRST = watchdog_command(1, 15)


def argv(command):
    """The watchdog stand-in's record of a command."""
    return command.split()[1:]


class WatchdogTest(AgentBoardTest):
    def setUp(self):
        super().setUp()
        self.settings = standins.Settings(self.board, settings_properties())
        self.sensors = standins.SignalSource(self.board)
        self.start_agent()
        self.pid = self.wait_alone(FIRST)

    def wait_alone(self, command, timeout=10):
        """Waits until command's process alone serves, as the unit's main
        process; returns its PID. Two commands at once fail at once."""
        def alone():
            running = [pid for pid, _ in watchdog_processes()]
            self.assertLessEqual(len(running), 1, running)
            unit = watchdog_unit(self.board)
            if serves(unit, command) and running == [unit["MainPID"]]:
                return unit["MainPID"]
            return None
        return wait_until(alone, command + " alone", timeout=timeout)

    def sub_state(self):
        unit = watchdog_unit(self.board)
        return unit["SubState"] if unit else None

    def entries(self, message):
        return [e for e in self.entries_of(self.agent)
                if e.get("MESSAGE") == message]

    def test_a_change_while_the_old_command_ignores_sigterm(self):
        with open(IGNORE_TERM, "w"):
            pass
        self.settings.set(WATCHDOG, WATCHDOG_IFACE, "RebootTimeout", "t", 60)
        wait_until(lambda: self.sub_state() == "stop-sigterm",
                   "the old command told to stop")
        sent = time.monotonic()
        self.sensors.emit(TEMP_PCI, CRITICAL_IFACE,
                          [("CriticalAlarmHigh", "b", True)])
        wait_until(lambda: SHUTDOWN in self.systemd.calls(),
                   "the host shutdown", interval=0.02)
        self.assertLess(time.monotonic() - sent, 1)
        # The old command goes only when its stop timeout (5 s) has passed
        # and systemd kills it; nothing is sent after the alarm.
        self.assertEqual([p for p, _ in watchdog_processes()], [self.pid])
        second = watchdog_command(1, 60)
        new = self.wait_alone(second, timeout=20)
        self.assertNotEqual(new, self.pid)
        self.assertEqual(standins.watchdog_calls(),
                         [argv(FIRST), argv(second)])
        self.assertEqual(len(self.entries(second)), 1)

    def test_disabled_leaves_no_command(self):
        self.settings.set(WATCHDOG, WATCHDOG_IFACE, "Enabled", "b", False)
        wait_until(lambda: watchdog_unit(self.board) is None and
                   not watchdog_processes(), "no watchdog command")
        self.assertEqual(len(self.entries(STOPPED)), 1)
        self.settings.set(WATCHDOG, WATCHDOG_IFACE, "Enabled", "b", True)
        self.wait_alone(FIRST)
        self.assertEqual(standins.watchdog_calls(), [argv(FIRST)] * 2)

    def test_a_killed_command_is_back_and_not_said_running_meanwhile(self):
        starts = [c for c in self.systemd.calls()
                  if c[0] == "StartTransientUnit"]
        os.kill(self.pid, signal.SIGKILL)
        wait_until(lambda: self.sub_state() == "auto-restart",
                   "systemd to see the command end", interval=0.02)
        dead = time.monotonic()
        # The settings announced again while systemd waits its second to
        # run the command again.
        self.settings.emit(WATCHDOG, WATCHDOG_IFACE,
                           [("RebootTimeout", "t", 15)])
        new = self.wait_alone(FIRST, timeout=5)
        self.assertNotEqual(new, self.pid)
        # systemd ran it again in the same unit; the agent started nothing.
        self.assertEqual(watchdog_unit(self.board)["NRestarts"], 1)
        self.assertEqual([c for c in self.systemd.calls()
                          if c[0] == "StartTransientUnit"], starts)
        self.assertEqual(standins.watchdog_calls(), [argv(FIRST)] * 2)
        said = wait_until(lambda: self.entries(ALREADY_RUNNING),
                          "the agent to find the command running")
        self.assertEqual(len(said), 1)
        # Said once the process ran again, a second after it ended, not
        # when the signal came.
        self.assertGreaterEqual(
            int(said[0]["__MONOTONIC_TIMESTAMP"]) / 1e6, dead + 0.5)


if __name__ == "__main__":
    boardtest.main()
