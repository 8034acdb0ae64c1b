# SPDX-License-Identifier: Apache-2.0
"""The daemons' units on a BMC: how exposed each is, and how long a boot
takes to have them running.

1. The exposure figure of `systemd-analyze security --offline=true` for
   each unit as `meson install` lays it out, beside Debian's own
   systemd-timesyncd, systemd-networkd and systemd-logind (0 is the most
   confined, 10 the least).
2. Boot to active: the booted virtual BMC (systemd as PID 1 in a
   container) from the container's start to systemd reporting "running",
   and to all three daemons active, over a few boots.

Run as root after the native build:
    /usr/bin/python3 bench/booted_bmc.py [build] [boots]
Prints figures; asserts nothing.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sim", "harness"))

import vbmc  # noqa: E402

vbmc.enter_namespaces()

import booted  # noqa: E402

DEBIAN_UNITS = ["systemd-timesyncd.service", "systemd-networkd.service",
                "systemd-logind.service"]
FIGURE = re.compile(r"Overall exposure level for \S+: ([0-9.]+) (\S+)")


def exposure(unit_file):
    r = subprocess.run(["systemd-analyze", "security", "--offline=true",
                        "--no-pager", unit_file], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, check=False)
    match = FIGURE.search(r.stdout)
    return (match.group(1), match.group(2)) if match else ("?", r.stdout)


def installed_units(dest):
    subprocess.run(["meson", "install", "-C", vbmc.build_dir(), "--destdir",
                    dest, "--no-rebuild", "--quiet"], check=True)
    unit_dir = subprocess.run(
        ["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
        stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    return os.path.join(dest + unit_dir)


def exposure_table():
    print("Unit exposure (systemd-analyze security --offline=true)")
    print("  {:32} {:>8}".format("unit", "exposure"))
    with tempfile.TemporaryDirectory() as dest:
        folder = installed_units(dest)
        for daemon in booted.DAEMONS:
            figure, label = exposure(os.path.join(folder,
                                                  daemon + ".service"))
            print("  {:32} {:>8}  {}".format(daemon + ".service", figure,
                                             label))
    for unit in DEBIAN_UNITS:
        path = os.path.join("/lib/systemd/system", unit)
        if os.path.exists(path):
            figure, label = exposure(path)
            print("  {:32} {:>8}  {}  (Debian)".format(unit, figure, label))


def boot_times(boots):
    running, active = [], []
    for _ in range(boots):
        bmc = booted.BootedBmc()
        try:
            bmc.start()
            running.append(bmc.boot_seconds)
            active.append(bmc.active_seconds)
        finally:
            bmc.stop()
    print()
    print("Boot of the virtual BMC, {} boots (seconds: median, min, max)"
          .format(boots))
    for what, values in (("to \"running\"", running),
                         ("to all three daemons active", active)):
        print("  {:30} {:6.2f} {:6.2f} {:6.2f}".format(
            what, statistics.median(values), min(values), max(values)))


def main():
    if len(sys.argv) > 1:
        os.environ["KORV_BUILD_DIR"] = os.path.abspath(sys.argv[1])
    boots = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    exposure_table()
    boot_times(boots)


if __name__ == "__main__":
    main()
