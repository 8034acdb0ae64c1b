# SPDX-License-Identifier: Apache-2.0
"""The virtual board: our daemons and tools on a simulated BMC.

Boots the virtual BMC (systemd as PID 1 in a container, see
sim/harness/booted.py) and plays the daemons' scene there; then starts a
private journal and system bus in namespaces and plays the tools' scenes
under sim/board/scenes in name order. Where the container cannot boot, it
says so and plays the daemons' namespace scenes instead. With --shell,
opens a shell inside the booted BMC (or, failing that, inside the
namespaces), where busctl and journalctl reach the simulated BMC.
"""

import argparse
import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.path.insert(0, HERE)

import vbmc  # noqa: E402

vbmc.enter_namespaces()

import booted  # noqa: E402
import booted_scene  # noqa: E402
import show  # noqa: E402

# Scenes of the daemons, played here only when the BMC cannot boot.
DAEMON_SCENES = ("10_policy_agent", "20_fault_led_monitor",
                 "30_cooling_governor")


def scenes():
    folder = os.path.join(HERE, "scenes")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") and not name.startswith("_"):
            spec = importlib.util.spec_from_file_location(
                name[:-3], os.path.join(folder, name))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            yield module


SHELL_HELP = """\
busctl and journalctl reach the simulated BMC's bus and journal. Try:
  {build}/bmc/policy_agent/policy_agent &
  busctl emit /xyz/openbmc_project/control/service/ssh \\
      org.freedesktop.DBus.Properties PropertiesChanged sa{{sv}}as \\
      xyz.openbmc_project.Control.Service.Attributes 0 0
  journalctl -o json-pretty _COMM=policy_agent
The hardware tools reach the simulated devices (state in $DEVSIM_STATE_DIR):
  LD_PRELOAD=$KORV_DEVSIM {build}/bmc/boardreg/boardreg -I -c
  LD_PRELOAD=$KORV_DEVSIM {build}/bmc/regulator_tool/regulator_tool
Leave with 'exit'."""


BOOTED_SHELL_HELP = """\
This is the booted BMC: systemd runs the daemons and OpenBMC's settings,
logging, sensor and inventory services (xyz.openbmc_project.*), with
stand-ins (korv-*.service) for the platform's power control and for
signals of your own, on the real system bus. Try:
  systemctl status policy_agent fault_led_monitor cooling_governor
  journalctl -u policy_agent -o json-pretty
  busctl set-property xyz.openbmc_project.Settings \\
      /xyz/openbmc_project/control/service/ssh \\
      xyz.openbmc_project.Control.Service.Attributes Functional s \\
      xyz.openbmc_project.Control.Service.Attributes.SupportedStates.disabled
  iptables -S INPUT; systemctl is-active ipmi-oob-support.target
  busctl tree xyz.openbmc_project.Settings
  echo 99000 > {hwmon}/temp1_input   (the PCI temperature, millidegrees)
  systemctl kill -s KILL policy_agent; systemctl status policy_agent
Simulated devices: the fan daemon's sysfs and its state under
{var}, the fault LED at {led}, the watchdog device /dev/watchdog1.
Leave with 'exit'."""


def boot():
    """The booted BMC, or None (said in one line) where it cannot boot."""
    bmc = booted.BootedBmc()
    try:
        bmc.start()
        return bmc
    except (booted.BootError, booted.NotBuilt, OSError,
            subprocess.SubprocessError) as e:
        reason = str(e).strip().splitlines()[0] if str(e).strip() else \
            type(e).__name__
        print("The BMC cannot boot in a container here ({}); playing the "
              "scenes in namespaces instead.".format(reason))
        return None


def open_booted_shell(bmc):
    show.section("Booted BMC shell")
    show.lines(BOOTED_SHELL_HELP.format(
        var=booted.VAR, led=booted.PLATFORM + "/" + booted.LED,
        hwmon=booted.HWMON))
    bmc.shell()
    return 0


def open_shell():
    show.section("Virtual BMC shell")
    show.lines(SHELL_HELP.format(build=vbmc.build_dir()))
    state = "/run/devsim"
    os.makedirs(state, exist_ok=True)
    vbmc.shell({"KORV_DEVSIM": vbmc.devsim_library(),
                "DEVSIM_STATE_DIR": state})
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shell", action="store_true",
                        help="open a shell inside the virtual BMC")
    parser.add_argument("--only", help="play only scenes whose file name "
                        "contains this text")
    args = parser.parse_args()
    failures = 0
    bmc = None
    if not args.only or args.only in "booted" or any(
            args.only in name for name in DAEMON_SCENES):
        bmc = boot()
    if bmc is not None:
        try:
            if args.shell:
                return open_booted_shell(bmc)
            show.section(booted_scene.TITLE)
            try:
                booted_scene.run(bmc)
            except Exception as e:  # keep playing the other scenes
                failures += 1
                show.step("scene failed: {!r}".format(e))
        finally:
            bmc.stop()
    with vbmc.VirtualBmc() as board:
        if args.shell:
            return open_shell()
        for scene in scenes():
            if args.only and args.only not in scene.__name__:
                continue
            if bmc is not None and scene.__name__ in DAEMON_SCENES:
                continue
            show.section(scene.TITLE)
            try:
                scene.run(board)
            except Exception as e:  # keep playing the other scenes
                failures += 1
                show.step("scene failed: {!r}".format(e))
    print()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
