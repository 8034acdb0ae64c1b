# SPDX-License-Identifier: Apache-2.0
"""fault_led_monitor switching the board's fault LED as sensors raise and
clear critical alarms and a fan is pulled and put back."""

import os

import bmclib
import boardtest
import show
import standins
import vbmc
from bmcnames import CRITICAL_IFACE, FANS, ITEM_IFACE, MONITOR, NOBODY, PVCCIO

TITLE = "fault_led_monitor: critical alarms, fan presence and the fault LED"

LED_SCRIPT = "/usr/bin/ctrl-error-led.sh"
SENSORS = "/xyz/openbmc_project/sensors/"
DIMM = SENSORS + "temperature/temp_dimm"
CPU_FAN = FANS[1]

# Stand-in for the board's LED control: it only notes each call.
LED_STANDIN = '#!/bin/sh\necho "$1" >> {log}\n'
LED_STATES = {"0": "ON  (fault)", "1": "off (no fault)"}

# The sensor service, restarted just before it sends: like OpenBMC's, it
# then announces the alarms that are still raised.
RESTARTED = "restarted"

# (what happens, object path, interface, changed properties, sending user:
# None for the sensor and inventory services, which run as root, or
# RESTARTED)
EVENTS = [
    ("CPU0 VCCIO rail rises above its critical limit",
     PVCCIO, CRITICAL_IFACE,
     [("CriticalAlarmHigh", "b", True)], None),
    ("DIMM temperature crosses its critical limit too",
     DIMM, CRITICAL_IFACE,
     [("CriticalAlarmHigh", "b", True)], None),
    ("The sensor service restarts and announces the VCCIO alarm again "
     "(counted once)",
     PVCCIO, CRITICAL_IFACE,
     [("CriticalAlarmHigh", "b", True)], RESTARTED),
    ("The PCH 1.05 V rail reports no low alarm (it never had one)",
     SENSORS + "voltage/p1v05_pch_aux", CRITICAL_IFACE,
     [("CriticalAlarmLow", "b", False)], None),
    ("CPU0 VCCIO rail is back within limits",
     PVCCIO, CRITICAL_IFACE,
     [("CriticalAlarmHigh", "b", False)], None),
    ("DIMM temperature is back to normal",
     DIMM, CRITICAL_IFACE,
     [("CriticalAlarmHigh", "b", False)], None),
    ("The DIMM sensor's critical limit is reconfigured (no alarm)",
     DIMM, CRITICAL_IFACE,
     [("CriticalHigh", "d", 85.0)], None),
    ("A sensor the monitor does not watch raises an alarm",
     SENSORS + "voltage/p3v3_aux", CRITICAL_IFACE,
     [("CriticalAlarmHigh", "b", True)], None),
    ("The CPU fan is pulled out", CPU_FAN, ITEM_IFACE,
     [("Present", "b", False)], None),
    ("The CPU fan is put back", CPU_FAN, ITEM_IFACE,
     [("Present", "b", True)], None),
    ("An ordinary user's process forges the CPU fan being pulled",
     CPU_FAN, ITEM_IFACE, [("Present", "b", False)], NOBODY),
]


def _calls(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return f.read().split()


def _settle(board, pid, seen, timeout=1.0, quiet=0.3):
    """The monitor's journal once it has had its say about the last event:
    new entries followed by a quiet spell, or nothing new within timeout
    for an event it ignores."""
    match = "_PID={}".format(pid)
    try:
        bmclib.wait_until(lambda: len(board.journal(match)) > seen,
                          "pid {} to log".format(pid), timeout, 0.05)
    except TimeoutError:
        pass  # an event it ignores leaves no entry
    counted = [None]

    def quiet_spell():
        entries = board.journal(match)
        still = len(entries) == counted[0]
        counted[0] = len(entries)
        return entries if still else None
    return bmclib.wait_until(quiet_spell, "pid {} to fall quiet".format(pid),
                             interval=quiet)


def run(board):
    log = os.path.join(board.tmp, "fault-led-calls")
    board.overlay(os.path.dirname(LED_SCRIPT), {
        os.path.basename(LED_SCRIPT): (LED_STANDIN.format(log=log), 0o755)})
    sources = {None: standins.SignalSource(board),
               NOBODY: standins.SignalSource(board, NOBODY)}
    monitor = board.spawn([vbmc.built(boardtest.daemon_program(MONITOR))])
    entries = _settle(board, monitor.pid, 0, timeout=5.0)
    show.step("fault_led_monitor started (pid {})".format(monitor.pid))
    show.journal(entries)
    show.lines("fault LED: not touched at start-up")

    for what, path, interface, changed, uid in EVENTS:
        props = ", ".join("{} = {}".format(name, str(value).lower())
                          for name, _, value in changed)
        show.step("{}\n     {} : {}".format(what, path, props))
        calls_before = len(_calls(log))
        if uid == RESTARTED:
            sources[None].stop()
            sources[None] = standins.SignalSource(board)
            uid = None
        sources[uid].emit(path, interface, changed)
        new = _settle(board, monitor.pid, len(entries))
        if len(new) > len(entries):
            show.journal(new[len(entries):], extra_fields=("SENDER", "UID"))
        else:
            show.lines("(ignored: no journal entry)")
        entries = new
        calls = _calls(log)[calls_before:]
        for arg in calls:
            show.lines("{} {}  ->  fault LED {}".format(LED_SCRIPT, arg,
                                                         LED_STATES[arg]))
        if not calls:
            show.lines("fault LED unchanged")

    for source in sources.values():
        source.stop()
    show.step("fault LED history: " + " -> ".join(
        LED_STATES[arg].split()[0] for arg in _calls(log)))
    monitor.terminate()
    monitor.wait(timeout=5)
