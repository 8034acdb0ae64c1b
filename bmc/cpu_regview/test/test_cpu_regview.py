# SPDX-License-Identifier: Apache-2.0
"""cpu_regview, unmodified, on the simulated PECI bus: the whole report of a
known Xeon package, the busy retry as the processor sees it, bus selection,
failed requests and exit statuses."""

import errno
import os
import re
import shutil
import tempfile
import unittest

import vbmc

TOOL = "bmc/cpu_regview/cpu_regview"
HERE = os.path.dirname(os.path.abspath(__file__))

# The package whose report is in expected_report.txt: five threads, one
# register busy for ever, one answering 0x82, a memory error logged in
# bank 13 for the whole package, one thread rejecting one MSR.
KNOWN_PACKAGE = {
    "threads": "5",
    "pkg.2.255": "0xffc0",
    "pkg.1.0.busy": "-1",
    "pkg.33.0.cc": "0x82",
    "msr.0x435": "0x9c00004000010091",
    "msr.0x436": "0x1f2e3d4c00",
    "msr.0x437": "0x86",
    "msr.4.0x429.cc": "0x90",
    "msr.1.0x404": "0xfff",
}

USAGE = (
    "Usage: {0} [-h] [-p pecinr] [-m] [-r] [-A]\n"
    "  Dump Xeon MSR and Peci related registers\n"
    "    -h             : display this help message\n"
    "    -p pecinr      : display informations for peci bus number pecinr\n"
    "    -m             : dump MSR\n"
    "    -r             : dump various Peci related Xeon registers\n"
    "    -A             : continue after a -r register error\n")

DRIVER_ERROR = "\n*** driver error ***\n"


def expected_report():
    with open(os.path.join(HERE, "expected_report.txt")) as f:
        return f.read()


def dump_part(report):
    return report[report.index("IFU (bank 0):\n"):]


class Board(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="peci-")
        self.addCleanup(shutil.rmtree, self.state, True)

    def configure(self, settings):
        with open(os.path.join(self.state, "peci.conf"), "w") as f:
            for key, value in settings.items():
                f.write("{}={}\n".format(key, value))

    def run_tool(self, *args):
        return vbmc.run_tool(TOOL, args, state_dir=self.state)

    def transcript(self):
        path = os.path.join(self.state, "peci.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def clear_transcript(self):
        path = os.path.join(self.state, "peci.log")
        if os.path.exists(path):
            os.remove(path)

    def requests_for(self, pattern):
        return [line for line in self.transcript() if re.search(pattern, line)]


class Report(Board):
    def test_whole_report_of_a_known_package(self):
        self.configure(KNOWN_PACKAGE)
        r = self.run_tool("-r", "-m", "-A")
        self.assertEqual("", r.stderr)
        self.assertEqual(expected_report(), r.stdout)
        self.assertEqual(0, r.returncode)
        log = self.transcript()
        self.assertEqual("open /dev/peci-0", log[0])
        self.assertEqual("close /dev/peci-0", log[-1])

    def test_rejected_rows_are_left_out_without_A(self):
        self.configure(KNOWN_PACKAGE)
        r = self.run_tool("-r", "-m")
        expected = "".join(
            line for line in expected_report().splitlines(True)
            if not line.endswith(": <cc: 0x90>\n"))
        self.assertEqual(expected, r.stdout)
        # The register stuck busy is still there.
        self.assertIn("VR controller access                    : <cc: 0x80>\n",
                      r.stdout)
        self.assertEqual(0, r.returncode)

    def test_s_is_the_listing(self):
        self.configure(KNOWN_PACKAGE)
        listing = self.run_tool("-r")
        self.assertEqual(self.run_tool("-s").stdout, listing.stdout)
        # The last three rows are rejected by this package.
        self.assertTrue(listing.stdout.endswith(
            "Package/Psys Pwr Limit3                 : 0x00000000\n"),
            listing.stdout)


class Retry(Board):
    def test_busy_twice_then_answered(self):
        self.configure({"pkg.2.255.busy": "2", "pkg.2.255.busy_cc": "0x81",
                        "pkg.2.255": "0x0140"})
        r = self.run_tool("-r")
        self.assertEqual(0, r.returncode)
        self.assertIn("Processor package temperature           :       5.00 "
                      "dC rel\n", r.stdout)
        self.assertEqual(
            ["RdPkgConfig host=0 retry=0 index=2 param=255 rx_len=5 "
             "-> cc 0x81",
             "RdPkgConfig host=0 retry=1 index=2 param=255 rx_len=5 "
             "-> cc 0x81",
             "RdPkgConfig host=0 retry=1 index=2 param=255 rx_len=5 "
             "-> cc 0x40 value 0x140"],
            self.requests_for(r"index=2 param=255 "))
        # The next request starts without the retry bit.
        self.assertRegex(self.requests_for(r"index=3 param=0 ")[0],
                         r"retry=0 ")

    def test_busy_for_ever_gives_up_after_26_transfers(self):
        self.configure({"msr.0x401.busy": "-1", "threads": "1"})
        r = self.run_tool("-m")
        self.assertEqual(0, r.returncode)
        self.assertIn("  ia32_mc0_status : Id_0:<complCode = 0x80>\n",
                      r.stdout)
        tries = self.requests_for(r"msr=0x401 ")
        self.assertEqual(
            ["RdIAMSR host=0 retry=0 thread=0 msr=0x401 -> cc 0x80"] +
            ["RdIAMSR host=0 retry=1 thread=0 msr=0x401 -> cc 0x80"] * 25,
            tries)


class CommandLine(Board):
    def test_bus_selection(self):
        self.configure({"buses": "7,31", "threads": "1"})
        cases = [
            (["-p", "0x1f", "-r"], 0, "/dev/peci-31"),
            (["-p", "0X1F", "-r"], 0, "/dev/peci-31"),
            (["-p", "7", "-m"], 0, "/dev/peci-7"),
            (["-r"], 255, None),  # bus 0 has no node here
        ]
        for args, status, device in cases:
            with self.subTest(args=args):
                self.clear_transcript()
                r = self.run_tool(*args)
                self.assertEqual(status, r.returncode, r.stderr)
                if device is None:
                    self.assertEqual("cannot open /dev/peci-0\n", r.stderr)
                    self.assertEqual([], self.transcript())
                else:
                    self.assertEqual("", r.stderr)
                    log = self.transcript()
                    self.assertEqual(["open " + device, "close " + device],
                                     [log[0], log[-1]])

    def test_runs_that_open_nothing(self):
        self.configure({})
        tool = vbmc.built(TOOL)
        cases = [
            ([], USAGE.format(tool), ""),
            (["-h"], USAGE.format(tool), ""),
            (["-p", "12abc", "-r"], "",
             "bad value for option -p: \"12abc\" is not a bus number\n"
             "unknown argument: -r\n"),
            (["-p", "abc"], "",
             "bad value for option -p: \"abc\" is not a bus number\n"),
            (["-r", "extra"], "", "unknown argument: extra\n"),
            (["-x", "-m"], "", "unknown option -x\nunknown argument: -m\n"),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(255, r.returncode)
                self.assertEqual(out, r.stdout)
                self.assertEqual(err, r.stderr)
                self.assertEqual([], self.transcript())

    def test_help_with_listing(self):
        self.configure({})
        r = self.run_tool("-h", "-r")
        self.assertEqual(0, r.returncode)
        self.assertTrue(r.stdout.startswith(
            USAGE.format(vbmc.built(TOOL)) + "getdib: "), r.stdout)


class FailedRequests(Board):
    def test_failed_listing_is_followed_by_the_whole_dump(self):
        settings = dict(KNOWN_PACKAGE)
        settings["pkg.13.2.errno"] = str(errno.EIO)
        self.configure(settings)
        r = self.run_tool("-r", "-m", "-A")
        self.assertEqual(0, r.returncode)
        self.assertEqual("rdPkgConfig ioctl error -1 errno 5\n", r.stderr)
        expected = expected_report()
        head = expected[:expected.index("CONFIG_TDP_LEVEL_1 low")]
        self.assertEqual(head + DRIVER_ERROR + dump_part(expected), r.stdout)

    def test_failed_msr_request_ends_the_run(self):
        self.configure({"threads": "4",
                        "msr.2.0x40d.errno": str(errno.ETIMEDOUT)})
        r = self.run_tool("-m", "-r")
        self.assertEqual(255, r.returncode)
        self.assertEqual("rdIAMSR ioctl error -1 errno 110\n", r.stderr)
        self.assertTrue(r.stdout.endswith(
            "  ia32_mc3_status : Id_0:0x0000000000000000 "
            "Id_1:0x0000000000000000 " + DRIVER_ERROR), r.stdout)
        log = self.transcript()
        self.assertEqual(
            ["RdIAMSR host=0 retry=0 thread=2 msr=0x40d -> errno 110",
             "close /dev/peci-0"], log[-2:])

    def test_failed_probes_fall_back_to_defaults(self):
        self.configure({"dib.errno": str(errno.EIO),
                        "pkg.0.3.cc": "0x90"})
        r = self.run_tool("-m")
        self.assertEqual(0, r.returncode)
        self.assertTrue(r.stdout.startswith(
            "getDIB error, default values assumed\n"
            "max proc Id set to default value (7)\n"
            "IFU (bank 0):\n"
            "  ia32_mc0_ctl    : Id_0:0xffffffffffffffff "
            "Id_1:0xffffffffffffffff Id_2:0xffffffffffffffff "
            "Id_3:0xffffffffffffffff\n"
            "                    Id_4:0xffffffffffffffff "
            "Id_5:0xffffffffffffffff Id_6:0xffffffffffffffff "
            "Id_7:0xffffffffffffffff\n"), r.stdout)
        self.assertEqual("getDIB ioctl error -1 errno 5\n", r.stderr)

    def test_unknown_dib_revision_is_reported(self):
        self.configure({"dib": "0x4004"})
        r = self.run_tool("-r")
        self.assertTrue(r.stdout.startswith(
            "getdib: 0x0000000000004004\n"
            "unknown major DIB revision number: 4\n"), r.stdout)
        self.assertEqual(0, r.returncode)


class LostOutput(Board):
    """Standard output on /dev/full, which refuses every write."""

    NO_SPACE = "Unable to write the results: No space left on device\n"

    def run_to_full(self, *args):
        with open("/dev/full", "w") as full:
            return vbmc.run_tool(TOOL, args, state_dir=self.state,
                                 stdout=full)

    def test_a_report_that_cannot_be_written_fails_the_run(self):
        self.configure(KNOWN_PACKAGE)
        for args in (["-r", "-m"], ["-r"], ["-m"], ["-h", "-r"]):
            with self.subTest(args=args):
                self.clear_transcript()
                r = self.run_to_full(*args)
                self.assertEqual(255, r.returncode)
                self.assertEqual(self.NO_SPACE, r.stderr)
                # The whole report was made; only its text was lost.
                self.assertEqual("close /dev/peci-0", self.transcript()[-1])

    def test_usage_that_cannot_be_written(self):
        r = self.run_to_full("-h")
        self.assertEqual(255, r.returncode)
        self.assertEqual(self.NO_SPACE, r.stderr)
        self.assertEqual([], self.transcript())


if __name__ == "__main__":
    unittest.main(verbosity=2)
