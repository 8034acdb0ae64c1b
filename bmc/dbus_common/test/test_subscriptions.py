# SPDX-License-Identifier: Apache-2.0
"""The D-Bus daemons on a real dbus-daemon that refuses some of their
subscriptions (its limit of match rules per connection): a daemon that
cannot hear its signals must not run on as if it could. It ends with a
non-zero status after a priority-3 entry naming the refused rule, so that
systemd restarts it, and says nothing of subscriptions it does not have."""

import boardtest

boardtest.enter()

from bmcnames import (  # noqa: E402
    AGENT, CRITICAL_IFACE, IPMI, ITEM_IFACE, MONITOR, MONITOR_STARTED,
    TEMP_PCI, WATCHDOG)

AGENT_PROGRAM = boardtest.daemon_program(AGENT)
MONITOR_PROGRAM = boardtest.daemon_program(MONITOR)

AGENT_ENDS = "Subscribing to a signal failed, policy_agent exits"
MONITOR_ENDS = "Subscribing to a signal failed, fault_led_monitor exits"

# What every subscription's rule starts with.
PROPERTIES_CHANGED = ("type='signal',interface='org.freedesktop.DBus."
                      "Properties',member='PropertiesChanged',")

# (what, program, match rules allowed, entry it ends with, the start of
# the refused rule)
CASES = [
    ("the agent's first subscription refused", AGENT_PROGRAM, 0, AGENT_ENDS,
     PROPERTIES_CHANGED + "path_namespace='{}'".format(TEMP_PCI)),
    ("the agent's fourth subscription refused", AGENT_PROGRAM, 3, AGENT_ENDS,
     PROPERTIES_CHANGED + "path_namespace='{}'".format(WATCHDOG)),
    ("the agent's fifth subscription refused", AGENT_PROGRAM, 4, AGENT_ENDS,
     PROPERTIES_CHANGED + "path_namespace='{}'".format(IPMI)),
    ("the agent's watchdog unit subscription refused", AGENT_PROGRAM, 5,
     AGENT_ENDS,
     "type='signal',sender='org.freedesktop.systemd1',"
     "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
     "path='/org/freedesktop/systemd1/unit/korv_2dbmc_2dwatchdog_2eservice'"),
    ("the agent's last subscription refused", AGENT_PROGRAM, 6, AGENT_ENDS,
     "type='signal',sender='org.freedesktop.systemd1',"
     "interface='org.freedesktop.systemd1.Manager',member='UnitRemoved'"),
    ("the monitor's first match refused", MONITOR_PROGRAM, 0, MONITOR_ENDS,
     PROPERTIES_CHANGED + "arg0namespace='{}'".format(CRITICAL_IFACE)),
    ("the monitor's second match refused", MONITOR_PROGRAM, 1, MONITOR_ENDS,
     PROPERTIES_CHANGED + "arg0namespace='{}'".format(ITEM_IFACE)),
    ("the monitor's match for services the mapper learnt refused",
     MONITOR_PROGRAM, 2, MONITOR_ENDS,
     "type='signal',sender='xyz.openbmc_project.ObjectMapper',"
     "interface='xyz.openbmc_project.ObjectMapper.Private',"
     "member='IntrospectionComplete'"),
    ("the monitor's last match refused", MONITOR_PROGRAM, 3, MONITOR_ENDS,
     "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
     "member='InterfacesAdded'"),
]


class RefusedSubscriptionTest(boardtest.BoardTestCase):
    def test_refused_subscription_ends_the_daemon(self):
        for what, program, allowed, ends, rule in CASES:
            with self.subTest(what):
                self.board.restart_bus(
                    {"max_match_rules_per_connection": allowed})
                daemon = self.start_daemon(program)
                self.assertNotEqual(self.wait_exit(daemon, timeout=10), 0)
                entries = self.wait_message(daemon, ends)
                self.assertNotIn(MONITOR_STARTED, self.messages(entries))
                last = entries[-1]
                self.assertEqual(
                    (last.get("PRIORITY"), last.get("MESSAGE")), ("3", ends))
                self.assertTrue(last.get("RULE", "").startswith(rule),
                                last.get("RULE"))
                self.assertIn("LimitsExceeded", last.get("ERROR", ""))

    def test_daemons_run_with_every_subscription(self):
        # The limit as tight as the daemons allow: both run and serve.
        self.board.restart_bus({"max_match_rules_per_connection": 7})
        for program in (AGENT_PROGRAM, MONITOR_PROGRAM):
            with self.subTest(program):
                daemon = self.start_daemon(program)
                if program == MONITOR_PROGRAM:
                    self.wait_message(daemon, MONITOR_STARTED, timeout=20)
                else:
                    # The agent logs the path of every signal it hears.
                    self.wait_served(daemon, TEMP_PCI, CRITICAL_IFACE,
                                     timeout=20, patience=0.5)
                self.assertIsNone(daemon.poll())
                daemon.kill()
                daemon.wait()


if __name__ == "__main__":
    boardtest.main()
