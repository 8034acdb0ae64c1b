# SPDX-License-Identifier: Apache-2.0
"""Builds the KorvPei unit test for IA32 with the i686 cross compiler and
runs it: the module's unmodified sources (those its .inf lists), the
generated AutoGen files, the stand-in headers, the fake PEI core and the
test, so that the layout checked is the 32-bit one the firmware has.

The program runs directly where the kernel runs 32-bit x86 programs, and
under qemu-i386 where it does not. Exit status 77 (skipped) when the
compiler is missing or neither way works; with CI=true in the environment
that is a failure instead, so that the IA32 check cannot quietly drop out
of a CI run.

Usage: run_ia32.py MODULE_DIR SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys

COMPILER = "i686-linux-gnu-gcc"
EMULATOR = "qemu-i386"
SKIP = 77
FAIL = 1

# The firmware's GCC flags for IA32 align 64-bit fields as the UEFI
# specification asks (-malign-double; the stand-in Base.h stops a build
# without it); the warnings match the native build.
FLAGS = ["-std=gnu11", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
         "-malign-double", "-static"]
MODULE_FLAGS = ["-Wno-unused-parameter"]


def skip(reason):
    """Skipped, except in CI, where a skip would hide a missing check."""
    if os.environ.get("CI") == "true":
        print(reason + ": failed (CI=true, the IA32 check must run)")
        return FAIL
    print(reason + ": skipped")
    return SKIP


def run(command):
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, check=True)


def is_ia32_executable(path):
    with open(path, "rb") as f:
        header = f.read(20)
    # ELF class 1 (32-bit), machine 3 (Intel 80386).
    return (header[:4] == b"\x7fELF" and header[4] == 1
            and int.from_bytes(header[18:20], "little") == 3)


def run_ia32(binary):
    """The test's exit status, or None when 32-bit x86 programs cannot run
    here."""
    try:
        return subprocess.run([binary]).returncode
    except OSError as e:
        print("the kernel does not run 32-bit x86 programs ({})".format(e))
    emulator = shutil.which(EMULATOR)
    if emulator is None:
        print(EMULATOR + " not installed")
        return None
    print("+ " + emulator + " " + binary, flush=True)
    return subprocess.run([emulator, binary]).returncode


def main(module_dir, scratch):
    compiler = shutil.which(COMPILER)
    if compiler is None:
        return skip(COMPILER + " not installed")
    out = os.path.join(scratch, "ia32")
    os.makedirs(out, exist_ok=True)
    inf = os.path.join(module_dir, "KorvPei.inf")
    autogen = os.path.join(module_dir, "harness", "autogen.py")
    run([sys.executable, autogen, inf, out, os.path.dirname(module_dir)])
    sources = subprocess.run(
        [sys.executable, autogen, "--sources", inf], check=True,
        capture_output=True, text=True).stdout.split()

    includes = ["-I" + out, "-I" + os.path.join(module_dir, "harness"),
                "-I" + os.path.join(module_dir, "harness", "include"),
                "-I" + os.path.join(module_dir, "Include"),
                "-I" + module_dir]
    objects = []
    for source in sources:
        obj = os.path.join(out, os.path.basename(source) + ".o")
        run([compiler] + FLAGS + MODULE_FLAGS + includes +
            ["-include", os.path.join(out, "AutoGen.h"), "-c",
             os.path.join(module_dir, source), "-o", obj])
        objects.append(obj)
    binary = os.path.join(out, "korvpei_test_ia32")
    run([compiler] + FLAGS + includes + objects +
        [os.path.join(out, "AutoGen.c"),
         os.path.join(module_dir, "harness", "fake_pei.c"),
         os.path.join(module_dir, "harness", "fake_debug.c"),
         os.path.join(module_dir, "test", "korvpei_test.c"),
         "-o", binary])
    if not is_ia32_executable(binary):
        print("not an IA32 executable: " + binary)
        return FAIL
    status = run_ia32(binary)
    if status is None:
        return skip("cannot run 32-bit x86 programs here")
    return status


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
