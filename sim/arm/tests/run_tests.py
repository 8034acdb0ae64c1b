# SPDX-License-Identifier: Apache-2.0
"""Runs the tests of the emulated BMC (every test_*.py here) and reports
each on the console as one line the host counts:
    KORV-TEST ok <test>
    KORV-TEST FAIL <test>: <reason>
    KORV-TEST skip <test>: <reason>
and ends with KORV-TESTS-END.

Each test reported is recorded on the read-write partition (bmc.STATE):
when a test resets the BMC (bmc.reset_across), the next boot starts the
test unit again and it runs the tests not yet reported, in their order,
the one that reset the BMC first (it reads its phase with bmc.phase)."""

import os
import sys
import traceback
import unittest

import bmc


class ConsoleResult(unittest.TestResult):
    def stopTest(self, test):
        super().stopTest(test)
        state = bmc.load_state()
        state["done"].append(test.id())
        bmc.save_state(state)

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


def kernel_parameter(name, default):
    """A parameter of the kernel's command line (the host's choice of
    tests: run_bmc.py --only)."""
    with open("/proc/cmdline") as f:
        for word in f.read().split():
            if word.startswith(name + "="):
                return word.split("=", 1)[1]
    return default


def tests_of(suite):
    """The suite's tests, in their order."""
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from tests_of(item)
        else:
            yield item


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    only = sys.argv[1] if len(sys.argv) > 1 else kernel_parameter(
        "korv.only", "test_*.py")
    suite = unittest.defaultTestLoader.discover(here, pattern=only)
    state = bmc.load_state()
    done = set(state["done"])
    resume = (state.get("resume") or {}).get("test")
    if done or resume:
        bmc.note("after the BMC's reset: {} tests done, going on".format(
            len(done)))
    elif bmc.resets():
        # The state did not survive the reset: running the tests again
        # would reset the BMC again, and again.
        bmc.say("KORV-TEST FAIL run_tests: the tests' state in {} did not "
                "survive the BMC's reset".format(bmc.STATE))
        bmc.say("KORV-TESTS-END")
        return
    else:
        bmc.say("KORV-TESTS-BEGIN")
    left = [t for t in tests_of(suite) if t.id() not in done]
    # The test that reset the BMC goes on first, before the daemons'
    # state it left is changed by another.
    left.sort(key=lambda t: t.id() != resume)
    unittest.TestSuite(left).run(ConsoleResult())
    bmc.say("KORV-TESTS-END")


if __name__ == "__main__":
    main()
