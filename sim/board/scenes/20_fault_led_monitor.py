# SPDX-License-Identifier: Apache-2.0
"""fault_led_monitor switching the board's fault LED as sensors raise and
clear critical alarms and a fan is pulled and put back."""

import os
import time

import show
import standins
import vbmc

TITLE = "fault_led_monitor: critical alarms, fan presence and the fault LED"

MONITOR = "bmc/fault_led_monitor/fault_led_monitor"
LED_SCRIPT = "/usr/bin/ctrl-error-led.sh"
CRITICAL = "xyz.openbmc_project.Sensor.Threshold.Critical"
ITEM = "xyz.openbmc_project.Inventory.Item"
SENSORS = "/xyz/openbmc_project/sensors/"
FANS = "/xyz/openbmc_project/inventory/system/chassis/motherboard/"

# Stand-in for the board's LED control: it only notes each call.
LED_STANDIN = '#!/bin/sh\necho "$1" >> {log}\n'
LED_STATES = {"0": "ON  (fault)", "1": "off (no fault)"}

# An ordinary user on the BMC; the monitor counts only root's reports.
NOBODY = 65534
# The sensor service, restarted just before it sends: like OpenBMC's, it
# then announces the alarms that are still raised.
RESTARTED = "restarted"

# (what happens, object path, interface, changed properties, sending user:
# None for the sensor and inventory services, which run as root, or
# RESTARTED)
EVENTS = [
    ("CPU0 VCCIO rail rises above its critical limit",
     SENSORS + "voltage/pvccio_cpu0", CRITICAL,
     [("CriticalAlarmHigh", "b", True)], None),
    ("DIMM temperature crosses its critical limit too",
     SENSORS + "temperature/temp_dimm", CRITICAL,
     [("CriticalAlarmHigh", "b", True)], None),
    ("The sensor service restarts and announces the VCCIO alarm again "
     "(counted once)",
     SENSORS + "voltage/pvccio_cpu0", CRITICAL,
     [("CriticalAlarmHigh", "b", True)], RESTARTED),
    ("The PCH 1.05 V rail reports no low alarm (it never had one)",
     SENSORS + "voltage/p1v05_pch_aux", CRITICAL,
     [("CriticalAlarmLow", "b", False)], None),
    ("CPU0 VCCIO rail is back within limits",
     SENSORS + "voltage/pvccio_cpu0", CRITICAL,
     [("CriticalAlarmHigh", "b", False)], None),
    ("DIMM temperature is back to normal",
     SENSORS + "temperature/temp_dimm", CRITICAL,
     [("CriticalAlarmHigh", "b", False)], None),
    ("The DIMM sensor's critical limit is reconfigured (no alarm)",
     SENSORS + "temperature/temp_dimm", CRITICAL,
     [("CriticalHigh", "d", 85.0)], None),
    ("A sensor the monitor does not watch raises an alarm",
     SENSORS + "voltage/p3v3_aux", CRITICAL,
     [("CriticalAlarmHigh", "b", True)], None),
    ("The CPU fan is pulled out", FANS + "fan1_CPU", ITEM,
     [("Present", "b", False)], None),
    ("The CPU fan is put back", FANS + "fan1_CPU", ITEM,
     [("Present", "b", True)], None),
    ("An ordinary user's process forges the CPU fan being pulled",
     FANS + "fan1_CPU", ITEM, [("Present", "b", False)], NOBODY),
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
    deadline = time.monotonic() + timeout
    entries = board.journal(match)
    while len(entries) <= seen and time.monotonic() < deadline:
        time.sleep(0.05)
        entries = board.journal(match)
    while True:
        time.sleep(quiet)
        latest = board.journal(match)
        if len(latest) == len(entries):
            return latest
        entries = latest


def run(board):
    log = os.path.join(board.tmp, "fault-led-calls")
    board.overlay(os.path.dirname(LED_SCRIPT), {
        os.path.basename(LED_SCRIPT): (LED_STANDIN.format(log=log), 0o755)})
    sources = {None: standins.SignalSource(board),
               NOBODY: standins.SignalSource(board, NOBODY)}
    monitor = board.spawn([vbmc.built(MONITOR)])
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
