# SPDX-License-Identifier: Apache-2.0
"""Boots the emulated BMC (QEMU ast2500-evb, the board's AST2500) from
build-arm-bmc/.

  --mode test   runs the tests inside (korv-arm-tests.service), writes the
                console to console.log, serves the tests' requests to
                QEMU's monitor and ends with "N passed, N failed"
  --mode scene  plays the daemons' scene inside and shows the console
  --mode shell  a root login on the serial console (Ctrl-A X quits)

The image is booted with -snapshot: nothing the BMC writes reaches the
image. QEMU runs under a hard timeout in the test and scene modes.
"""

import argparse
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The board's devices QEMU adds to the evaluation board: the GPUs' bus
# switch, a pca9546 at 0x70 on the SoC's I2C bus 5 (the board's tree
# names it; its channels 0 and 1 are the kernel's i2c-14 and i2c-15), and
# the two GPUs' temperature sensors behind it at 0x4f (the switch's
# channel buses are named i2c.0 to i2c.3).
DEVICES = [
    "pca9546,bus=aspeed.i2c.bus.5,address=0x70,id=gpumux",
    "tmp105,bus=i2c.0,address=0x4f,id=gpu1",
    "tmp105,bus=i2c.1,address=0x4f,id=gpu2",
]


def qemu_command(image, mode, qmp_path):
    argv = [
        "qemu-system-arm", "-M", "ast2500-evb", "-m", "1G",
        "-kernel", os.path.join(image, "zImage"),
        "-dtb", os.path.join(image, "board.dtb"),
        "-initrd", os.path.join(image, "initrd.img"),
        "-append", "console=ttyS4,115200n8 root=LABEL=root rw rootwait "
                   "korv.mode=" + mode,
        "-drive", "file={},if=sd,format=raw,index=0".format(
            os.path.join(image, "rootfs.ext4")),
        "-snapshot", "-no-reboot",
        "-qmp", "unix:{},server=on,wait=off".format(qmp_path),
    ]
    for device in DEVICES:
        argv += ["-device", device]
    if mode == "shell":
        argv += ["-nographic"]
    else:
        argv += ["-display", "none", "-serial", "stdio", "-monitor", "none"]
    return argv


class Qmp:
    """QEMU's machine protocol over its UNIX socket."""

    def __init__(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.file = self.sock.makefile("rw")
        self._reply()  # the greeting
        self.execute({"execute": "qmp_capabilities"})

    def _reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("QEMU closed its monitor")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, request):
        self.file.write(json.dumps(request) + "\n")
        self.file.flush()
        return self._reply()

    def close(self):
        try:
            self.file.close()
        except OSError:
            pass  # QEMU has gone
        self.sock.close()


def run_console(args, mode):
    # The QMP socket's folder goes when the run ends, however it ends.
    with tempfile.TemporaryDirectory(prefix="korv-arm-") as tmp:
        return console_run(args, mode, tmp)


def console_run(args, mode, tmp):
    image = args.image
    qmp_path = os.path.join(tmp, "qmp.sock")
    log_path = os.path.join(image, "console.log" if mode == "test"
                            else "console-{}.log".format(mode))
    proc = subprocess.Popen(qemu_command(image, mode, qmp_path),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    qmp = Qmp(qmp_path)
    passed = failed = skipped = 0
    ended = False
    start = time.monotonic()
    deadline = start + args.timeout
    pending = b""
    with open(log_path, "w") as log:
        while time.monotonic() < deadline and not ended:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                log.write(line + "\n")
                log.flush()
                if args.verbose or mode != "test":
                    print(line, flush=True)
                # systemd may write its own text on the same line.
                m = re.search(
                    r"KORV-(QMP|TEST|NOTE|TESTS-END|SCENE-END)\b ?(.*)", line)
                if not m:
                    continue
                kind, rest = m.groups()
                if kind == "QMP":
                    reply = qmp.execute(json.loads(rest))
                    log.write("host: QMP {} -> {}\n".format(
                        rest, json.dumps(reply)))
                elif kind in ("TESTS-END", "SCENE-END"):
                    ended = True
                elif kind == "NOTE":
                    if mode == "test":
                        print(rest, flush=True)
                else:
                    if mode == "test":
                        print(line[m.start():], flush=True)
                    word = rest.split(" ", 1)[0]
                    passed += word == "ok"
                    failed += word == "FAIL"
                    skipped += word == "skip"
    seconds = time.monotonic() - start
    try:
        qmp.execute({"execute": "quit"})
    except (OSError, EOFError):
        pass
    qmp.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    if not ended:
        why = ("QEMU ended" if proc.returncode is not None and
               time.monotonic() < deadline else
               "the hard timeout of {} s passed".format(args.timeout))
        print("emulated BMC: {} before the {} ended (console: {})".format(
            why, "tests" if mode == "test" else "scene", log_path))
        failed += 1
    if mode == "test":
        if skipped:
            print("{} skipped".format(skipped))
        print("console: {}; {:.0f} s".format(log_path, seconds))
        print("{} passed, {} failed".format(passed, failed))
    return 0 if failed == 0 and (passed or mode != "test") else 1


def run_shell(args):
    with tempfile.TemporaryDirectory(prefix="korv-arm-") as tmp:
        argv = qemu_command(args.image, "shell",
                            os.path.join(tmp, "qmp.sock"))
        print("emulated BMC: log in as root (no password); Ctrl-A X quits "
              "QEMU")
        return subprocess.call(argv)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--mode", choices=("test", "scene", "shell"),
                        default="test")
    parser.add_argument("--timeout", type=int, default=int(
        os.environ.get("KORV_ARM_TIMEOUT", "1200")))
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the whole console")
    args = parser.parse_args()
    if args.mode == "shell":
        return run_shell(args)
    return run_console(args, args.mode)


if __name__ == "__main__":
    sys.exit(main())
