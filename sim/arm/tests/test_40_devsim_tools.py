# SPDX-License-Identifier: Apache-2.0
"""jed_flash, boardreg and cpu_regview on the ARM kernel and C library:
their JTAG, GPIO-I2C and PECI devices have no mainline driver, so the
armel build of the device simulator plays them (LD_PRELOAD), as on the
native virtual board. Proves the armel binaries end to end."""

import os
import shutil
import tempfile
import unittest

import bmc
import jed_board

DEVSIM = "/opt/korv-sim/libdevsim.so"
SAMPLE = "/opt/korv-arm/data/lcmxo2-2000hc.jed"


def tool(state, name, *args, timeout=600):
    env = dict(os.environ, LD_PRELOAD=DEVSIM, DEVSIM_STATE_DIR=state)
    return bmc.BMC.run(["/usr/bin/" + name] + list(args), env=env,
                       timeout=timeout)


class DevsimToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bmc.note("jed_flash, boardreg, cpu_regview: simulated here: their "
                "JTAG, GPIO-I2C and PECI character devices (no mainline "
                "driver or QEMU model), played by the device simulator")

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="devsim-", dir="/run")
        self.addCleanup(shutil.rmtree, self.state, True)

    def test_jed_flash_programs_and_verifies_the_cpld(self):
        r = tool(self.state, "jed_flash", "-p", SAMPLE)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(jed_board.read_flash(self.state)[
            :jed_board.WRITTEN_ROWS], jed_board.jedec_rows(SAMPLE))
        r = tool(self.state, "jed_flash", "-v", SAMPLE)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("Verify : JEDEC file " + SAMPLE, r.stdout)

    def test_boardreg_reads_the_version_and_writes_a_register(self):
        registers = bytearray(256)
        registers[0:4] = bytes((2, 1, 0, 7))
        with open(os.path.join(self.state, "gpio-i2c.regs"), "wb") as f:
            f.write(registers)
        # (arguments, output)
        cases = [
            (["-c"], "\nCPLD Version: 2.1.0.7\n"),
            (["-I", "-w", "0xA1", "-v", "0x43"], "Byte[0xA1] Value: 0x43\n"),
            (["-I", "-r", "0xA1"], "Byte[0xA1]: 0x43\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = tool(self.state, "boardreg", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, out, ""))
        with open(os.path.join(self.state, "gpio-i2c.regs"), "rb") as f:
            self.assertEqual(f.read()[0xA1], 0x43)

    def test_cpu_regview_reads_the_package_over_peci(self):
        with open(os.path.join(self.state, "peci.conf"), "w") as f:
            f.write("threads=4\npkg.2.255=0x0140\n")
        r = tool(self.state, "cpu_regview", "-r")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("Processor package temperature           :       5.00 "
                      "dC rel\n", r.stdout)
        with open(os.path.join(self.state, "peci.log")) as f:
            log = f.read().splitlines()
        self.assertEqual(log[0], "open /dev/peci-0")
        self.assertEqual(log[-1], "close /dev/peci-0")
