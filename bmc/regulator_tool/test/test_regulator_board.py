# SPDX-License-Identifier: Apache-2.0
"""regulator_tool, unmodified, against the simulated I2C bus 4: the register
values it leaves, the transfers it makes, its messages and exit statuses."""

import errno
import os
import random
import shutil
import sys
import tempfile
import unittest

import boardtest
import vbmc

boardtest.enter()

sys.path.insert(0, os.path.join(vbmc.repo_root(), "sim", "devsim", "i2c"))
import smbus_state  # noqa: E402

TOOL = "bmc/regulator_tool/regulator_tool"
PAGED = (0x38, 0x56)

# The settings, written out from the board's regulator table:
# (address, access, register, bits to set, bits to clear).
PXE1610C = [
    (0x38, "byte", 0x00, 0x3F, 0x00FF),
    (0x38, "word", 0x27, 0x4E91, 0xFFFF),
    (0x38, "byte", 0x00, 0x2F, 0x00FF),
    (0x38, "word", 0x13, 0x0002, 0x00FF),
    (0x38, "word", 0x39, 0x009B, 0x03FF),
    (0x38, "byte", 0x00, 0x3F, 0x00FF),
    (0x38, "word", 0x27, 0x0000, 0xFFFF),
]
PXE1110C = [
    (0x56, "byte", 0x00, 0x3F, 0x00FF),
    (0x56, "word", 0x27, 0x4E91, 0xFFFF),
    (0x56, "byte", 0x00, 0x2F, 0x00FF),
    (0x56, "word", 0x11, 0x00F8, 0x00FF),
    (0x56, "word", 0x35, 0x009E, 0x03FF),
    (0x56, "word", 0x12, 0x00FD, 0x00FF),
    (0x56, "word", 0x37, 0x009B, 0x03FF),
    (0x56, "byte", 0x00, 0x3F, 0x00FF),
    (0x56, "word", 0x27, 0x0000, 0xFFFF),
]
IR38163 = [
    (0x10, "byte", 0x39, 0x00, 0x00FF),
    (0x10, "byte", 0x38, 0x00, 0x0F),
]
DEVICES = [PXE1610C, PXE1110C, IR38163]


def starting_registers():
    """Distinct values in every register of every page, with bits both
    inside and outside each step's mask, so that a write to the wrong page,
    a lost bit or a missing merge all show."""
    rng = random.Random(0x4E91)
    registers = {}
    for addr, page, reg, word in smbus_state.cells():
        registers[(addr, page, reg)] = rng.getrandbits(16 if word else 8)
    for addr in PAGED:
        registers[(addr, None, 0x00)] = 0x00
    # The ir38163's 0x38: upper four bits kept, lower four cleared.
    registers[(0x10, None, 0x38)] = 0xA7
    return registers


def cell(registers, addr, reg):
    if addr in PAGED and reg != 0x00:
        return addr, registers[(addr, None, 0x00)], reg
    return addr, None, reg


def play(registers, steps):
    """The register file after steps, and the transfers they make, by the
    table's rules: a mask covering the access width writes the bits to set
    alone; any other mask reads, clears the mask and sets the bits."""
    registers = dict(registers)
    transfers = []
    current = None
    for addr, access, reg, to_set, to_clear in steps:
        if addr != current:
            transfers.append("0x{:02x} address".format(addr))
            current = addr
        width = 0xFF if access == "byte" else 0xFFFF
        digits = 2 if access == "byte" else 4
        key = cell(registers, addr, reg)
        if to_clear & width == width:
            value = to_set & width
        else:
            found = registers[key]
            transfers.append("0x{:02x} read {} 0x{:02x} 0x{:0{}x}".format(
                addr, access, reg, found, digits))
            value = ((found & ~to_clear) | to_set) & width
        transfers.append("0x{:02x} write {} 0x{:02x} 0x{:0{}x}".format(
            addr, access, reg, value, digits))
        registers[key] = value
    return registers, transfers


def all_steps():
    return [s for device in DEVICES for s in device]


class RegulatorToolTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="vr-")
        self.addCleanup(shutil.rmtree, self.state, ignore_errors=True)
        self.start = starting_registers()
        smbus_state.write_registers(self.state, self.start)

    def run_tool(self, args=(), settings=None):
        if settings:
            smbus_state.write_settings(self.state, settings)
        return vbmc.run_tool(TOOL, args, state_dir=self.state)

    def registers(self):
        return smbus_state.read_registers(self.state)

    def test_full_run_leaves_every_register_as_the_table_says(self):
        expected, transfers = play(self.start, all_steps())
        # Spot checks worked out by hand from the starting values.
        self.assertEqual(expected[(0x10, None, 0x38)], 0xA0)
        self.assertEqual(expected[(0x38, None, 0x00)], 0x3F)
        self.assertEqual(expected[(0x56, 0x3F, 0x27)], 0x0000)

        r = self.run_tool()

        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(self.registers(), expected)
        self.assertEqual(smbus_state.read_log(self.state), transfers)

    def test_arguments_are_ignored(self):
        expected, _ = play(self.start, all_steps())
        for args in (["--help"], ["-h", "-x"], ["0x38", "extra", "--"]):
            with self.subTest(args=args):
                smbus_state.write_registers(self.state, self.start)
                r = self.run_tool(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, "", ""))
                self.assertEqual(self.registers(), expected)

    # (case, device settings, steps applied, failing call's message,
    # error number)
    FAILURES = [
        ("second address claimed by a driver", {"busy": "0x56"}, PXE1610C,
         "[VR] Failed to set device address '0x56'", errno.EBUSY),
        ("first address claimed by a driver", {"busy": "0x38,0x10"}, [],
         "[VR] Failed to set device address '0x38'", errno.EBUSY),
        ("node missing", {"absent": "1"}, [],
         "[VR] Failed to open '/dev/i2c-4'", errno.ENOENT),
        ("read of pxe1110c step 5", {"fail_read": "0x56:0x35"},
         PXE1610C + PXE1110C[:4],
         "[VR] Failed to read from device:'0x56' at addr:'0x35'", errno.EIO),
        ("write clearing the pxe1610c access value",
         {"fail_write": "0x38:0x27:2", "fail_errno": errno.ENXIO},
         PXE1610C[:6],
         "[VR] Failed to write to device:'0x38' at addr:'0x27'",
         errno.ENXIO),
        ("ir38163 read-modify-write",
         {"fail_write": "0x10:0x38", "fail_errno": errno.ETIMEDOUT},
         PXE1610C + PXE1110C + IR38163[:1],
         "[VR] Failed to write to device:'0x10' at addr:'0x38'",
         errno.ETIMEDOUT),
    ]

    def test_first_failure_ends_the_run_with_its_error(self):
        for case, settings, applied, message, error in self.FAILURES:
            with self.subTest(case=case):
                smbus_state.write_registers(self.state, self.start)
                expected, _ = play(self.start, applied)

                r = self.run_tool(settings=settings)

                self.assertEqual(r.returncode, error)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "regulator_tool: {}: {}\n".format(
                    message, os.strerror(error)))
                self.assertEqual(self.registers(), expected)

    def test_busy_address_gets_no_transfer(self):
        r = self.run_tool(settings={"busy": "0x56"})
        self.assertEqual(r.returncode, errno.EBUSY)
        log = smbus_state.read_log(self.state)
        self.assertEqual([t for t in log if t.startswith("0x56")],
                         ["0x56 address busy"])
        # Nothing reaches the previous device after the refusal either.
        _, transfers = play(self.start, PXE1610C)
        self.assertEqual(log, transfers + ["0x56 address busy"])

    def test_read_failure_leaves_the_pxe1110c_unlocked_on_the_trim_page(self):
        r = self.run_tool(settings={"fail_read": "0x56:0x35"})
        self.assertEqual(r.returncode, errno.EIO)
        registers = self.registers()
        self.assertEqual(registers[(0x56, None, 0x00)], 0x2F)
        self.assertEqual(registers[(0x56, 0x3F, 0x27)], 0x4E91)
        start_0x11 = self.start[(0x56, 0x2F, 0x11)]
        self.assertEqual(registers[(0x56, 0x2F, 0x11)],
                         (start_0x11 & 0xFF00) | 0x00F8)
        for reg in (0x35, 0x12, 0x37):
            self.assertEqual(registers[(0x56, 0x2F, reg)],
                             self.start[(0x56, 0x2F, reg)])


if __name__ == "__main__":
    boardtest.main()
