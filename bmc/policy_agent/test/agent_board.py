# SPDX-License-Identifier: Apache-2.0
"""What the policy_agent board tests share: the agent on a virtual BMC with
stand-in services, marks that tell when earlier signals are handled, and
looks at the watchdog unit the stand-in systemd keeps and at the watchdog
commands that run."""

import json
import os
import subprocess

import boardtest
import standins
from bmcnames import AGENT, CRITICAL_IFACE, SYSTEMD_NAME, TEMP_PCI

PROGRAM = boardtest.daemon_program(AGENT)

WATCHDOG_UNIT = "korv-bmc-watchdog.service"
UNIT_IFACE = "org.freedesktop.systemd1.Unit"
SERVICE_IFACE = "org.freedesktop.systemd1.Service"
DESCRIPTION = "BMC hardware watchdog (started by policy_agent): "
# The agent's entries about the watchdog unit, besides the command's text.
ALREADY_RUNNING = "Watchdog command already running"
STOPPED = "Watchdog command stopped"
STEP_FAILED = "Watchdog unit step failed, retrying"
RECOVERED = "Watchdog unit recovered"
# While it exists, the watchdog stand-in ignores SIGTERM.
IGNORE_TERM = "/run/standins/watchdog.ignore-term"

# Marks go to an object below the PCI sensor with no changed property: the
# agent logs their path and nothing else, whoever sends them.
MARK_PATH = TEMP_PCI + "/mark"
MARK_IFACE = CRITICAL_IFACE


def watchdog_command(refresh, reboot):
    return "watchdog -t {} -T {} /dev/watchdog1".format(refresh, reboot)


def is_watchdog_entry(entry):
    """Whether an entry is the agent's about the watchdog unit."""
    message = entry.get("MESSAGE", "")
    return message.startswith("watchdog -t ") or message in (
        ALREADY_RUNNING, STOPPED, STEP_FAILED, RECOVERED)


def watchdog_unit(board):
    """The watchdog unit's ActiveState, SubState, Description, MainPID and
    NRestarts as the stand-in systemd has them; None when not loaded."""
    r = board.run(["busctl", "--system", "--json=short", "call",
                   SYSTEMD_NAME, "/org/freedesktop/systemd1",
                   "org.freedesktop.systemd1.Manager", "GetUnit", "s",
                   WATCHDOG_UNIT])
    if r.returncode != 0:
        return None
    path = json.loads(r.stdout)["data"][0]
    unit = {}
    for iface, prop in ((UNIT_IFACE, "ActiveState"), (UNIT_IFACE, "SubState"),
                        (UNIT_IFACE, "Description"),
                        (SERVICE_IFACE, "MainPID"),
                        (SERVICE_IFACE, "NRestarts")):
        r = board.run(["busctl", "--system", "--json=short", "get-property",
                       SYSTEMD_NAME, path, iface, prop])
        if r.returncode != 0:
            return None  # unloaded meanwhile
        unit[prop] = json.loads(r.stdout)["data"]
    return unit


def serves(unit, command):
    """Whether unit (watchdog_unit's) runs command's process."""
    return unit is not None and unit["ActiveState"] == "active" and \
        unit["SubState"] == "running" and unit["MainPID"] != 0 and \
        unit["Description"] == DESCRIPTION + command


def watchdog_processes():
    """[(pid, arguments)] of the watchdog stand-ins running on the board,
    the arguments after the program's name; a stand-in's own child, which
    bears its command line until it runs its program, is not one."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/cmdline".format(name), "rb") as f:
                argv = f.read().decode().split("\0")[:-1]
            with open("/proc/{}/stat".format(name)) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        for i, arg in enumerate(argv[:2]):
            if arg == "/usr/bin/watchdog":
                found[int(name)] = (parent, argv[i + 1:])
    return sorted((pid, args) for pid, (parent, args) in found.items()
                  if parent not in found)


def firewall_rules():
    """The INPUT rules of the board's network namespace, policy aside."""
    out = subprocess.run(["iptables", "-S", "INPUT"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith("-P")]


class AgentBoardTest(boardtest.BoardTestCase):
    """A board with the systemd stand-in; agents are started per test."""

    def setUp(self):
        super().setUp()
        # The board's watchdog command, which the agent keeps running
        # whenever the settings enable it.
        standins.install_watchdog(self.board)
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

    def settle(self, watchdog=False):
        """Waits until everything sent so far is handled; returns the
        agent's entries since the previous settle (or the start), without
        the mark's own entry, and without those about the watchdog unit
        unless watchdog is true: the agent writes them from its loop, as
        systemd answers, so they come between the others at any point."""
        self.marks += 1
        path = "{}/m{}".format(MARK_PATH, self.marks)
        self.board.emit_properties_changed(path, MARK_IFACE, [])
        entries = self.wait_message(self.agent, path)
        end = self.messages(entries).index(path)
        # A start-up mark may have been sent more than once.
        new = [e for e in entries[self.seen:end]
               if e.get("MESSAGE") != MARK_PATH and
               (watchdog or not is_watchdog_entry(e))]
        self.seen = end + 1
        return new

    @staticmethod
    def summary(entries, *fields):
        """(PRIORITY, MESSAGE, field values...) of each entry."""
        return [tuple([e.get("PRIORITY"), e.get("MESSAGE")] +
                      [e.get(f) for f in fields]) for e in entries]
