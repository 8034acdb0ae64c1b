# SPDX-License-Identifier: Apache-2.0
"""The virtual board: our daemons and tools on a simulated BMC.

Starts a private journal and system bus (with stand-in BMC services where
a scene needs them), then plays each scene under sim/board/scenes in name
order and shows what happened. With --shell, opens a shell inside the
virtual BMC instead, where busctl and journalctl reach the simulated BMC.
"""

import argparse
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.path.insert(0, HERE)

import vbmc  # noqa: E402

vbmc.enter_namespaces()

import show  # noqa: E402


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
    with vbmc.VirtualBmc() as board:
        if args.shell:
            return open_shell()
        for scene in scenes():
            if args.only and args.only not in scene.__name__:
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
