# SPDX-License-Identifier: Apache-2.0
"""Footprint of the BMC deliverables: stripped armhf sizes, and the resident
memory of the two D-Bus daemons idling on the virtual board's bus.

Run as root after the armhf and native builds:
    /usr/bin/python3 bench/footprint.py [build-armhf] [build]
Prints figures; asserts nothing.
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sim", "harness"))

import vbmc  # noqa: E402

vbmc.enter_namespaces()

DELIVERABLES = [
    "bmc/policy_agent/policy_agent",
    "bmc/fault_led_monitor/fault_led_monitor",
    "bmc/cooling_governor/cooling_governor",
    "bmc/jed_flash/jed_flash",
    "bmc/boardreg/boardreg",
    "bmc/cpu_regview/cpu_regview",
    "bmc/regulator_tool/regulator_tool",
]
DAEMONS = DELIVERABLES[:2]


def stripped_size(path):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["arm-linux-gnueabihf-strip", "-o", out.name, path],
                       check=True)
        return os.path.getsize(out.name)


def rss_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def main():
    root = vbmc.repo_root()
    armhf = os.path.join(root, sys.argv[1] if len(sys.argv) > 1
                         else "build-armhf")
    native = os.path.join(root, sys.argv[2] if len(sys.argv) > 2
                          else "build")
    print("Stripped armhf size (bytes)")
    for rel in DELIVERABLES:
        path = os.path.join(armhf, rel)
        size = stripped_size(path) if os.path.exists(path) else None
        print("  {:20} {}".format(os.path.basename(rel),
                                  size if size is not None else "not built"))
    print("Resident memory when idle on the bus (KiB, native build)")
    with vbmc.VirtualBmc() as board:
        for rel in DAEMONS:
            path = os.path.join(native, rel)
            if not os.path.exists(path):
                print("  {:20} not built".format(os.path.basename(rel)))
                continue
            proc = board.spawn([path])
            time.sleep(1.5)
            print("  {:20} {}".format(os.path.basename(rel), rss_kib(proc.pid)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
