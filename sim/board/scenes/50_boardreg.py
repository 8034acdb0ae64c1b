# SPDX-License-Identifier: Apache-2.0
"""boardreg reading the board CPLD: its version and registers over the
GPIO-I2C driver, single bits over serial GPIO, a register written and read
back, an offset that is refused and a bus that stops answering."""

import os

import show
import vbmc

TITLE = "boardreg: CPLD version and registers"

TOOL = "bmc/boardreg/boardreg"

# A CPLD with a few registers in use besides its version (0 to 3).
CPLD_VERSION = "2.1.0.7"
REGISTERS = {0x10: 0x5A, 0x11: 0x01, 0x20: 0x3F, 0x21: 0x0C, 0x40: 0x80,
             0x41: 0x02, 0x80: 0xA5, 0xF0: 0x11}
SGPIO_BITS = (0, 1, 2, 3, 8, 12, 40, 41)


def prepare(state):
    os.makedirs(state, exist_ok=True)
    registers = bytearray(256)
    registers[0:4] = bytes(int(p) for p in CPLD_VERSION.split("."))
    for offset, value in REGISTERS.items():
        registers[offset] = value
    with open(os.path.join(state, "gpio-i2c.regs"), "wb") as f:
        f.write(registers)
    bits = bytearray(10)
    for bit in SGPIO_BITS:
        bits[bit // 8] |= 1 << (bit % 8)
    with open(os.path.join(state, "sgpio.bits"), "wb") as f:
        f.write(bits)


def boardreg(state, *args, note=""):
    show.step("boardreg " + " ".join(args) + ("    # " + note if note else ""))
    r = vbmc.run_tool(TOOL, args, state_dir=state)
    text = (r.stdout + r.stderr).strip("\n")
    if text:
        show.lines(text)
    show.lines("(exit status {})".format(r.returncode))
    return r


def run(board):
    state = os.path.join(board.tmp, "cpld")
    prepare(state)
    boardreg(state, "-c")
    boardreg(state, "-I", "-d")
    boardreg(state, "-I", "-w", "0xA1", "-v", "0x43")
    boardreg(state, "-I", "-r", "0xA1")
    boardreg(state, "-S", "-d")
    boardreg(state, "-S", "-w", "79", "-v", "1")
    boardreg(state, "-S", "-r", "79")
    boardreg(state, "-S", "-d")
    boardreg(state, "-S", "-r", "300",
             note="past the 80 bits: refused, not cut to bit 44")
    with open(os.path.join(state, "gpio-i2c.conf"), "w") as f:
        f.write("fail=read\nerrno=110\n")
    boardreg(state, "-c", note="the GPIO-I2C bus stops answering")
