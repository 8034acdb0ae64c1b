# SPDX-License-Identifier: Apache-2.0
"""policy_agent on a private system bus and a real journal: subscriptions,
delivery rules, bad bodies, bus loss and idling."""

import os
import signal
import subprocess
import time

import boardtest

boardtest.enter()

from agent_board import MARK_IFACE, MARK_PATH, PROGRAM  # noqa: E402
from bmcnames import (  # noqa: E402
    CRITICAL_IFACE, IPMI, IPMI_IFACE, SENSOR_VALUE_IFACE, SERVICE,
    SERVICE_IFACE, SSH, TEMP_PCI, TOTAL_POWER, WATCHDOG, WATCHDOG_IFACE)

# The agent subscribes to the services' namespace, not to one service.
SERVICES = SERVICE.rstrip("/")

# (subscribed path, interface, property list that makes no handler act)
SUBSCRIPTIONS = [
    (TEMP_PCI, CRITICAL_IFACE, [("Unrelated", "b", False)]),
    (TOTAL_POWER, SENSOR_VALUE_IFACE, [("Unrelated", "x", 1)]),
    (SERVICES, SERVICE_IFACE, [("Unrelated", "s", "x")]),
    (WATCHDOG, WATCHDOG_IFACE, []),
    (IPMI, IPMI_IFACE, [("Unrelated", "b", True)]),
]


class AgentBusTest(boardtest.BoardTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_daemon(PROGRAM)
        self.addCleanup(self._kill_agent)
        # The subscriptions are registered before the start-up action and
        # the loop; a mark signal that comes back proves both are done.
        self.wait_served(self.agent, MARK_PATH, MARK_IFACE)

    def _kill_agent(self):
        if self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()

    def mark(self, tag):
        """Sends a signal that is surely handled and waits for it, so that
        everything sent before it has been dispatched."""
        path = MARK_PATH + "/" + tag
        self.board.emit_properties_changed(path, MARK_IFACE, [])
        return self.wait_message(self.agent, path)

    def path_entries(self, entries, path):
        return [e for e in entries
                if e.get("MESSAGE") == path and e.get("PRIORITY") == "6"]

    def test_each_subscription_reaches_its_handler(self):
        for number, (path, iface, props) in enumerate(SUBSCRIPTIONS, 1):
            with self.subTest(subscription=number):
                child = path + "/child{}".format(number)
                for target in (path, child):
                    self.board.emit_properties_changed(target, iface, props)
                entries = self.mark("after{}".format(number))
                for target in (path, child):
                    logged = self.path_entries(entries, target)
                    # The power handler does not log its path.
                    self.assertEqual(len(logged), 0 if number == 2 else 1,
                                     target)

    def test_signals_outside_the_subscriptions_are_not_delivered(self):
        cases = [
            ("another sensor", "/xyz/openbmc_project/sensors/power/psu0",
             SENSOR_VALUE_IFACE),
            ("sibling path", SERVICES + "s", SERVICE_IFACE),
            ("sibling prefix", SERVICES + "X/ssh", SERVICE_IFACE),
            ("other interface", SSH,
             "xyz.openbmc_project.Control.Service.Other"),
            ("interface prefix", IPMI, IPMI_IFACE + "X"),
        ]
        for what, path, iface in cases:
            self.board.emit_properties_changed(path, iface,
                                               [("Unrelated", "s", "x")])
        entries = self.mark("outside")
        for what, path, iface in cases:
            with self.subTest(what):
                self.assertEqual(self.path_entries(entries, path), [])

    def test_member_of_interface_namespace_is_delivered(self):
        self.board.emit_properties_changed(SSH, SERVICE_IFACE + ".Sub", [])
        entries = self.mark("namespace")
        self.assertEqual(len(self.path_entries(entries, SSH)), 1)

    def test_undecodable_body_is_logged_and_the_next_signal_handled(self):
        path = SERVICE + "bad"
        self.board.emit(path, "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", "sa{ss}as", SERVICE_IFACE, 1,
                        "State", "on", 0)
        entries = self.mark("after_bad")
        # No stand-in services run here, so start-up has logged errors of
        # its own; only what follows the bad signal's path entry counts.
        first = self.messages(entries).index(path)
        errors = [e for e in entries[first:] if e.get("PRIORITY") == "3"]
        self.assertEqual(len(errors), 1, self.messages(entries))
        self.assertIn("sd_bus_message_enter_container emplace_container",
                      errors[0].get("ERROR", ""))
        self.assertIsNone(self.agent.poll())

    def test_every_entry_carries_the_common_fields(self):
        entries = self.mark("fields")
        self.assertGreater(len(entries), 0)
        ids = {e.get("TRANSACTION_ID") for e in entries}
        self.assertEqual(len(ids), 1)
        value = int(ids.pop())
        self.assertTrue(1 <= value <= 4294967295, value)
        for e in entries:
            self.assertIn(e.get("PRIORITY"), ("3", "6", "7"))
            self.assertIn("MESSAGE", e)

    def test_bus_loss_ends_the_agent_with_failure(self):
        self.board.stop_bus()
        status = self.wait_exit(self.agent, timeout=5)
        self.assertNotEqual(status, 0)
        self.assertGreater(status, 0, "ended by a signal (abort?)")
        entries = self.entries_of(self.agent)
        fatal = [e for e in entries if "sd_bus_process discard" in
                 e.get("ERROR", "")]
        self.assertEqual(len(fatal), 1, self.messages(entries))
        self.assertEqual(fatal[0]["PRIORITY"], "3")

    def test_idle_agent_makes_no_system_calls(self):
        log = os.path.join(self.board.tmp, "strace.log")
        tracer = subprocess.Popen(
            ["strace", "-f", "-o", log, "-p", str(self.agent.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=5)
        with open(log) as f:
            calls = [line for line in f
                     if line.strip() and "resumed" not in line
                     and "restart_syscall" not in line
                     and "detached" not in line]
        # Attaching interrupts the pending wait, which resumes; past that
        # an idle agent calls nothing.
        self.assertLessEqual(len(calls), 1, calls)
        self.assertIsNone(self.agent.poll())


if __name__ == "__main__":
    boardtest.main()
