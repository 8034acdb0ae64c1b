# SPDX-License-Identifier: Apache-2.0
"""The emulated BMC's side of bench/arm_bmc.py, run once by a unit of its
own at boot: prints on the console, one "KORV-BENCH <text>" line each,

1. when each of our daemons and OpenBMC's services became active (systemd's
   ActiveEnterTimestampMonotonic, from the kernel's start), after systemd
   itself started;
2. each one's RssAnon and CPU time (user + system) once all are active,
   and again after the same signals: COUNT PropertiesChanged of a critical
   sensor (temp_pci, then pvccio_cpu0) that change nothing (both alarms
   false), sent from one root connection;

then "KORV-BENCH-END". Figures only.
"""

import os
import sys
import time

import dbus
import dbus.lowlevel

sys.path.insert(0, "/opt/korv-arm")

import bmclib  # noqa: E402
from bmcnames import (CRITICAL_IFACE, DAEMONS, PVCCIO,  # noqa: E402
                      TEMP_PCI)

BMC = bmclib.LocalBmc()
OPENBMC_UNITS = [
    "xyz.openbmc_project.Settings.service",
    "xyz.openbmc_project.Logging.service",
    "xyz.openbmc_project.Inventory.Manager.service",
    "xyz.openbmc_project.ObjectMapper.service",
]
UNITS = [d + ".service" for d in DAEMONS] + OPENBMC_UNITS
TICKS = os.sysconf("SC_CLK_TCK")


def say(text):
    print("KORV-BENCH " + text, flush=True)


def monotonic(prop, *unit):
    """A timestamp of systemd's (of a unit, or of the manager), in seconds
    from the kernel's start."""
    return int(BMC.systemctl("show", "--value", "-p", prop,
                             *unit).stdout.strip() or 0) / 1e6


def usage(pid):
    """(RssAnon in KiB, CPU seconds) of a process."""
    with open("/proc/{}/status".format(pid)) as f:
        rss = next(int(line.split()[1]) for line in f
                   if line.startswith("RssAnon:"))
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return rss, (int(fields[11]) + int(fields[12])) / TICKS


def send(count, path):
    bus = dbus.SystemBus()
    for _ in range(count):
        msg = dbus.lowlevel.SignalMessage(
            path, "org.freedesktop.DBus.Properties", "PropertiesChanged")
        msg.append(CRITICAL_IFACE, dbus.Dictionary(
            {"CriticalAlarmHigh": dbus.Boolean(False),
             "CriticalAlarmLow": dbus.Boolean(False)}, signature="sv"),
            dbus.Array([], signature="s"))
        bus.send_message(msg)
    bus.flush()
    bus.close()


def settled(pids):
    """Waits until no process's CPU time has grown for two seconds: the
    daemons have handled what the bus delivered."""
    last = None
    while True:
        now = [usage(pid)[1] for pid in pids]
        if now == last:
            return
        last = now
        time.sleep(2)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    bmclib.wait_until(lambda: all(BMC.is_active(u) for u in UNITS),
                      "every unit active", 900, 1)
    systemd = monotonic("UserspaceTimestampMonotonic")
    say("{:46} {:>8} {:>10}".format("unit", "active s", "after PID1"))
    for unit in UNITS:
        at = monotonic("ActiveEnterTimestampMonotonic", unit)
        say("{:46} {:8.1f} {:10.1f}".format(unit, at, at - systemd))
    last = max(monotonic("ActiveEnterTimestampMonotonic", d + ".service")
               for d in DAEMONS)
    say("all three daemons active {:.1f} s after the kernel started, "
        "{:.1f} s after systemd".format(last, last - systemd))
    pids = {unit: BMC.main_pid(unit) for unit in UNITS}
    settled(pids.values())
    before = {unit: usage(pid) for unit, pid in pids.items()}
    start = time.monotonic()
    for path in (TEMP_PCI, PVCCIO):
        send(count, path)
    sent = time.monotonic() - start
    settled(pids.values())
    say("{} signals to each of temp_pci and pvccio_cpu0, sent in {:.1f} s"
        .format(count, sent))
    say("{:46} {:>9} {:>9} {:>8} {:>8}".format(
        "unit", "RssAnon", "after", "CPU s", "after"))
    for unit, pid in pids.items():
        (rss0, cpu0), (rss1, cpu1) = before[unit], usage(pid)
        say("{:46} {:>6} kB {:>6} kB {:8.2f} {:8.2f}".format(
            unit, rss0, rss1, cpu0, cpu1))
    print("KORV-BENCH-END", flush=True)


if __name__ == "__main__":
    main()
