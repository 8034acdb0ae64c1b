# SPDX-License-Identifier: Apache-2.0
"""Runs the sysfs operation tests (the GoogleTest program named by the
first argument) with a private tmpfs at /sys and the device simulator
preloaded; the program's own tree replaces the board's in every test."""

import os
import sys

import boardtest
import vbmc

boardtest.enter()

sys.path.insert(0, os.path.join(vbmc.repo_root(), "sim", "devsim", "sysfs"))
import sysfs_board  # noqa: E402


def main():
    with sysfs_board.SysfsBoard() as board:
        proc = board.spawn(sys.argv[1], sys.argv[2:], stdout=None,
                           stderr=None)
        return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
