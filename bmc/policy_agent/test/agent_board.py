# SPDX-License-Identifier: Apache-2.0
"""What the policy_agent board tests share: the agent on a virtual BMC with
stand-in services, and marks that tell when earlier signals are handled."""

import subprocess
import time

import boardtest
import standins

AGENT = "bmc/policy_agent/policy_agent"

SERVICE_IFACE = "xyz.openbmc_project.Control.Service.Attributes"

SSH = "/xyz/openbmc_project/control/service/ssh"
HTTPS = "/xyz/openbmc_project/control/service/https"
STATE = "xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
ENABLED = STATE + "enabled"
DISABLED = STATE + "disabled"

WATCHDOG = "/xyz/openbmc_project/control/state/watchdog/bmc"
WATCHDOG_IFACE = "xyz.openbmc_project.State.BmcWatchdog"

IPMI = "/xyz/openbmc_project/ipmi/support"
IPMI_IFACE = "xyz.openbmc_project.State.Decorator.OperationalStatus"
IPMI_TARGET = "ipmi-oob-support.target"

POWER_CAP = "/xyz/openbmc_project/control/host0/power_cap"
POWER_CAP_IFACE = "xyz.openbmc_project.Control.Power.Cap"
TOTAL_POWER = "/xyz/openbmc_project/sensors/power/total_power"
SENSOR_VALUE_IFACE = "xyz.openbmc_project.Sensor.Value"

TEMP_PCI = "/xyz/openbmc_project/sensors/temperature/temp_pci"
CRITICAL_IFACE = "xyz.openbmc_project.Sensor.Threshold.Critical"

# Marks go to an object below the PCI sensor with no changed property: the
# agent logs their path and nothing else, whoever sends them.
MARK_PATH = TEMP_PCI + "/mark"
MARK_IFACE = CRITICAL_IFACE

IGNORED = "Ignored a settings signal not sent by the settings service"
IGNORED_SENDER = "Ignored a signal whose sender is not root"
NOBODY = 65534


def settings_properties(ipmi=True, watchdog_enabled=True, cap=200,
                        cap_enabled=True):
    """The settings objects the agent reads, with the given values."""
    return [
        (IPMI, IPMI_IFACE, "Functional", "b", ipmi),
        (WATCHDOG, WATCHDOG_IFACE, "Enabled", "b", watchdog_enabled),
        (WATCHDOG, WATCHDOG_IFACE, "RefreshTimeout", "t", 1),
        (WATCHDOG, WATCHDOG_IFACE, "RebootTimeout", "t", 15),
        (POWER_CAP, POWER_CAP_IFACE, "PowerCap", "u", cap),
        (POWER_CAP, POWER_CAP_IFACE, "PowerCapEnable", "b", cap_enabled),
        (SSH, SERVICE_IFACE, "Functional", "s", ENABLED),
        (HTTPS, SERVICE_IFACE, "Functional", "s", ENABLED),
    ]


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
        self.agent = self.start_daemon(AGENT, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.board.emit_properties_changed(MARK_PATH, MARK_IFACE, [])
            try:
                self.wait_message(self.agent, MARK_PATH, timeout=0.3)
                self.seen = len(self.entries_of(self.agent))
                return self.agent
            except TimeoutError:
                continue
        self.fail("policy_agent never handled a signal")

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
