# SPDX-License-Identifier: Apache-2.0
"""Runs the tests of the emulated BMC (every test_*.py here) and reports
each on the console as one line the host counts:
    KORV-TEST ok <test>
    KORV-TEST FAIL <test>: <reason>
    KORV-TEST skip <test>: <reason>
and ends with KORV-TESTS-END."""

import os
import sys
import traceback
import unittest

import bmc


class ConsoleResult(unittest.TestResult):
    def addSuccess(self, test):
        super().addSuccess(test)
        bmc.say("KORV-TEST ok " + test.id())

    def _failed(self, test, err, kind):
        text = "".join(traceback.format_exception(*err))
        for line in text.rstrip().splitlines():
            bmc.say("  | " + line)
        last = text.rstrip().splitlines()[-1]
        bmc.say("KORV-TEST FAIL {}: {} {}".format(test.id(), kind, last))

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._failed(test, err, "failure")

    def addError(self, test, err):
        super().addError(test, err)
        self._failed(test, err, "error")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self._failed(subtest, err, "failure")

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        bmc.say("KORV-TEST skip {}: {}".format(test.id(), reason))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    only = sys.argv[1] if len(sys.argv) > 1 else "test_*.py"
    suite = unittest.defaultTestLoader.discover(here, pattern=only)
    bmc.say("KORV-TESTS-BEGIN")
    suite.run(ConsoleResult())
    bmc.say("KORV-TESTS-END")


if __name__ == "__main__":
    main()
