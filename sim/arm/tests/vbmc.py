# SPDX-License-Identifier: Apache-2.0
"""What the board helpers the emulated BMC shares with the native board
tests (jed_board.py) ask of the virtual board: where the tools and the
device simulator are. On the emulated BMC they are installed."""

import os


def devsim_library():
    return "/opt/korv-sim/libdevsim.so"


def built(relpath):
    return os.path.join("/usr/bin", os.path.basename(relpath))
