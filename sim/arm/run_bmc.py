# SPDX-License-Identifier: Apache-2.0
"""Boots the emulated BMC (QEMU ast2500-evb, the board's AST2500) from
build-arm-bmc/.

  --mode test   runs the tests inside (korv-arm-tests.service), writes the
                console to console.log, serves the tests' requests to
                QEMU's monitor and ends with "N passed, N failed";
                --only PATTERN runs the test files that match it
  --mode scene  plays the daemons' scene inside and shows the console
  --mode shell  a root login on the serial console (Ctrl-A X quits)

The image is booted as a snapshot: nothing the BMC writes reaches it. The
BMC's read-write partition is a disk of its own on the second SD slot,
made fresh for each run (rwfs.ext4 beside the image, kept for a look
afterwards). QEMU runs under a hard timeout in the test and scene modes.

What the BMC asks of the host, each a line on its console (UART5):
  KORV-QMP <json>            a request to QEMU's monitor; the reply (with
                             the request's "id") goes back on the BMC's
                             UART1 (ttyS0) as one line of JSON. Requests
                             named korv-* the host answers itself
                             (korv-resets: the resets seen so far).
  KORV-RESET-EXPECTED <why>  the BMC is about to be reset ("reboot", or
                             "watchdog": its watchdog is left to expire);
                             a reset that comes unannounced, or a kernel
                             panic, ends the run as a failure.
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
# channel buses are named i2c.0 to i2c.3); the board's DIMM temperature
# sensor beside the evaluation board's own TMP105 (temp_pci, 0x4d) on
# bus 7.
DEVICES = [
    "pca9546,bus=aspeed.i2c.bus.5,address=0x70,id=gpumux",
    "tmp105,bus=aspeed.i2c.bus.7,address=0x4c,id=temp_dimm",
    "tmp105,bus=i2c.0,address=0x4f,id=gpu1",
    "tmp105,bus=i2c.1,address=0x4f,id=gpu2",
]

# The read-write partition's size: SD cards come in powers of two.
RWFS_SIZE = "64M"

# What the console shows when the kernel gives up (it then resets the
# SoC at once: CONFIG_PANIC_TIMEOUT=-1).
PANIC = "Kernel panic - not syncing"


def make_rwfs(path):
    """A fresh, empty read-write partition, labelled as the initrd looks
    for it."""
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "rwfs", path,
                    RWFS_SIZE], check=True, stdout=subprocess.DEVNULL)


def qemu_command(image, mode, tmp, only=None):
    root = os.path.join(image, "rootfs.ext4")
    argv = [
        "qemu-system-arm", "-M", "ast2500-evb", "-m", "1G",
        "-kernel", os.path.join(image, "zImage"),
        "-dtb", os.path.join(image, "board.dtb"),
        "-initrd", os.path.join(image, "initrd.img"),
        "-append", "console=ttyS4,115200n8 root=LABEL=root rw rootwait "
                   "korv.mode=" + mode +
                   (" korv.only=" + only if only else ""),
        # The image as a snapshot, the read-write partition written.
        "-drive", "file={},if=sd,format=raw,index=0,snapshot=on".format(
            root),
        "-drive", "file={},if=sd,format=raw,index=1".format(
            os.path.join(image, "rwfs.ext4")),
        "-qmp", "unix:{},server=on,wait=off".format(
            os.path.join(tmp, "qmp.sock")),
    ]
    for device in DEVICES:
        argv += ["-device", device]
    if mode == "shell":
        # The console on the terminal, UART1 unconnected; a reset boots
        # the BMC again.
        argv += ["-nographic", "-serial", "mon:stdio", "-serial", "null"]
    else:
        argv += ["-display", "none", "-monitor", "none",
                 "-serial", "stdio",
                 "-serial", "unix:{},server=on,wait=off".format(
                     os.path.join(tmp, "reply.sock"))]
    return argv


def connect(path, timeout=30):
    """A connection to one of QEMU's UNIX sockets, once QEMU listens."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Qmp:
    """QEMU's machine protocol over its UNIX socket. Events that come in
    (between replies or on their own) are kept until taken."""

    def __init__(self, path):
        self.sock = connect(path)
        self.buffer = b""
        self.events = []
        self._reply()  # the greeting
        self.execute({"execute": "qmp_capabilities"})

    def _messages(self, block):
        """Reads what QEMU has sent (waiting for it when block); returns
        the complete messages."""
        flags = 0 if block else socket.MSG_DONTWAIT
        try:
            data = self.sock.recv(65536, flags)
        except BlockingIOError:
            return []
        if not data:
            raise EOFError("QEMU closed its monitor")
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        return [json.loads(line) for line in lines if line.strip()]

    def _reply(self):
        while True:
            reply = None
            for message in self._messages(block=True):
                if "event" in message:
                    self.events.append(message)
                elif reply is None:
                    reply = message
            if reply is not None:
                return reply

    def execute(self, request):
        self.sock.sendall((json.dumps(request) + "\n").encode())
        return self._reply()

    def receive(self):
        """Keeps the events QEMU has sent unasked."""
        self.events += [m for m in self._messages(block=False)
                        if "event" in m]

    def take_events(self):
        events, self.events = self.events, []
        return events

    def close(self):
        self.sock.close()


class Resets:
    """The BMC's resets: each announced by the BMC (KORV-RESET-EXPECTED)
    or not, with what QEMU said of it. The SoC's own reboot goes through
    a watchdog too (the kernel's restart handler arms one for 128 ms), so
    QEMU reports every reset as its watchdog's; the time from the
    announcement tells a watchdog left to expire from a reboot."""

    def __init__(self):
        self.seen = []
        self.expected = None  # (why, when announced)
        self.watchdog = False  # a WATCHDOG event since the last reset

    def expect(self, why):
        self.expected = (why, time.monotonic())

    def on_event(self, event):
        """Takes a QMP event; returns a reset's record, or None."""
        name = event.get("event")
        if name == "WATCHDOG":
            self.watchdog = event.get("data", {}).get("action") == "reset"
            return None
        if name != "RESET":
            return None
        record = {"qemu": "watchdog" if self.watchdog else
                  event.get("data", {}).get("reason", "unknown"),
                  "expected": None, "seconds": None}
        self.watchdog = False
        if self.expected:
            why, when = self.expected
            record["expected"] = why
            record["seconds"] = round(time.monotonic() - when, 1)
            self.expected = None
        self.seen.append(record)
        return record


class Run:
    """One boot of QEMU, through the BMC's resets, in the test or scene
    mode: its console read, the BMC's requests served."""

    def __init__(self, args, mode, tmp):
        self.args = args
        self.mode = mode
        self.log_path = os.path.join(args.image, "console.log"
                                     if mode == "test" else
                                     "console-{}.log".format(mode))
        make_rwfs(os.path.join(args.image, "rwfs.ext4"))
        self.proc = subprocess.Popen(
            qemu_command(args.image, mode, tmp, args.only),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.qmp = Qmp(os.path.join(tmp, "qmp.sock"))
        self.reply = connect(os.path.join(tmp, "reply.sock"))
        self.resets = Resets()
        self.counts = {"ok": 0, "FAIL": 0, "skip": 0}
        self.ended = False
        self.failure = None  # why the run ended before its end
        self.log = None

    def show(self, line):
        self.log.write(line + "\n")
        self.log.flush()
        if self.args.verbose or self.mode != "test":
            print(line, flush=True)

    def serve(self, text):
        """Answers a request of the BMC's on UART1."""
        try:
            request = json.loads(text)
        except ValueError:
            # A kernel message cut into the line: the BMC asks again.
            self.log.write("host: not a request: {}\n".format(text))
            return
        if request.get("execute") == "korv-resets":
            reply = {"return": self.resets.seen}
        else:
            reply = self.qmp.execute(request)
        if "id" in request:
            reply["id"] = request["id"]
        self.log.write("host: QMP {} -> {}\n".format(text, json.dumps(reply)))
        self.reply.sendall((json.dumps(reply) + "\n").encode())

    def on_line(self, line):
        self.show(line)
        if PANIC in line:
            self.failure = "the BMC's kernel panicked"
            return
        # systemd may write its own text on the same line.
        m = re.search(r"KORV-(QMP|TEST|NOTE|TESTS-END|SCENE-END|"
                      r"RESET-EXPECTED)\b ?(.*)", line)
        if not m:
            return
        kind, rest = m.groups()
        if kind == "QMP":
            self.serve(rest)
        elif kind == "RESET-EXPECTED":
            self.resets.expect(rest.strip())
        elif kind in ("TESTS-END", "SCENE-END"):
            self.ended = True
        elif kind == "NOTE":
            if self.mode == "test":
                print(rest, flush=True)
        else:
            if self.mode == "test":
                print(line[m.start():], flush=True)
            word = rest.split(" ", 1)[0]
            if word in self.counts:
                self.counts[word] += 1

    def on_events(self):
        for event in self.qmp.take_events():
            record = self.resets.on_event(event)
            if record is None:
                continue
            self.show("host: the BMC was reset: {}".format(
                json.dumps(record)))
            if record["expected"] is None:
                self.failure = "the BMC was reset unexpectedly ({})".format(
                    record["qemu"])
                return

    def read_console(self, pending):
        """Handles the console's complete lines; returns what is left."""
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            self.failure = self.failure or "QEMU ended"
            return pending
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            self.on_line(raw.decode("utf-8", "replace").rstrip("\r"))
            if self.failure:
                break
        return pending

    def loop(self):
        deadline = time.monotonic() + self.args.timeout
        pending = b""
        while not self.ended and not self.failure:
            if time.monotonic() > deadline:
                self.failure = "the hard timeout of {} s passed".format(
                    self.args.timeout)
                break
            ready, _, _ = select.select(
                [self.proc.stdout, self.qmp.sock], [], [], 1.0)
            if self.qmp.sock in ready:
                self.qmp.receive()
            self.on_events()
            if self.proc.stdout in ready and not self.failure:
                pending = self.read_console(pending)
            elif not ready and self.proc.poll() is not None:
                self.failure = "QEMU ended"

    def stop(self):
        try:
            self.qmp.execute({"execute": "quit"})
        except (OSError, EOFError):
            pass  # QEMU has gone
        self.qmp.close()
        self.reply.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def run(self):
        start = time.monotonic()
        with open(self.log_path, "w") as self.log:
            try:
                self.loop()
            finally:
                self.stop()
        seconds = time.monotonic() - start
        failed = self.counts["FAIL"]
        if not self.ended:
            print("emulated BMC: {} before the {} ended (console: {})".format(
                self.failure or "QEMU ended",
                "tests" if self.mode == "test" else "scene", self.log_path))
            failed += 1
        if self.mode == "test":
            if self.counts["skip"]:
                print("{} skipped".format(self.counts["skip"]))
            if self.resets.seen:
                print("{} resets of the BMC, all announced".format(
                    len(self.resets.seen)) if self.ended else
                    "resets of the BMC: {}".format(self.resets.seen))
            print("console: {}; {:.0f} s".format(self.log_path, seconds))
            print("{} passed, {} failed".format(self.counts["ok"], failed))
        return 0 if failed == 0 and (self.counts["ok"] or
                                     self.mode != "test") else 1


def run_console(args, mode):
    # The sockets' folder goes when the run ends, however it ends.
    with tempfile.TemporaryDirectory(prefix="korv-arm-") as tmp:
        return Run(args, mode, tmp).run()


def run_shell(args):
    with tempfile.TemporaryDirectory(prefix="korv-arm-") as tmp:
        make_rwfs(os.path.join(args.image, "rwfs.ext4"))
        argv = qemu_command(args.image, "shell", tmp)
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
    parser.add_argument("--only", metavar="PATTERN",
                        help="run only the test files matching it "
                        "(test_70_*.py)")
    args = parser.parse_args()
    if args.mode == "shell":
        return run_shell(args)
    return run_console(args, args.mode)


if __name__ == "__main__":
    sys.exit(main())
