# SPDX-License-Identifier: Apache-2.0
"""jed_flash, unmodified, programs and verifies a real design on the
simulated JTAG master and MachXO2: the flash must equal the file bit for
bit, verification must pass in a second run, from CRLF and LF copies."""

import os
import shutil
import tempfile
import unittest

import jed_board

START = ("Mode: HW , JTAG Frequency: 25000000 Hz\n"
         "LATTICE Device : " + jed_board.DEVICE_NAME + " \n")
VERIFIED = ("Starting to Verify Device . . . This will take a few seconds\n"
            "Verifying CONFIG Flash.. \n"
            "Verifying USERCODE.. \n"
            "Verification Successfull !!\n")


class DesignTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="jed-design-")
        self.addCleanup(shutil.rmtree, self.state, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.state, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def program(self, path):
        r = jed_board.jed_flash(self.state, "-p", path)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout, START + "Program : JEDEC file " + path +
                         "\n" + jed_board.program_progress())
        self.assertEqual(r.returncode, 0)

    def verify(self, path):
        r = jed_board.jed_flash(self.state, "-v", path)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout, START + "Verify : JEDEC file " + path +
                         "\n" + VERIFIED)
        self.assertEqual(r.returncode, 0)

    def assert_flash(self, rows):
        flash = jed_board.read_flash(self.state)
        for r, row in enumerate(rows):
            self.assertEqual(flash[r], row, "row {}".format(r))
        for r in range(len(rows), jed_board.FLASH_ROWS):
            self.assertEqual(flash[r], "0" * 128, "row {}".format(r))

    def test_real_design_then_verify_crlf_and_lf(self):
        with open(jed_board.SAMPLE, "rb") as f:
            crlf = f.read()
        lf_path = self.file("lf.jed", crlf.replace(b"\r\n", b"\n"))
        expected = jed_board.jedec_rows(jed_board.SAMPLE)
        # The file's own description: 5572 fuses set in the rows written.
        self.assertEqual(sum(row.count("1") for row in expected), 5572)

        self.program(jed_board.SAMPLE)
        self.assert_flash(expected)
        regs = jed_board.registers(self.state)
        self.assertEqual(regs["done"], "1")
        self.assertEqual(regs["enabled"], "0")
        self.assertEqual(int(regs["feabits"], 16), 0x0620)
        self.assertEqual(int(regs["usercode"], 16), 0)

        self.verify(jed_board.SAMPLE)
        self.verify(lf_path)

        # Programming from the LF copy writes the same image.
        jed_board.write_flash(self.state, ["1" * 128] * jed_board.FLASH_ROWS)
        self.program(lf_path)
        self.assert_flash(expected)

    def test_list_ending_after_100_rows_programs_zeros_after_it(self):
        rows = jed_board.jedec_rows(jed_board.SAMPLE, 100)
        fuses = [int(c) for row in rows for c in row]
        fuses += [0] * (jed_board.FLASH_ROWS * 128 - len(fuses))
        text = ("\x02*\r\nQF{}*\r\nF0*\r\nL000000\r\n".format(len(fuses)) +
                "\r\n".join(rows) + "\r\n*\r\nC{:04X}*\r\n\x030000".format(
                    jed_board.jedec_checksum(fuses)))
        path = self.file("short.jed", text.encode())
        # Whatever the flash held before, rows 100 on end up zero.
        jed_board.write_flash(self.state, ["1" * 128] * jed_board.FLASH_ROWS)

        self.program(path)
        self.assert_flash(rows)
        self.verify(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
