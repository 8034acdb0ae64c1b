# SPDX-License-Identifier: Apache-2.0
"""regulator_tool setting up the board's voltage regulators on I2C bus 4."""

import os
import shutil
import sys
import tempfile

import show
import vbmc

sys.path.insert(0, os.path.join(vbmc.repo_root(), "sim", "devsim", "i2c"))
import smbus_state  # noqa: E402

TITLE = "regulator_tool: voltage-regulator settings over SMBus"

TOOL = "bmc/regulator_tool/regulator_tool"

# The registers the settings touch, as the regulators come up: the PAGE
# register, the access register on page 0x3F and the trims on page 0x2F.
STARTING = {
    (0x38, None, 0x00): 0x00,
    (0x38, 0x3F, 0x27): 0x0000,
    (0x38, 0x2F, 0x13): 0x1F40,
    (0x38, 0x2F, 0x39): 0x02C8,
    (0x56, None, 0x00): 0x00,
    (0x56, 0x3F, 0x27): 0x0000,
    (0x56, 0x2F, 0x11): 0x0A64,
    (0x56, 0x2F, 0x12): 0x0A5A,
    (0x56, 0x2F, 0x35): 0x0190,
    (0x56, 0x2F, 0x37): 0x0190,
    (0x10, None, 0x39): 0x11,
    (0x10, None, 0x38): 0xA7,
}


def label(key):
    addr, page, reg = key
    chip = smbus_state.DEVICES[addr][0]
    where = "PAGE" if page is None and reg == 0x00 and addr != 0x10 else (
        "reg 0x{:02x}".format(reg) if page is None else
        "page 0x{:02x} reg 0x{:02x}".format(page, reg))
    return "{:9} 0x{:02x}  {}".format(chip, addr, where)


def is_word(key):
    addr, page, reg = key
    return page is not None and smbus_state.DEVICES[addr][2][reg]


def registers_table(before, after):
    out = ["{:34} {:>8} {:>8}".format("register", "before", "after")]
    for key in STARTING:
        b, a = before[key], after[key]
        digits = 4 if is_word(key) else 2
        out.append("{:34} {:>8} {:>8}{}".format(
            label(key), "0x{:0{}x}".format(b, digits),
            "0x{:0{}x}".format(a, digits),
            "   <- changed" if a != b else ""))
    return "\n".join(out)


def play(title, settings=None):
    state = tempfile.mkdtemp(prefix="vr-scene-")
    try:
        smbus_state.write_registers(state, STARTING)
        if settings:
            smbus_state.write_settings(state, settings)
        show.step(title)
        before = smbus_state.read_registers(state)
        r = vbmc.run_tool(TOOL, state_dir=state)
        after = smbus_state.read_registers(state)
        show.lines("$ regulator_tool    -> exit status {}{}".format(
            r.returncode, "" if r.stdout or r.stderr else ", no output"))
        show.lines(r.stdout + r.stderr)
        show.lines(registers_table(before, after))
        return smbus_state.read_log(state)
    finally:
        shutil.rmtree(state, ignore_errors=True)


def run(board):
    del board  # the tool needs only the simulated bus
    log = play("all three regulators answer")
    show.step("the transfers on the bus, in order (register 0x27 holds the "
              "access value while the trims are written):")
    show.lines("\n".join(log))

    play("a kernel driver has claimed the pxe1110c at 0x56",
         {"busy": "0x56"})
    play("the pxe1110c fails the read of its 0x35 trim",
         {"fail_read": "0x56:0x35"})
