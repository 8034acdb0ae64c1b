# SPDX-License-Identifier: Apache-2.0
"""jed_flash, unmodified, on the simulated JTAG master: start-up statuses,
the requests that reach the driver, operations that fail (another ID code,
a row that stays busy, a verification difference, failing requests) and
JEDEC files refused before anything is erased."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import jed_board

HW = "Mode: HW , JTAG Frequency: 25000000 Hz\n"
DEVICE = "LATTICE Device : " + jed_board.DEVICE_NAME + " \n"
USAGE = ("CPLD Update Tool\nVer: 1.0\nUsage: update_cpld.sh [options]\n\n"
         "Options:\n"
         " -h | --help                   Print this message\n"
         " -p | --program                Program cpld and verify\n"
         " -f | --frequency              frequency\n"
         " -s | --software               SW mode\n")
EIO = ": Input/output error\n"
START_UP = ["get_freq", "runtest mode=0 reset=1 end=0 tck=0",
            "sir mode=0 len=8 tdi=0xe0 end=0",
            "sdr mode=0 dir=0 len=32 end=0 data=0x12bb043"]
SAMPLE = jed_board.SAMPLE


def word(row, index):
    """Word index of a row string, packed as the data scans shift it."""
    return int(row[32 * index:32 * (index + 1)][::-1], 2)


class JedFlashBoardTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="jed-board-")
        self.addCleanup(shutil.rmtree, self.state, ignore_errors=True)
        # Something programmed already, so that changes show.
        self.before = ["01" * 64] * jed_board.FLASH_ROWS
        jed_board.write_flash(self.state, self.before)

    def run_tool(self, *args, stdin=None, **settings):
        settings.setdefault("log", 1)
        jed_board.configure(self.state, **settings)
        log = os.path.join(self.state, "jtag.log")
        if os.path.exists(log):
            os.remove(log)
        return jed_board.jed_flash(self.state, *args, stdin=stdin)

    def expect(self, r, status, out, err=""):
        self.assertEqual(r.stdout, out)
        self.assertEqual(r.stderr, err)
        self.assertEqual(r.returncode, status)

    def file(self, name, data):
        path = os.path.join(self.state, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def sample(self):
        with open(SAMPLE, "rb") as f:
            return f.read()

    def assert_flash_untouched(self):
        self.assertEqual(jed_board.read_flash(self.state), self.before)

    # -- start-up ---------------------------------------------------------

    def test_start_up_statuses(self):
        cases = [
            ("missing node", {"absent": 1}, ["-e"], 1, "",
             "Can't open /dev/aspeed-jtag, please install driver!! \n"
             ": No such file or directory\n"),
            ("frequency request fails", {"fail": "get_freq"}, ["-e"], 1, "",
             "ioctl JTAG run reset fail!\n" + EIO +
             "Jtag freq error !! \n" + EIO),
            ("unknown device", {"idcode": "0x12345678"}, ["-e"], 255,
             HW + "LATTICE Device - Unknown Dev ID: 12345678 \n", ""),
            ("no arguments", {}, [], 0, USAGE, ""),
            ("-h", {}, ["-h"], 0, USAGE, ""),
            ("-s alone", {}, ["-s"], 0,
             "Mode: SW , JTAG Frequency: 25000000 Hz\n" + DEVICE + USAGE, ""),
            ("-r alone", {}, ["-r", "out.bin"], 0, HW + DEVICE + USAGE, ""),
        ]
        for name, settings, args, status, out, err in cases:
            with self.subTest(name):
                self.expect(self.run_tool(*args, **settings), status, out, err)
                self.assert_flash_untouched()
        r = self.run_tool("--frequency", "1000000")
        self.assertEqual((r.returncode, r.stdout), (1, USAGE))
        self.assertIn("unrecognized option '--frequency'", r.stderr)
        self.assertEqual(jed_board.transcript(self.state), [])

    def test_frequency_and_software_mode_reach_the_driver(self):
        set_1m = ("frequency 1000000\n"
                  "Mode: HW , JTAG Set Frequency: 1000000 Hz\n")
        for args in (["-f", "1000000"], ["--fequency", "1000000"],
                     ["--feq=1000000"]):
            with self.subTest(args=args):
                self.expect(self.run_tool(*args), 0, set_1m + DEVICE + USAGE)
                self.assertIn("set_freq 1000000",
                              jed_board.transcript(self.state))
        # The driver keeps the clock; 0 and a non-number change nothing.
        for value in ("0", "abc"):
            with self.subTest(value=value):
                self.expect(self.run_tool("-s", "-f", value), 0,
                            "frequency 0\n"
                            "Mode: SW , JTAG Frequency: 1000000 Hz\n" +
                            DEVICE + USAGE)
                log = jed_board.transcript(self.state)
                self.assertEqual(
                    log, [line.replace("mode=0", "mode=1")
                          for line in START_UP])

    def test_idle_sends_a_second_reset(self):
        self.expect(self.run_tool("-i"), 0, HW + DEVICE + "Run reset idle \n")
        self.assertEqual(jed_board.transcript(self.state),
                         START_UP + ["runtest mode=0 reset=1 end=0 tck=0"])

    # -- operations -------------------------------------------------------

    def test_erase_with_program_selected_only_erases(self):
        self.expect(self.run_tool("-e", "-p", SAMPLE), 0,
                    HW + DEVICE + "Starting to Erase Device . . . Done \n")
        self.assertEqual(jed_board.read_flash(self.state),
                         ["0" * 128] * jed_board.FLASH_ROWS)
        log = jed_board.transcript(self.state)
        self.assertNotIn("sir mode=0 len=8 tdi=0x70 end=1", log)
        self.assertEqual(jed_board.registers(self.state)["enabled"], "0")

    def test_another_id_in_the_operation(self):
        other = self.file("other.jed", self.sample())
        cases = [
            ("erase", ["-e"], "Starting to Erase Device . . . "),
            ("program", ["-p", SAMPLE], "Program : JEDEC file " + SAMPLE +
             "\n"),
            ("verify", ["-v", SAMPLE], "Verify : JEDEC file " + SAMPLE +
             "\n"),
            ("-p then -v programs the second file", ["-p", SAMPLE, "-v",
                                                     other],
             "Program : JEDEC file " + other + "\n"),
        ]
        for name, args, line in cases:
            with self.subTest(name):
                r = self.run_tool(*args, idcode_reads=1,
                                  idcode_later="0xdead")
                self.expect(r, 1, HW + DEVICE + line + "ID Fail : 0000dead \n")
                self.assert_flash_untouched()

    def test_row_that_stays_busy(self):
        r = self.run_tool("-p", SAMPLE, stuck_row=400, log=0)
        self.expect(r, 1, HW + DEVICE + "Program : JEDEC file " + SAMPLE +
                    "\n" + jed_board.program_progress(failing_rows={400}))
        expected = jed_board.jedec_rows(SAMPLE)
        flash = jed_board.read_flash(self.state)
        self.assertEqual(flash[400], "0" * 128)
        self.assertNotEqual(expected[400], "0" * 128)
        self.assertEqual(flash[:400], expected[:400])
        self.assertEqual(flash[401:jed_board.WRITTEN_ROWS], expected[401:])

    def test_difference_in_the_last_word_of_a_row(self):
        expected = jed_board.jedec_rows(SAMPLE)
        changed = list(expected)
        row = changed[300]
        changed[300] = row[:127] + ("0" if row[127] == "1" else "1")
        jed_board.write_flash(self.state, changed)
        r = self.run_tool("-v", SAMPLE)
        self.expect(r, 1, HW + DEVICE + "Verify : JEDEC file " + SAMPLE +
                    "\nStarting to Verify Device . . . This will take a few "
                    "seconds\nVerifying CONFIG Flash.. \n" +
                    "JED : {:x}, SDR : {:x} \n".format(
                        word(expected[300], 3), word(changed[300], 3)) +
                    "Verification Error !!\n")
        log = jed_board.transcript(self.state)
        reads = [line for line in log
                 if line.startswith("sdr mode=0 dir=0 len=128 ")]
        self.assertEqual(len(reads), 301)
        # Nothing is sent after the differing row: the device stays in
        # configuration mode.
        self.assertEqual(log[-1], reads[-1])
        self.assertEqual(jed_board.registers(self.state)["enabled"], "1")

    def test_failing_requests_fail_the_operation(self):
        r = self.run_tool("-e", fail="sdr_write")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.endswith("Done \n"), r.stdout)
        self.assertIn("ioctl JTAG data xfer fail!\n" + EIO, r.stderr)
        # The erase command never reached the device.
        self.assert_flash_untouched()

    # -- files --------------------------------------------------------------

    def test_damaged_files_are_refused_before_anything_is_erased(self):
        data = self.sample()
        first = data.index(b"L000000\r\n") + 9
        spaced = bytearray(data)
        spaced[first + 5 * 130 + 17] = ord(" ")
        second = data.index(b"L78080\r\n") + 8
        flipped = bytearray(data)
        flipped[second + 3] = ord("1")  # fuse 78083: bit 3, 8 more
        cut = data[:data.index(b"*\r\nNOTE END CONFIG DATA")]
        cases = [
            ("space in row 5", bytes(spaced),
             "character [20] in the fuse list (row 5, fuse 17)"),
            ("one fuse of the second list changed", bytes(flipped),
             "fuse checksum B4A3, the file states B49B"),
            ("end of file before the list's '*'", cut,
             "the fuse list ends before its '*' (after 78080 fuses)"),
        ]
        for name, content, reason in cases:
            with self.subTest(name):
                path = self.file("bad.jed", content)
                r = self.run_tool("-p", path)
                self.expect(r, 1, HW + DEVICE + "Program : JEDEC file " +
                            path + "\n",
                            "JEDEC file refused: " + reason +
                            "; nothing was erased or programmed\n")
                self.assertEqual(jed_board.transcript(self.state), START_UP)
                self.assert_flash_untouched()

    def test_file_names_and_files_that_cannot_be_read(self):
        too_long = os.path.join(self.state, "n" * (99 - len(self.state)))
        self.assertEqual(len(too_long), 100)
        self.expect(self.run_tool("-p", too_long), 1, "",
                    "JEDEC file name too long: 100 characters, at most 99 "
                    "are accepted\n")
        self.expect(self.run_tool("-v", too_long + "x"), 1, "",
                    "JEDEC file name too long: 101 characters, at most 99 "
                    "are accepted\n")
        self.expect(self.run_tool("-p", os.path.join(self.state, "none")), 1,
                    "File doesnot exist !!!\n")
        # Inputs that are no files: refused before any request reaches the
        # driver.
        path = os.path.join(self.state, "socket.jed")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(path)
        device = "it is a device or special file, not a JEDEC file"
        cases = [
            (["-p", path], device),
            (["-p", "/dev/zero"], device),
            (["-v", "/dev/null"], device),
            (["-v", self.state], "it is a directory"),
            (["-e", "-p", self.state], "it is a directory"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.expect(self.run_tool(*args), 1, "",
                            "Cannot read '{}': {}\n".format(args[-1], why))
                self.assertEqual(jed_board.transcript(self.state), [])
                self.assert_flash_untouched()

    def run_piped(self, producer, *args):
        """Runs the tool with producer's output as its standard input."""
        feed = subprocess.Popen(producer, stdout=subprocess.PIPE)
        try:
            return self.run_tool(*args, stdin=feed.stdout)
        finally:
            feed.stdout.close()
            feed.kill()
            feed.wait()

    def test_pipes(self):
        # An endless input is refused at the bound, before any request.
        r = self.run_piped(["yes", "1"], "-p", "/dev/stdin")
        self.expect(r, 1, "", "Cannot read '/dev/stdin': more than 8388608 "
                    "bytes, too long for a JEDEC file\n")
        self.assertEqual(jed_board.transcript(self.state), [])
        self.assert_flash_untouched()
        # A design through a pipe is read once, checked and programmed.
        r = self.run_piped(["cat", SAMPLE], "-p", "/dev/stdin")
        self.expect(r, 0, HW + DEVICE + "Program : JEDEC file /dev/stdin\n" +
                    jed_board.program_progress())
        expected = jed_board.jedec_rows(SAMPLE)
        flash = jed_board.read_flash(self.state)
        self.assertEqual(flash[:jed_board.WRITTEN_ROWS], expected)
        r = self.run_piped(["cat", SAMPLE], "-v", "/dev/stdin")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.endswith("Verification Successfull !!\n"))
        # An empty pipe is refused by the check, the device untouched.
        r = self.run_piped(["true"], "-v", "/dev/stdin")
        self.expect(r, 1, HW + DEVICE + "Verify : JEDEC file /dev/stdin\n",
                    "JEDEC file refused: the fuse list ends before its '*' "
                    "(after 0 fuses); nothing was verified\n")
        self.assertEqual(jed_board.transcript(self.state), START_UP)

    def test_negative_frequency_never_reaches_the_driver(self):
        self.expect(self.run_tool("-f", "-100", "-i"), 1, "",
                    "Invalid frequency '-100': give a positive number of Hz "
                    "(0 keeps the current one)\n")
        self.assertEqual(jed_board.transcript(self.state), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
