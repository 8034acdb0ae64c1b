# SPDX-License-Identifier: Apache-2.0
"""Figures of the emulated AST2500 (QEMU's ast2500-evb): how long its boot
takes to have our daemons and OpenBMC's services active, and what each
costs in memory (RssAnon) and CPU time, idle and after the same signals.

Boots a copy of the image ./scripts/arm-bmc.sh build made, with
bench/arm_bmc_inside.py and a unit that runs it once at boot added, and
prints what it reports on the console. Run as root after the build:

    /usr/bin/python3 bench/arm_bmc.py [--signals 1000]

Prints figures; asserts nothing.
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "sim", "arm"))

import run_bmc  # noqa: E402

IMAGE = os.path.join(TOP, "build-arm-bmc")
MODE = "bench"
UNIT = "korv-arm-bench.service"
UNIT_TEXT = """[Unit]
Description=Figures of the emulated BMC
ConditionKernelCommandLine=korv.mode={mode}
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 -u /opt/korv-arm/arm_bmc_inside.py {signals}
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
"""


def make_image(tmp, signals):
    """A copy of the image in tmp with the bench's script and unit, written
    into the ext4 file with debugfs (the image itself is left as it is)."""
    for name in ("zImage", "initrd.img", "board.dtb"):
        os.symlink(os.path.join(IMAGE, name), os.path.join(tmp, name))
    rootfs = os.path.join(tmp, "rootfs.ext4")
    subprocess.run(["cp", "--sparse=always",
                    os.path.join(IMAGE, "rootfs.ext4"), rootfs], check=True)
    unit = os.path.join(tmp, UNIT)
    with open(unit, "w") as f:
        f.write(UNIT_TEXT.format(mode=MODE, signals=signals))
    script = os.path.join(HERE, "arm_bmc_inside.py")
    commands = "\n".join([
        "cd /opt/korv-arm", "write {} arm_bmc_inside.py".format(script),
        "cd /etc/systemd/system", "write {} {}".format(unit, UNIT),
        "cd multi-user.target.wants",
        "symlink {0} /etc/systemd/system/{0}".format(UNIT), ""])
    subprocess.run(["debugfs", "-w", "-f", "-", rootfs], input=commands,
                   text=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


def run(tmp, timeout):
    """Boots the copy; prints the bench's lines until it ends."""
    qmp_path = os.path.join(tmp, "qmp.sock")
    proc = subprocess.Popen(run_bmc.qemu_command(tmp, MODE, qmp_path),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    qmp = run_bmc.Qmp(qmp_path)
    deadline = time.monotonic() + timeout
    pending = b""
    ended = False
    try:
        while not ended and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                at = line.find("KORV-BENCH")
                if at < 0:
                    continue
                if line[at:].startswith("KORV-BENCH-END"):
                    ended = True
                else:
                    print(line[at + len("KORV-BENCH "):], flush=True)
    finally:
        try:
            qmp.execute({"execute": "quit"})
        except (OSError, EOFError):
            pass
        qmp.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
    if not ended:
        print("the bench did not end (QEMU ended or {} s passed)"
              .format(timeout))
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--signals", type=int, default=1000)
    parser.add_argument("--timeout", type=int, default=1200)
    args = parser.parse_args()
    if shutil.which("debugfs") is None:
        sys.exit("debugfs is missing (package e2fsprogs)")
    if not os.path.exists(os.path.join(IMAGE, "rootfs.ext4")):
        sys.exit("no image: run ./scripts/arm-bmc.sh build first")
    with tempfile.TemporaryDirectory(prefix="korv-arm-bench-",
                                     dir="/var/tmp") as tmp:
        make_image(tmp, args.signals)
        return run(tmp, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
