# SPDX-License-Identifier: Apache-2.0
"""policy_agent turning BMC settings and sensor changes into actions: the
SSH/HTTPS firewall rules of the board's network namespace, the watchdog
command, the IPMI support target, the power-cap alarm and the PCI
temperature shutdown, with the stand-in systemd, settings, power-control
and logging services on the board's bus."""

import os
import subprocess

import boardtest
import show
import standins
import vbmc
from bmcnames import (
    AGENT, CRITICAL_IFACE, DISABLED, ENABLED, HTTPS, IPMI, IPMI_IFACE,
    NOBODY, SENSOR_VALUE_IFACE, SERVICE_IFACE, SSH, TEMP_PCI, TOTAL_POWER,
    WATCHDOG, WATCHDOG_IFACE, settings_properties)

TITLE = "policy_agent: settings and sensors turned into actions"

# Marks go below the PCI sensor with no changed property: the agent only
# logs their path.
MARK = TEMP_PCI + "/scene_mark"


class Watcher:
    """Shows what the agent did since the last look: its journal entries
    and what reached the firewall, systemd, the watchdog command and the
    logging service."""

    def __init__(self, board, agent, systemd, logging):
        self.board, self.agent = board, agent
        self.systemd, self.logging = systemd, logging
        self.entries = self.units = self.watchdog = self.commits = 0
        self.marks = 0
        self.rules = None

    def settle(self):
        """Waits until the agent has handled everything sent so far."""
        self.marks += 1
        path = "{}/{}".format(MARK, self.marks)
        self.board.emit_properties_changed(path, CRITICAL_IFACE, [])
        self.board.wait_journal(
            lambda es: any(e.get("MESSAGE") == path for e in es),
            "_PID={}".format(self.agent.pid))

    def show(self):
        self.settle()
        entries = [e for e in self.board.journal(
            "_PID={}".format(self.agent.pid))
            if not str(e.get("MESSAGE", "")).startswith(MARK)]
        new, self.entries = entries[self.entries:], len(entries)
        show.journal(new, extra_fields=("CAP", "TOTALPWR", "SENDER", "UID"))
        self._show_new("systemd", self.systemd.calls(), "units",
                       lambda c: "{} {} (mode {})".format(*c))
        self._show_new("watchdog", standins.watchdog_calls(), "watchdog",
                       lambda c: "ran: watchdog " + " ".join(c))
        self._show_new("logging service", self.logging.commits(), "commits",
                       lambda c: "Commit({}, \"{}\")".format(*c))
        rules = firewall_rules()
        if rules != self.rules:
            show.lines("firewall INPUT rules now:" + ("" if rules else
                                                      " none"))
            for rule in rules:
                show.lines("  " + rule)
            self.rules = rules

    def _show_new(self, who, calls, counter, describe):
        seen = getattr(self, counter)
        for call in calls[seen:]:
            show.lines("{}: {}".format(who, describe(call)))
        setattr(self, counter, len(calls))


# What the stand-in settings service holds when the scene starts: SSH and
# HTTPS enabled, the watchdog enabled, IPMI support on, a 200 W cap on.
SETTINGS = settings_properties()


def firewall_rules():
    out = subprocess.run(["iptables", "-S", "INPUT"], stdout=subprocess.PIPE,
                         text=True, check=False).stdout
    return [r for r in out.splitlines() if not r.startswith("-P")]


def reading(sensors, watts):
    """A total-power reading as OpenBMC's sensors publish it: a double in
    watts."""
    sensors.emit(TOTAL_POWER, SENSOR_VALUE_IFACE,
                 [("Value", "d", float(watts))])


def run(board):
    show.step("stand-in BMC services on the bus: systemd manager, settings "
              "(SSH and HTTPS enabled, watchdog enabled, IPMI support on, "
              "power cap 200 W enabled), power control (host on), logging; "
              "a recording watchdog command at /usr/bin/watchdog")
    systemd = standins.SystemdManager(board)
    saved = os.path.join(board.tmp, "settings-saved")
    settings = standins.Settings(board, SETTINGS, persist=saved)
    services = [systemd, standins.PowerControl(board, state=1)]
    logging = standins.LoggingService(board)
    services.append(logging)
    # The sensor service's connection, and an ordinary user's process.
    sensors = standins.SignalSource(board)
    nobody = standins.SignalSource(board, NOBODY)
    services += [sensors, nobody]
    standins.install_watchdog(board)
    subprocess.run(["iptables", "-F", "INPUT"], check=False)

    agent = board.spawn([vbmc.built(boardtest.daemon_program(AGENT))],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    boardtest.wait_served(board, agent.pid, MARK, CRITICAL_IFACE)
    watcher = Watcher(board, agent, systemd, logging)
    show.step("policy_agent started (pid {}); at start-up it applies the "
              "IPMI support, remote-access and watchdog settings".format(
                  agent.pid))
    watcher.show()

    def setting(what, path, iface, prop, sig, value):
        if isinstance(value, bool):
            value = str(value).lower()
        show.step("{}: {} {} = {}".format(what, path, prop, value))
        settings.set(path, iface, prop, sig, value)
        watcher.show()

    setting("the administrator disables SSH", SSH, SERVICE_IFACE,
            "Functional", "s", DISABLED)
    setting("and HTTPS", HTTPS, SERVICE_IFACE, "Functional", "s", DISABLED)
    setting("SSH is enabled again", SSH, SERVICE_IFACE, "Functional", "s",
            ENABLED)

    show.step("another process forges the settings service's signal to "
              "enable HTTPS")
    board.emit_properties_changed(HTTPS, SERVICE_IFACE,
                                  [("Functional", "s", ENABLED)])
    watcher.show()

    show.step("the settings service restarts: it announces every setting "
              "that differs from its default again (HTTPS disabled, the "
              "watchdog enabled, IPMI support on); the agent finds the rule "
              "and the command already in place")
    settings.stop()
    settings = standins.Settings(board, SETTINGS, persist=saved)
    watcher.show()

    setting("the BMC watchdog's refresh timeout", WATCHDOG, WATCHDOG_IFACE,
            "RefreshTimeout", "t", 30)
    setting("and its reboot timeout", WATCHDOG, WATCHDOG_IFACE,
            "RebootTimeout", "t", 60)
    setting("out-of-band IPMI support is switched off", IPMI, IPMI_IFACE,
            "Functional", "b", False)

    for watts in (180, 250, 260, 190, 255):
        show.step("the total power sensor reads {} W (cap 200 W)".format(
            watts))
        reading(sensors, watts)
        watcher.show()

    show.step("a process of an ordinary user (uid {}) forges the PCI "
              "temperature sensor's high critical alarm".format(NOBODY))
    nobody.emit(TEMP_PCI, CRITICAL_IFACE,
                [("CriticalAlarmHigh", "b", True)])
    watcher.show()

    show.step("the PCI temperature sensor raises its high critical alarm")
    sensors.emit(TEMP_PCI, CRITICAL_IFACE,
                 [("CriticalAlarmHigh", "b", True)])
    watcher.show()

    show.step("a sensor nobody subscribed to, and a body of the wrong shape "
              "(a{ss})")
    board.emit_properties_changed("/xyz/openbmc_project/sensors/power/psu0",
                                  SENSOR_VALUE_IFACE, [("Value", "x", 1)])
    board.emit(SSH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
               "sa{ss}as", SERVICE_IFACE, 1, "Functional", "on", 0)
    watcher.show()

    for service in services + [settings]:
        service.stop()
    subprocess.run(["iptables", "-F", "INPUT"], check=False)
    show.step("the bus goes away")
    board.stop_bus()
    status = agent.wait(timeout=5)
    show.journal(board.journal("_PID={}".format(agent.pid), "PRIORITY=3")[-1:])
    show.step("policy_agent ended with status {}".format(status))
    board.restart_bus()
    show.step("the bus is back for the next scenes")
