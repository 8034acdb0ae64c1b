# SPDX-License-Identifier: Apache-2.0
"""Settings through the settings service, kept across a reboot of the
BMC: SSH disabled by a Set gives the DROP rule and the watchdog's
timeouts run the watchdog command with them; the service keeps the
values under /var/lib, on the read-write partition, and after
systemd's reboot the service has them again and policy_agent puts the
rule and the command back from them."""

import unittest

import bmc
import board
from bmcnames import DISABLED, ENABLED

# The settings' values at the start (the board's defaults) and the ones
# the test sets: each differs from its default.
DEFAULT_WATCHDOG = (1, 15)
CHANGED_WATCHDOG = (3, 40)


class SettingsAcrossRebootTest(unittest.TestCase):
    def changed_settings_in_effect(self):
        board.wait(lambda: board.ssh_dropped(), "the DROP rule",
                   board.SLOW)
        board.wait(lambda: board.watchdog_args() ==
                   board.expected_watchdog_args(*CHANGED_WATCHDOG),
                   "the watchdog command with the new timeouts", board.SLOW)

    def test_settings_survive_a_reboot(self):
        if bmc.phase(self) is None:
            self.assertEqual(board.ssh_setting(), ENABLED)
            self.assertEqual(board.watchdog_setting(), DEFAULT_WATCHDOG)
            self.assertFalse(board.ssh_dropped())
            board.set_ssh(DISABLED)
            board.set_watchdog(*CHANGED_WATCHDOG)
            self.changed_settings_in_effect()
            # The service's files are on the read-write partition.
            board.wait(lambda: board.lands_on_rwfs(
                "phosphor-settings-manager"),
                "the settings under /var/lib on the read-write partition")
            bmc.reboot(self, "rebooted")
        self.addCleanup(board.restore_settings, *DEFAULT_WATCHDOG)
        self.assertEqual(bmc.resets()[-1]["expected"], "reboot")
        board.wait(lambda: board.ssh_setting() == DISABLED,
                   "the settings service with SSH disabled", board.SLOW)
        self.assertEqual(board.watchdog_setting(), CHANGED_WATCHDOG)
        self.changed_settings_in_effect()
