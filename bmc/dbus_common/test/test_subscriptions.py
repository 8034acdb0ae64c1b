# SPDX-License-Identifier: Apache-2.0
"""The D-Bus daemons on a real dbus-daemon that refuses some of their
subscriptions (its limit of match rules per connection): a daemon that
cannot hear its signals must not run on as if it could. It ends with a
non-zero status after a priority-3 entry naming the refused rule, so that
systemd restarts it, and says nothing of subscriptions it does not have."""

import time

import boardtest

boardtest.enter()

AGENT = "bmc/policy_agent/policy_agent"
MONITOR = "bmc/fault_led_monitor/fault_led_monitor"

AGENT_ENDS = "Subscribing to a signal failed, policy_agent exits"
MONITOR_ENDS = "Subscribing to a signal failed, fault_led_monitor exits"
MONITOR_ADDED = "Added signal match for critical sensors and inventory"

# (what, program, match rules allowed, entry it ends with, the start of
# the refused rule)
CASES = [
    ("the agent's first subscription refused", AGENT, 0, AGENT_ENDS,
     "type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/sensors/temperature/temp_pci'"),
    ("the agent's fourth subscription refused", AGENT, 3, AGENT_ENDS,
     "type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/control/state/watchdog/bmc'"),
    ("the agent's last subscription refused", AGENT, 4, AGENT_ENDS,
     "type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/ipmi/support'"),
    ("the monitor's first match refused", MONITOR, 0, MONITOR_ENDS,
     "type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "arg0namespace='xyz.openbmc_project.Sensor.Threshold.Critical'"),
    ("the monitor's second match refused", MONITOR, 1, MONITOR_ENDS,
     "type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "arg0namespace='xyz.openbmc_project.Inventory.Item'"),
]


class RefusedSubscriptionTest(boardtest.BoardTestCase):
    def wait_served(self, agent):
        """Sends a signal the agent logs until it does: it subscribes only
        once it has started, and a signal before that reaches nobody."""
        path = "/xyz/openbmc_project/sensors/temperature/temp_pci"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.board.emit_properties_changed(
                path, "xyz.openbmc_project.Sensor.Threshold.Critical", [])
            try:
                self.wait_message(agent, path, timeout=0.5)
                return
            except TimeoutError:
                continue
        self.fail("policy_agent never logged a signal")

    def test_refused_subscription_ends_the_daemon(self):
        for what, program, allowed, ends, rule in CASES:
            with self.subTest(what):
                self.board.restart_bus(
                    {"max_match_rules_per_connection": allowed})
                daemon = self.start_daemon(program)
                self.assertNotEqual(self.wait_exit(daemon, timeout=10), 0)
                entries = self.wait_message(daemon, ends)
                self.assertNotIn(MONITOR_ADDED, self.messages(entries))
                last = entries[-1]
                self.assertEqual(
                    (last.get("PRIORITY"), last.get("MESSAGE")), ("3", ends))
                self.assertTrue(last.get("RULE", "").startswith(rule),
                                last.get("RULE"))
                self.assertIn("LimitsExceeded", last.get("ERROR", ""))

    def test_daemons_run_with_every_subscription(self):
        # The limit as tight as the daemons allow: both run and serve.
        self.board.restart_bus({"max_match_rules_per_connection": 5})
        for program in (AGENT, MONITOR):
            with self.subTest(program):
                daemon = self.start_daemon(program)
                if program == MONITOR:
                    self.wait_message(daemon, MONITOR_ADDED, timeout=20)
                else:
                    self.wait_served(daemon)
                self.assertIsNone(daemon.poll())
                daemon.kill()
                daemon.wait()


if __name__ == "__main__":
    boardtest.main()
