# SPDX-License-Identifier: Apache-2.0
"""The SoC's watchdog (aspeed_wdt, /dev/watchdog1) resets a hung BMC, and
the BMC comes back as it was: the firewall from the settings kept on the
read-write partition, the fault LED from the alarm that still stands
(the board stays hot: QEMU's reset of the SoC leaves its sensors'
readings).

The watchdog command killed (SIGKILL) comes back at once: its unit
restarts it, and the new one feeds the device, so the BMC is not reset
(the host would end the run at a reset not announced). A hung command
(SIGSTOP) stops feeding it, and QEMU's model of the watchdog resets the
SoC when the reboot timeout the settings gave has run out, as the host
measures from the announcement to QEMU's reset."""

import os
import signal
import unittest

import bmc
import board
from bmcnames import DISABLED
from test_20_policy_agent import goes_round

DEFAULT_WATCHDOG = (1, 15)
# A reboot timeout of its own, told apart from the default's.
REFRESH, REBOOT = 2, 25
HOT = 90000


def command_pid():
    commands = [pid for pid, args in board.watchdog_commands()
                if args == board.expected_watchdog_args(REFRESH, REBOOT)]
    return commands[0] if len(commands) == 1 else None


def cool_and_restore():
    board.set_temperature("temp_dimm", board.COOL)
    board.wait(lambda: board.led_state() == (False, False, False),
               "the LED off", board.SLOW)
    board.restore_settings(*DEFAULT_WATCHDOG)


class WatchdogResetTest(unittest.TestCase):
    def board_as_set(self):
        board.wait(board.ssh_dropped, "the DROP rule", board.SLOW)
        board.wait(command_pid, "the watchdog command with -t {} -T {}"
                   .format(REFRESH, REBOOT), board.SLOW)
        board.wait(lambda: board.led_state() == (True, True, True),
                   "the LED, its line in the kernel and in QEMU all on",
                   board.SLOW)

    def test_hung_bmc_reset_by_the_watchdog_comes_back_as_it_was(self):
        if bmc.phase(self) is None:
            board.set_ssh(DISABLED)
            board.set_watchdog(REFRESH, REBOOT)
            board.set_temperature("temp_dimm", HOT)
            self.board_as_set()
            killed = command_pid()
            os.kill(killed, signal.SIGKILL)
            again = board.wait(lambda: command_pid() not in (None, killed)
                               and command_pid(),
                               "the watchdog command back in its unit")
            goes_round(again)
            bmc.reset_across(self, "reset", "watchdog",
                             lambda: os.kill(again, signal.SIGSTOP))
        self.addCleanup(cool_and_restore)
        last = bmc.resets()[-1]
        self.assertEqual((last["expected"], last["qemu"]),
                         ("watchdog", "watchdog"))
        # The command fed the device at most a refresh before it hung; a
        # reboot's watchdog would have come at once.
        self.assertGreaterEqual(last["seconds"], REBOOT - REFRESH - 1)
        self.assertLessEqual(last["seconds"], REBOOT + 5)
        self.board_as_set()
