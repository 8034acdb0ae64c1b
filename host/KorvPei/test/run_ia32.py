# SPDX-License-Identifier: Apache-2.0
"""Builds the KorvPei unit test for IA32 with the i686 cross compiler and
runs it: the module's unmodified sources (those its .inf lists), the
generated AutoGen files, the stand-in headers, the fake PEI core and the
test, so that the layout checked is the 32-bit one the firmware has.

Exit status 77 (skipped) when the compiler is missing or this machine
cannot run 32-bit x86 programs.

Usage: run_ia32.py MODULE_DIR SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys

COMPILER = "i686-linux-gnu-gcc"
SKIP = 77

# The firmware's GCC flags for IA32 align 64-bit fields as the UEFI
# specification asks (-malign-double); the warnings match the native build.
FLAGS = ["-std=gnu11", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
         "-malign-double", "-static"]
MODULE_FLAGS = ["-Wno-unused-parameter"]


def run(command):
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, check=True)


def is_ia32_executable(path):
    with open(path, "rb") as f:
        header = f.read(20)
    # ELF class 1 (32-bit), machine 3 (Intel 80386).
    return (header[:4] == b"\x7fELF" and header[4] == 1
            and int.from_bytes(header[18:20], "little") == 3)


def main(module_dir, scratch):
    compiler = shutil.which(COMPILER)
    if compiler is None:
        print(COMPILER + " not installed: skipped")
        return SKIP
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
         os.path.join(module_dir, "test", "korvpei_test.c"),
         "-o", binary])
    if not is_ia32_executable(binary):
        print("not an IA32 executable: " + binary)
        return 1
    try:
        return subprocess.run([binary]).returncode
    except OSError as e:
        print("cannot run 32-bit x86 programs here ({}): skipped".format(e))
        return SKIP


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
