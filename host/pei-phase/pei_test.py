#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Boots the OVMF images that scripts/host-pei.sh builds under QEMU and
checks KorvPei in the real PEI phase against the tables of expected.py.

    pei_test.py OUT [--run NAME]... [--timeout SECONDS]

OUT holds the images (ovmf.fd, ovmf-early.fd) and the modules built on
their own (modules/ARCH/KorvPei.efi and the compiler flags of each build).
Each run starts the BMC receiver, boots QEMU with the KCS IPMI device
connected to it and the debug console written to OUT/runs/NAME/debug.log,
and waits until ErrorReportTestPei ends QEMU through isa-debug-exit (or
the time-out). Prints one line per check and ends with "N passed, N
failed"; the exit status is 1 when a check failed.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import expected  # noqa: E402
from bmc_receiver import Receiver  # noqa: E402

# ErrorReportTestPei writes 0x10 (done) or 0x11 (failed) to isa-debug-exit,
# which ends QEMU with twice the value plus one.
EXIT_DONE = 0x10 * 2 + 1
EXIT_FAILED = 0x11 * 2 + 1

ROUND_START = re.compile(r"^ErrorReportTest: round (\d+), ")


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def report(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"ok: {what}")
        else:
            self.failed += 1
            print(f"FAIL: {what}")
            for line in detail.splitlines():
                print(f"    {line}")


def qemu_command(image, port, debug_log):
    return [
        "qemu-system-i386", "-nodefaults", "-display", "none",
        "-machine", "pc", "-m", "256", "-no-reboot",
        "-bios", image,
        "-debugcon", f"file:{debug_log}",
        "-global", "isa-debugcon.iobase=0x402",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-chardev",
        f"socket,id=ipmi0,host=127.0.0.1,port={port},reconnect=10",
        "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmi0",
        "-device", "isa-ipmi-kcs,bmc=bmc0",
    ]


def boot(run, out, timeout):
    """Boots one run; returns QEMU's exit status (None after the time-out),
    the seconds it ran, the debug log's lines, the receiver and the run's
    folder."""
    folder = os.path.join(out, "runs", run["name"].replace(" ", "-"))
    os.makedirs(folder, exist_ok=True)
    debug_log = os.path.join(folder, "debug.log")
    requests_log = os.path.join(folder, "requests.log")
    for path in (debug_log, requests_log):
        if os.path.exists(path):
            os.remove(path)
    receiver = Receiver(0, run["answers"], requests_log)
    receiver.start()
    started = time.monotonic()
    with open(os.path.join(folder, "qemu.log"), "w") as qemu_log:
        qemu = subprocess.Popen(
            qemu_command(os.path.join(out, run["image"]), receiver.port,
                         debug_log),
            stdin=subprocess.DEVNULL, stdout=qemu_log,
            stderr=subprocess.STDOUT)
        try:
            status = qemu.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
            status = None
    seconds = time.monotonic() - started
    receiver.stop()
    receiver.join(timeout=5)
    lines = []
    if os.path.exists(debug_log):
        with open(debug_log, encoding="latin-1") as f:
            lines = [line.rstrip("\r\n") for line in f]
    return status, seconds, lines, receiver, folder


def rounds_of(lines):
    """The lines of every round, and the test module's lines outside them."""
    inside, stray = [], []
    current = None
    for line in lines:
        start = ROUND_START.match(line)
        if current is None and start:
            current = start.group(1)
        if current is not None:
            inside.append(line)
            if line == f"ErrorReportTest: round {current} done":
                current = None
        elif line.startswith("ErrorReportTest:"):
            stray.append(line)
    return inside, stray


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f"line {i + 1}:\n  got:  {g!r}\n  want: {w!r}"
    if len(got) != len(want):
        extra = got[len(want):] or want[len(got):]
        which = "got" if len(got) > len(want) else "missing"
        return (f"{len(got)} lines, want {len(want)}; {which}: "
                f"{extra[0]!r}")
    return ""


def request_difference(received, errors):
    if errors:
        return "\n".join(errors)
    for i, (req, want) in enumerate(zip(received, expected.REQUESTS)):
        got = req.key()
        if got[:3] != want[:3]:
            return (f"request {i + 1}: netfn, LUN, command "
                    f"{got[0]:#04x}, {got[1]}, {got[2]:#04x}, want "
                    f"{want[0]:#04x}, {want[1]}, {want[2]:#04x}")
        if got[3] != want[3]:
            if len(got[3]) != len(want[3]):
                return (f"request {i + 1} (command {want[2]:#04x}): "
                        f"{len(got[3])} data bytes, want {len(want[3])}")
            at = next(j for j in range(len(want[3]))
                      if got[3][j] != want[3][j])
            return (f"request {i + 1} (command {want[2]:#04x}): data byte "
                    f"{at} is {got[3][at]:#04x}, want {want[3][at]:#04x}")
    if len(received) != len(expected.REQUESTS):
        return (f"{len(received)} requests, want {len(expected.REQUESTS)}:\n"
                + "\n".join(str(r) for r in received))
    return ""


def dispatch_difference(lines, before_memory):
    install = f"Install PPI: {expected.ERROR_REPORT_PPI_GUID}"
    installs = [i for i, line in enumerate(lines) if line == install]
    memory = [i for i, line in enumerate(lines)
              if line.startswith("PeiInstallPeiMemory ")]
    if len(installs) != 1 or len(memory) != 1:
        return (f"{len(installs)} lines {install!r} and {len(memory)} "
                "lines 'PeiInstallPeiMemory', want one each")
    if (installs[0] < memory[0]) != before_memory:
        return (f"ERROR_REPORT_PPI installed "
                f"{'before' if installs[0] < memory[0] else 'after'} "
                "memory")
    present = [f"{line!r}" for line in lines
               for absent in expected.ABSENT if absent in line]
    if present:
        return "unexpected messages:\n" + "\n".join(present)
    return ""


def check_run(checks, run, out, timeout):
    name = run["name"]
    status, seconds, lines, receiver, folder = boot(run, out, timeout)
    ended = {EXIT_DONE: "done", EXIT_FAILED: "failed",
             None: f"timed out after {timeout} s"}.get(status,
                                                       f"status {status}")
    checks.report(status == EXIT_DONE,
                  f"{name}: QEMU ended by the test module's isa-debug-exit "
                  f"write ({ended}, {seconds:.1f} s)",
                  f"see {folder}/debug.log and qemu.log")
    checks.report(
        not request_difference(receiver.requests, receiver.errors),
        f"{name}: the BMC received the {len(expected.REQUESTS)} requests "
        "byte for byte",
        request_difference(receiver.requests, receiver.errors))
    inside, stray = rounds_of(lines)
    difference = first_difference(inside, run["rounds"])
    if stray:
        difference += "\nlines outside the rounds:\n" + "\n".join(stray)
    checks.report(not difference,
                  f"{name}: the two rounds' debug-log lines", difference)
    checks.report(
        not dispatch_difference(lines, run["before_memory"]),
        f"{name}: ERROR_REPORT_PPI installed once, "
        f"{'before' if run['before_memory'] else 'after'} memory, "
        "no failure message",
        dispatch_difference(lines, run["before_memory"]))


# The machine types of the PE/COFF headers.
MACHINES = {"IA32": 0x014C, "X64": 0x8664}


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def check_modules(checks, out):
    for arch, machine in MACHINES.items():
        folder = os.path.join(out, "modules", arch)
        efi = os.path.join(folder, "KorvPei.efi")
        flags_file = os.path.join(folder, "cc-flags")
        found = pe_machine(efi) if os.path.exists(efi) else None
        flags = ""
        if os.path.exists(flags_file):
            with open(flags_file) as f:
                flags = f.read().split()
        problems = []
        if found != machine:
            problems.append(f"{efi}: machine {found}, want {machine:#06x}")
        if "-Werror" not in flags or any(
                f.startswith("-Wno-error") for f in flags):
            problems.append(f"compiler flags without -Werror, or with "
                            f"-Wno-error: {' '.join(flags)}")
        checks.report(not problems,
                      f"KorvPei built by EDK II for {arch}, warnings as "
                      "errors", "\n".join(problems))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--run", action="append",
                        choices=[r["name"] for r in expected.RUNS])
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    checks = Checks()
    check_modules(checks, args.out)
    for run in expected.RUNS:
        if args.run and run["name"] not in args.run:
            continue
        check_run(checks, run, args.out, args.timeout)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
