# SPDX-License-Identifier: Apache-2.0
"""What the tests inside the emulated BMC add to the virtual BMCs' shared
library (bmclib, bmcnames, sandboxes, copied beside them into the image):
the BMC they run on, and the console they report on.

The tests run as a systemd unit on the emulated BMC; their output goes to
the serial console, where the host (sim/arm/run_bmc.py) reads it. A line
"KORV-QMP <json>" asks the host to send <json> to QEMU's monitor (QMP);
the test then waits for the effect it expects, on the BMC's side.
"""

import json
import sys

import bmclib

# The BMC the tests run on.
BMC = bmclib.LocalBmc()


def run_checked(argv, **kwargs):
    """BMC.run for a step the test cannot go on without: a command that
    fails fails the test, with its error output."""
    r = BMC.run(argv, **kwargs)
    if r.returncode != 0:
        raise AssertionError("{} failed ({}): {}".format(
            " ".join(argv), r.returncode, r.stderr.strip()))
    return r


def say(line):
    """A line on the console, for the host and the log."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def note(text):
    """A line the host prints among the test results."""
    say("KORV-NOTE " + text)


def qmp(execute, **arguments):
    say("KORV-QMP " + json.dumps({"execute": execute,
                                  "arguments": arguments}))
