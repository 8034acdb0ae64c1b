# SPDX-License-Identifier: Apache-2.0
"""What the policy_agent board tests share: the agent on a virtual BMC with
stand-in services, and marks that tell when earlier signals are handled."""

import subprocess

import boardtest
import standins
from bmcnames import AGENT, CRITICAL_IFACE, TEMP_PCI

PROGRAM = boardtest.daemon_program(AGENT)

# Marks go to an object below the PCI sensor with no changed property: the
# agent logs their path and nothing else, whoever sends them.
MARK_PATH = TEMP_PCI + "/mark"
MARK_IFACE = CRITICAL_IFACE


def firewall_rules():
    """The INPUT rules of the board's network namespace, policy aside."""
    out = subprocess.run(["iptables", "-S", "INPUT"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith("-P")]


class AgentBoardTest(boardtest.BoardTestCase):
    """A board with the systemd stand-in; agents are started per test."""

    def setUp(self):
        super().setUp()
        self.systemd = standins.SystemdManager(self.board)
        self.agent = None
        self.marks = 0

    def start_agent(self):
        """Starts a fresh agent and waits until its loop serves signals."""
        if self.agent is not None:
            self.stop_agent()
        self.agent = self.start_daemon(PROGRAM, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.wait_served(self.agent, MARK_PATH, MARK_IFACE)
        self.seen = len(self.entries_of(self.agent))
        return self.agent

    def stop_agent(self):
        if self.agent is None:
            return
        if self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        self.agent = None

    def startup_entries(self):
        """The agent's entries before it handled its first signal."""
        entries = self.entries_of(self.agent)
        return entries[:self.messages(entries).index(MARK_PATH)]

    def settle(self):
        """Waits until everything sent so far is handled; returns the
        agent's entries since the previous settle (or the start), without
        the mark's own entry."""
        self.marks += 1
        path = "{}/m{}".format(MARK_PATH, self.marks)
        self.board.emit_properties_changed(path, MARK_IFACE, [])
        entries = self.wait_message(self.agent, path)
        end = self.messages(entries).index(path)
        # A start-up mark may have been sent more than once.
        new = [e for e in entries[self.seen:end]
               if e.get("MESSAGE") != MARK_PATH]
        self.seen = end + 1
        return new

    @staticmethod
    def summary(entries, *fields):
        """(PRIORITY, MESSAGE, field values...) of each entry."""
        return [tuple([e.get("PRIORITY"), e.get("MESSAGE")] +
                      [e.get(f) for f in fields]) for e in entries]
