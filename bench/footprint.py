# SPDX-License-Identifier: Apache-2.0
"""Footprint of the BMC deliverables, the two D-Bus daemons side by side with
a floor: bench/floor_receiver.c, the least a C program over sd-bus can do
for the agent's PCI temperature subscription on its non-acting path (same
match rule, decoding and journal entry).

For every deliverable and the floor it prints the stripped armhf size at the
BMC image's release flags (-Os with LTO) and at -O2. For the two daemons and
the floor, each run on a private bus and journal (sim/harness/vbmc.py), it
prints the private memory (RssAnon) when idle and after the signals, and
the CPU and wall time to handle COUNT non-acting PropertiesChanged signals:
the receiver is stopped, the signals are queued on the bus, and the clock
runs from its continuation to the journal's receipt of its last entry. A
signal counts as handled when its journal entry is there (the agent and the
floor log the object path, the monitor the property name).

Run as root after building (see docs/benchmarks.md):
    /usr/bin/python3 bench/footprint.py [--release build-armhf-release]
        [--o2 build-armhf] [--native build] [--signals 10000] [--runs 5]
Prints figures; asserts nothing.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sim", "harness"))

import vbmc  # noqa: E402

DELIVERABLES = [
    "bmc/policy_agent/policy_agent",
    "bmc/fault_led_monitor/fault_led_monitor",
    "bench/floor_receiver",
    "bmc/cooling_governor/cooling_governor",
    "bmc/jed_flash/jed_flash",
    "bmc/boardreg/boardreg",
    "bmc/cpu_regview/cpu_regview",
    "bmc/regulator_tool/regulator_tool",
]

PCI_SENSOR = "/xyz/openbmc_project/sensors/temperature/temp_pci"
BOARD_SENSOR = "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0"

# (name, program, sensor path its signals come from, MESSAGE of the entry
# each handled signal leaves)
RECEIVERS = [
    ("policy_agent", "bmc/policy_agent/policy_agent", PCI_SENSOR,
     PCI_SENSOR),
    ("fault_led_monitor", "bmc/fault_led_monitor/fault_led_monitor",
     BOARD_SENSOR, "CriticalAlarmHigh"),
    ("floor", "bench/floor_receiver", PCI_SENSOR, PCI_SENSOR),
]

# journald would otherwise drop a burst of entries from one process.
JOURNALD_DROP_IN = "[Journal]\nRateLimitIntervalSec=0\nRateLimitBurst=0\n"


class BenchBoard(vbmc.VirtualBmc):
    """The virtual BMC with journald's rate limit off, so that every entry
    of a burst is kept and counted."""

    def _start_journal(self):
        drop_in = "/run/systemd/journald.conf.d"
        os.makedirs(drop_in, exist_ok=True)
        with open(os.path.join(drop_in, "bench.conf"), "w") as f:
            f.write(JOURNALD_DROP_IN)
        super()._start_journal()


def stripped_size(path):
    if not os.path.exists(path):
        return None
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["arm-linux-gnueabihf-strip", "-o", out.name, path],
                       check=True)
        return os.path.getsize(out.name)


def status_kib(pid, field):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def cpu_seconds(pid):
    """Time on the CPU so far (schedstat, nanoseconds)."""
    with open("/proc/{}/schedstat".format(pid)) as f:
        return int(f.read().split()[0]) / 1e9


def journal_count(pid, message):
    r = subprocess.run(["journalctl", "--no-pager", "-o", "cat",
                        "_PID={}".format(pid), "MESSAGE=" + message],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       check=False)
    return r.stdout.count(b"\n")


def last_entry_time(pid, message):
    """journald's receipt time of the last matching entry (epoch seconds)."""
    r = subprocess.run(["journalctl", "--no-pager", "-o", "json", "-n", "1",
                        "_PID={}".format(pid), "MESSAGE=" + message],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True, check=False)
    lines = r.stdout.strip().splitlines()
    if not lines:
        return None
    return int(json.loads(lines[-1])["__REALTIME_TIMESTAMP"]) / 1e6


def wait_idle(pid, settle=0.3, timeout=10.0):
    """Waits until the process has not run for settle seconds."""
    deadline = time.monotonic() + timeout
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(settle)
        now = cpu_seconds(pid)
        if now == last:
            return
        last = now


def run_once(board, native, receiver, count):
    name, program, path, message = receiver
    proc = board.spawn([os.path.join(native, program)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        wait_idle(proc.pid)
        idle_kib = status_kib(proc.pid, "RssAnon")
        os.kill(proc.pid, signal.SIGSTOP)
        subprocess.run([os.path.join(native, "bench/signal_sender"),
                        str(count), path], check=True)
        cpu_before = cpu_seconds(proc.pid)
        start = time.time()
        os.kill(proc.pid, signal.SIGCONT)
        handled = 0
        stalled = time.monotonic()
        while handled < count and time.monotonic() - stalled < 10:
            time.sleep(0.2)
            seen = journal_count(proc.pid, message)
            if seen != handled:
                handled, stalled = seen, time.monotonic()
        wait_idle(proc.pid)
        end = last_entry_time(proc.pid, message)
        return {
            "handled": handled,
            "cpu": cpu_seconds(proc.pid) - cpu_before,
            "wall": (end - start) if end is not None else None,
            "idle": idle_kib,
            "after": status_kib(proc.pid, "RssAnon"),
        }
    finally:
        board.procs.remove(proc)
        board._end(proc)


def print_sizes(release, o2):
    print("Stripped armhf size (bytes)")
    print("  {:20} {:>12} {:>12}".format("", "-Os LTO", "-O2"))
    for rel in DELIVERABLES:
        sizes = [stripped_size(os.path.join(d, rel)) for d in (release, o2)]
        print("  {:20} {:>12} {:>12}".format(
            os.path.basename(rel),
            *[s if s is not None else "not built" for s in sizes]))


def print_runs(native, count, runs):
    results = {r[0]: [] for r in RECEIVERS}
    with BenchBoard() as board:
        for _ in range(runs):
            for receiver in RECEIVERS:
                results[receiver[0]].append(
                    run_once(board, native, receiver, count))
    floor = results["floor"]

    def median(rows, key):
        values = [r[key] for r in rows if r[key] is not None]
        return statistics.median(values) if values else None

    floor_cpu = median(floor, "cpu")
    floor_idle = median(floor, "idle")
    floor_after = median(floor, "after")
    print("{} non-acting signals, {} runs each, medians "
          "(native build)".format(count, runs))
    print("  {:18} {:>11} {:>7} {:>6} {:>7} {:>9} {:>6} {:>9} {:>6}".format(
        "", "handled", "CPU s", "xfloor", "wall s", "idle KiB", "xfloor",
        "after KiB", "xfloor"))
    for name, rows in results.items():
        cpu = median(rows, "cpu")
        idle = median(rows, "idle")
        after = median(rows, "after")
        print("  {:18} {:>11} {:>7.3f} {:>6.2f} {:>7.3f} {:>9} {:>6.2f} "
              "{:>9} {:>6.2f}".format(
                  name, "{}/{}".format(min(r["handled"] for r in rows), count),
                  cpu, cpu / floor_cpu, median(rows, "wall"), idle,
                  idle / floor_idle, after, after / floor_after))
    print("  (handled: the fewest of the runs; memory: RssAnon)")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0])
    parser.add_argument("--release", default="build-armhf-release",
                        help="armhf build with -Os and LTO")
    parser.add_argument("--o2", default="build-armhf",
                        help="armhf build with -O2")
    parser.add_argument("--native", default="build",
                        help="native build that runs on the virtual board")
    parser.add_argument("--signals", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    vbmc.enter_namespaces()
    root = vbmc.repo_root()
    print_sizes(os.path.join(root, args.release), os.path.join(root, args.o2))
    print_runs(os.path.join(root, args.native), args.signals, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
