# SPDX-License-Identifier: Apache-2.0
"""boardreg, unmodified, on the simulated serial-GPIO and GPIO-I2C drivers:
outputs, exit statuses, the requests that reach the drivers, register
state kept between runs, missing nodes and failing requests."""

import contextlib
import os
import shutil
import tempfile
import unittest

import vbmc

TOOL = "bmc/boardreg/boardreg"

HELP = ("\n" "boardreg:  Allow access to CPLD registers through SGPIO/I2C interface\n          Version 2.0\n\nOptions:\n   -h                      \t\tShow this help\n   -c                      \t\tShow CPLD version\n   -I                      \t\tSelect I2C interface\n   -S                      \t\tSelect SGPIO interface\n   -d                      \t\tDumps CPLD registers\n   -r <offset>\t\t\t\tRead 1-bit(SGPIO) or 1-Byte(I2C) from CPLD register\n                           \t\t\toffset: 0-79(SGPIO) or 0x00-0xFF(I2C)\n\n   -w <offset> -v <val>\t\t\tWrite 1-bit(SGPIO) or 1-Byte(I2C) to CPLD register\n                           \t\t\toffset: 0-79(SGPIO) or 0x00-0xFF(I2C)\n                           \t\t\tval: value to write: 0-1(SGPIO) or 1-Byte value for I2C\n\nExample:\n\tDump CPLD SGPIO Registers:\n\t\tboardreg -S -d\n\tDump CPLD I2C Registers:\n\t\tboardreg -I -d\n\tRead 1-bit from offset 50 of SGPIO:\n\t\tboardreg -S -r 50\n\tWrite 1-bit(1) to offset 79 of SGPIO:\n\t\tboardreg -S -w 79 -v 1\n\tRead 1-Byte from offset 0x56 of I2C:\n\t\tboardreg -I -r 0x56\n\tWrite 1-Byte(0x43) to offset 0xA1 of I2C:\n\t\tboardreg -I -w 0xA1 -v 0x43\n\n")  # noqa: E501

PICK_ONE = ("Please select one interface, I2C(-I) or SGPIO(-S)\n"
            "See 'boardreg -h' for help\n")
EIO_TEXT = ": Input/output error\n"


class BoardregTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="boardreg-")
        self.addCleanup(shutil.rmtree, self.state, ignore_errors=True)

    # -- the simulated board --------------------------------------------

    def configure(self, model, **settings):
        with open(os.path.join(self.state, model + ".conf"), "w") as f:
            for key, value in settings.items():
                f.write("{}={}\n".format(key, value))

    @contextlib.contextmanager
    def configured(self, model, **settings):
        """The settings hold for the block only."""
        self.configure(model, **settings)
        try:
            yield
        finally:
            os.remove(os.path.join(self.state, model + ".conf"))

    def set_bits(self, *bits):
        data = bytearray(10)
        for bit in bits:
            data[bit // 8] |= 1 << (bit % 8)
        self.write_state("sgpio.bits", data)

    def set_registers(self, data):
        self.write_state("gpio-i2c.regs", data)

    def write_state(self, name, data):
        with open(os.path.join(self.state, name), "wb") as f:
            f.write(bytes(data))

    def transcript(self, model):
        path = os.path.join(self.state, model + ".log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def boardreg(self, *args):
        return vbmc.run_tool(TOOL, args, state_dir=self.state)

    def expect(self, args, out, status, err=""):
        r = self.boardreg(*args)
        self.assertEqual(r.stdout, out, args)
        self.assertEqual(r.returncode, status, args)
        self.assertEqual(r.stderr, err, args)
        return r

    # -- operations -------------------------------------------------------

    def test_single_register_operations(self):
        self.set_bits(50)
        registers = bytearray(256)
        registers[0x56] = 0x5A
        self.set_registers(registers)
        cases = [
            (["-S", "-r", "50"], "Bit[50]: 1\n", "sgpio", "read 50"),
            (["-S", "-r", "49"], "Bit[49]: 0\n", "sgpio", "read 49"),
            (["-S", "-w", "79", "-v", "1"], "Bit[79] Value: 1\n", "sgpio",
             "write 79 1"),
            (["-I", "-r", "0x56"], "Byte[0x56]: 0x5A\n", "gpio-i2c",
             "read 0x56"),
            (["-I", "-w", "0xA1", "-v", "0x43"], "Byte[0xA1] Value: 0x43\n",
             "gpio-i2c", "write 0xA1 0x43"),
        ]
        for args, out, model, request in cases:
            with self.subTest(args=args):
                self.expect(args, out, 0)
                self.assertEqual(self.transcript(model)[-1], request)

    def test_writes_stay_on_the_board(self):
        self.expect(["-S", "-w", "79", "-v", "1"], "Bit[79] Value: 1\n", 0)
        self.expect(["-I", "-w", "0xA1", "-v", "0x43"],
                    "Byte[0xA1] Value: 0x43\n", 0)
        self.expect(["-S", "-r", "79"], "Bit[79]: 1\n", 0)
        self.expect(["-I", "-r", "a1"], "Byte[0xA1]: 0x43\n", 0)
        self.expect(["-S", "-w", "79", "-v", "0"], "Bit[79] Value: 0\n", 0)
        self.expect(["-S", "-r", "79"], "Bit[79]: 0\n", 0)

    def test_sgpio_value_goes_to_the_driver_unchanged(self):
        self.expect(["-S", "-w", "79", "-v", "2"], "Bit[79] Value: 2\n", 0)
        self.assertEqual(self.transcript("sgpio"), ["write 79 2"])
        self.expect(["-S", "-r", "79"], "Bit[79]: 1\n", 0)

    def test_sgpio_dump_prints_ten_bytes(self):
        # bit 0 -> byte 0 0x01, bit 9 -> byte 1 0x02, bit 50 -> byte 6
        # 0x04, bits 72 and 79 -> byte 9 0x81
        self.set_bits(0, 9, 50, 72, 79)
        self.expect(["-S", "-d"],
                    "0x01 0x02 0x00 0x00 0x00 0x00 0x04 0x00 0x00 0x81 \n", 0)
        self.assertEqual(self.transcript("sgpio"), ["dump"])

    def test_i2c_dump_of_256_registers(self):
        self.set_registers(bytes(range(256)))
        r = self.boardreg("-I", "-d")
        self.assertEqual(r.returncode, 0)
        rows = r.stdout.split("\n")
        self.assertEqual(rows[0], "")  # each header starts a new line
        self.assertEqual(rows[-1], "")  # closing line end
        expected = ["[{:04X}] ".format(base) + "".join(
            "{:02X} ".format(base + i) for i in range(16))
            for base in range(0, 256, 16)]
        self.assertEqual(rows[1:-1], expected)
        self.assertEqual(rows[1], "[0000] 00 01 02 03 04 05 06 07 08 09 0A "
                                  "0B 0C 0D 0E 0F ")
        self.assertEqual(rows[16], "[00F0] F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA "
                                   "FB FC FD FE FF ")

    def test_i2c_dump_past_256_wraps_offsets_not_headers(self):
        self.configure("gpio-i2c", count=274)
        self.set_registers(bytes(range(256)) + bytes(18))
        r = self.boardreg("-I", "-d")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.endswith(
            "\n[00F0] F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF "
            "\n[0100] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
            "\n[0110] 10 11 \n"), r.stdout[-200:])
        reads = self.transcript("gpio-i2c")[1:]
        self.assertEqual(reads[255:], ["read 0xFF"] + [
            "read 0x{:02X}".format(i) for i in range(18)])

    def test_version_from_the_first_four_registers(self):
        self.configure("gpio-i2c", version="3.1.4.15")
        cases = [
            (["-c"], "\nCPLD Version: 3.1.4.15\n"),
            (["-I", "-c"], "\nCPLD Version: 3.1.4.15\n"),
            (["-S", "-c"],
             "\nInvalid Operation\n\nCPLD Version: 3.1.4.15\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out, 0)
        self.assertEqual(self.transcript("gpio-i2c")[-4:],
                         ["read 0x00", "read 0x01", "read 0x02", "read 0x03"])
        self.assertEqual(self.transcript("sgpio"), [])

    def test_last_operation_wins(self):
        self.configure("gpio-i2c", count=16)
        self.set_registers(bytes(range(0xA0, 0xB0)))
        self.expect(["-I", "-r", "5", "-d"],
                    "\n[0000] A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE "
                    "AF \n", 0)

    # -- command-line errors ----------------------------------------------

    def test_help_and_usage_errors(self):
        cases = [
            (["-h"], 0),
            (["-v", "3"], 255),
            (["-S", "-w", "5"], 255),
            ([], 255),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                self.expect(args, HELP, status)
        self.assertEqual(self.transcript("sgpio"), [])
        self.assertEqual(self.transcript("gpio-i2c"), [])

    def test_unknown_option_and_missing_argument(self):
        cases = [
            (["-S", "-x", "-d"], "invalid option -- 'x'\n"),
            (["-S", "-r"], "option requires an argument -- 'r'\n"),
        ]
        for args, diagnostic in cases:
            with self.subTest(args=args):
                r = self.boardreg(*args)
                self.assertEqual(r.stdout, HELP)
                self.assertEqual(r.returncode, 255)
                self.assertTrue(r.stderr.endswith(diagnostic), r.stderr)

    def test_exactly_one_interface(self):
        for args in (["-r", "5"], ["-d"], ["-S", "-I", "-d"],
                     ["-I", "-S", "-w", "1", "-v", "1"]):
            with self.subTest(args=args):
                self.expect(args, PICK_ONE, 1)
        self.assertEqual(self.transcript("gpio-i2c"), [])

    def test_missing_device_nodes(self):
        cases = [
            ("sgpio", ["-S", "-d"], "Unable to open SGPIO device..."),
            ("sgpio", ["-c"], "Unable to open SGPIO device..."),
            ("gpio-i2c", ["-S", "-d"], "Unable to open GPIO_I2C device..."),
        ]
        for model, args, message in cases:
            with self.subTest(model=model, args=args), \
                    self.configured(model, absent=1):
                self.expect(args, "", 1,
                            message + ": No such file or directory\n")
                self.assertEqual(self.transcript("sgpio"), [])

    # -- offsets and values ------------------------------------------------

    def test_offsets_and_values_out_of_range(self):
        self.configure("gpio-i2c", count=128)
        cases = [
            (["-S", "-r", "80"], "Invalid offset !!!\n"),
            (["-S", "-r", "300"], "Invalid offset !!!\n"),
            (["-S", "-r", "336"], "Invalid offset !!!\n"),
            (["-I", "-r", "0x80"], "Invalid offset !!!\n"),
            (["-I", "-w", "0x100", "-v", "1"], "Invalid offset !!!\n"),
            (["-S", "-w", "1", "-v", "256"], "Invalid value !!!\n"),
            (["-I", "-w", "1", "-v", "0x100"], "Invalid value !!!\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out, 255)
        self.assertEqual(self.transcript("sgpio"), [])
        self.assertEqual(self.transcript("gpio-i2c"), ["count"] * len(cases))

    def test_arguments_that_are_not_numbers_before_any_device(self):
        # No device nodes at all: the refusal names the argument.
        self.configure("sgpio", absent=1)
        self.configure("gpio-i2c", absent=1)
        cases = [
            (["-S", "-r", "abc"], "Invalid offset !!!\n"),
            (["-I", "-w", "xyz", "-v", "1"], "Invalid offset !!!\n"),
            # Read in base 10 before -I is seen.
            (["-r", "0x56", "-I"], "Invalid offset !!!\n"),
            (["-S", "-w", "1", "-v", "abc"], "Invalid value !!!\n"),
            (["-S", "-w", "1", "-v", "-1"], "Invalid value !!!\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out, 255)
        self.assertEqual(self.transcript("sgpio"), [])
        self.assertEqual(self.transcript("gpio-i2c"), [])

    def test_edges_of_the_ranges_are_accepted(self):
        self.configure("gpio-i2c", count=128)
        cases = [
            (["-S", "-r", "79"], "Bit[79]: 0\n"),
            (["-I", "-r", "0x7F"], "Byte[0x7F]: 0x00\n"),
            (["-I", "-w", "0", "-v", "0xFF"], "Byte[0x00] Value: 0xFF\n"),
            (["-S", "-w", "0", "-v", "255"], "Bit[0] Value: 255\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.expect(args, out, 0)

    # -- failing requests ----------------------------------------------

    def test_failed_requests_print_no_value(self):
        cases = [
            ("sgpio", "read", ["-S", "-r", "50"], "",
             "ioctl-sgpio_read_bit"),
            ("sgpio", "write", ["-S", "-w", "1", "-v", "1"], "",
             "ioctl-sgpio_write_bit"),
            ("sgpio", "dump", ["-S", "-d"], "", "ioctl-sgpio_dump_bits"),
            ("gpio-i2c", "read", ["-I", "-r", "0x56"], "",
             "ioctl-gpio_i2c_read_byte"),
            ("gpio-i2c", "write", ["-I", "-w", "1", "-v", "1"], "",
             "ioctl-gpio_i2c_write_byte"),
            ("gpio-i2c", "read", ["-S", "-c"], "\nInvalid Operation\n",
             "ioctl-gpio_i2c_read_byte"),
            ("gpio-i2c", "count", ["-I", "-d"], "",
             "ioctl-gpio_i2c_register_count"),
            ("gpio-i2c", "count", ["-S", "-r", "1"], "",
             "ioctl-gpio_i2c_register_count"),
        ]
        for model, request, args, out, what in cases:
            with self.subTest(request=request, args=args), \
                    self.configured(model, fail=request):
                self.expect(args, out, 1, what + EIO_TEXT)

    def test_failure_midway_through_a_dump(self):
        self.configure("gpio-i2c", count=32, fail_offset=0x12, errno=110)
        self.set_registers(bytes(range(32)))
        r = self.boardreg("-I", "-d")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout,
                         "\n[0000] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D "
                         "0E 0F \n[0010] 10 11 \n")
        self.assertEqual(r.stderr, "ioctl-gpio_i2c_read_byte: Connection "
                                   "timed out\n")
        self.assertEqual(self.transcript("gpio-i2c")[-1], "read 0x12")

    # -- results that cannot be written ----------------------------------

    def test_results_that_cannot_be_written_fail_the_run(self):
        self.set_bits(50)
        self.configure("gpio-i2c", count=256)
        cases = [
            (["-S", "-d"], "dump"),
            (["-I", "-d"], "read 0xFF"),
            (["-S", "-r", "50"], "read 50"),
            (["-c"], "read 0x03"),
            (["-h"], None),
        ]
        for args, request in cases:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = vbmc.run_tool(TOOL, args, state_dir=self.state,
                                  stdout=full)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "Unable to write the results: "
                                 "No space left on device\n")
                if request:
                    model = "sgpio" if args[0] == "-S" else "gpio-i2c"
                    self.assertEqual(self.transcript(model)[-1], request)

    def test_failed_runs_keep_their_status(self):
        # Nothing printed, nothing lost: only the failure itself is told.
        with self.configured("sgpio", absent=1), \
                open("/dev/full", "w") as full:
            r = vbmc.run_tool(TOOL, ["-S", "-r", "1"], state_dir=self.state,
                              stdout=full)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Unable to open SGPIO device...: No such "
                                   "file or directory\n")
        # The help text of a usage error is lost as well: status 255 stays.
        with open("/dev/full", "w") as full:
            r = vbmc.run_tool(TOOL, ["-v", "3"], state_dir=self.state,
                              stdout=full)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, "Unable to write the results: No space "
                                   "left on device\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
