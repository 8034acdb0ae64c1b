# SPDX-License-Identifier: Apache-2.0
"""Wall time of jed_flash's erase, program and verify of the sample design
on the simulated JTAG master, against the floor: the sum of the fixed
waits each flow must make. The simulator adds no delays, so the ratio shows
what the tool spends beyond its own sleeps (scans, file reading, output,
sleep overshoot). Results are printed, not judged.

Usage: /usr/bin/python3 bench/jed_flash/bench_jed_flash.py [--repeat N]
(build first; KORV_BUILD_DIR names the build folder, default build/)."""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "sim", "harness"))
sys.path.insert(0, os.path.join(ROOT, "bmc", "jed_flash", "test"))

import jed_board  # noqa: E402

ROWS = jed_board.WRITTEN_ROWS

# Waits of the flows, in milliseconds.
ENTRY = 3 + 1 + 3  # ISC_ENABLE 0x00, ISC_ERASE 0x01, ISC_ENABLE 0x08
FLASH_ERASE = 3 + 3 + 800 * 2 + 3  # two status reads, 800 polls, status
FLOOR_MS = {
    # entry, flash erase, ISC_DISABLE and NOOP
    "erase": ENTRY + FLASH_ERASE + 3 + 1,
    # entry, flash erase, per row 1 ms after the data and at least one
    # 3 ms busy poll, user code 2, feature row 3 + 10 x 3, feature bits
    # 10 x 3, DONE 10 x 3
    "program": ENTRY + FLASH_ERASE + ROWS * (1 + 3) + 2 + 3 + 30 + 30 + 30,
    # 3 ms settle before the entry, LSC_INIT_ADDRESS 3, LSC_READ_INCR_NV 3,
    # 3 per row, six trailer reads of 3, two closing waits of 1
    "verify": 3 + ENTRY + 3 + 3 + ROWS * 3 + 6 * 3 + 1 + 1,
}

RUNS = [
    ("erase", ["-e"]),
    ("program", ["-p", jed_board.SAMPLE]),
    ("verify", ["-v", jed_board.SAMPLE]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each operation (the best is shown)")
    args = parser.parse_args()
    state = tempfile.mkdtemp(prefix="jed-bench-")
    try:
        print("{:<8} {:>10} {:>10} {:>7}".format("", "wall s", "floor s",
                                                 "ratio"))
        for name, tool_args in RUNS:
            best = None
            for _ in range(args.repeat):
                start = time.monotonic()
                r = jed_board.jed_flash(state, *tool_args, timeout=300)
                wall = time.monotonic() - start
                if r.returncode != 0:
                    print("{}: exit status {}\n{}".format(
                        name, r.returncode, r.stderr))
                    return 1
                best = wall if best is None else min(best, wall)
            floor = FLOOR_MS[name] / 1000.0
            print("{:<8} {:>10.3f} {:>10.3f} {:>7.3f}".format(
                name, best, floor, best / floor))
    finally:
        shutil.rmtree(state, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
