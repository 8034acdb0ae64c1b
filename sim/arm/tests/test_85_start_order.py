# SPDX-License-Identifier: Apache-2.0
"""Our daemons started before the services they read (the settings
service, phosphor-hwmon) and after them reach the same state: the DROP
rule from the settings kept by the service, the watchdog command with
their timeouts, and the fault LED from the alarm that stands. A daemon
that reads the services only when it starts, or only when they announce
a change, reaches it in one order only."""

import unittest

import board
from bmc import BMC, run_checked
from bmcnames import (AGENT, DISABLED, MONITOR, MONITOR_STARTED,
                      SETTINGS_NAME)

DEFAULT_WATCHDOG = (1, 15)
REFRESH, REBOOT = 3, 40
HOT = 90000
WATCHDOG_UNIT = "korv-bmc-watchdog.service"
DAEMONS = [AGENT + ".service", MONITOR + ".service"]


def services():
    return [board.service_unit(SETTINGS_NAME)] + board.hwmon_units()


def stop(units):
    run_checked(["systemctl", "stop"] + units)


def start(units):
    run_checked(["systemctl", "start"] + units)


def clear_effects():
    """The effects the daemons had left undone: no DROP rule, the LED
    off (the LED script's argument 1), no watchdog command."""
    while board.ssh_dropped():
        run_checked(["iptables", "-D"] + board.DROP.split()[1:])
    run_checked(["/usr/bin/ctrl-error-led.sh", "1"])
    board.wait(lambda: board.led_state() == (False, False, False),
               "the LED off")
    if board.watchdog_args() is not None:
        raise AssertionError("a watchdog command outlived its unit")


def daemons_up():
    for unit in DAEMONS:
        board.wait(lambda: BMC.is_active(unit), unit + " active")
    BMC.wait_message(MONITOR, MONITOR_STARTED, pid=BMC.main_pid(MONITOR),
                     timeout=board.SLOW)


def services_up():
    board.wait(lambda: board.ssh_setting() == DISABLED,
               "the settings service", board.SLOW)
    board.wait(lambda: board.critical_alarm(board.TEMP_DIMM),
               "temp_dimm's alarm published", board.SLOW)


def end_state():
    return (board.ssh_dropped(), board.watchdog_args(), board.led_state())


class StartOrderTest(unittest.TestCase):
    def test_daemons_before_and_after_the_services(self):
        units = services()
        self.addCleanup(board.restore_settings, *DEFAULT_WATCHDOG)
        self.addCleanup(board.wait, lambda: board.led_state() ==
                        (False, False, False), "the LED off", board.SLOW)
        self.addCleanup(board.set_temperature, "temp_dimm", board.COOL)
        self.addCleanup(start, units + DAEMONS)
        board.set_ssh(DISABLED)
        board.set_watchdog(REFRESH, REBOOT)
        board.set_temperature("temp_dimm", HOT)
        expected = (True, board.expected_watchdog_args(REFRESH, REBOOT),
                    (True, True, True))
        board.wait(lambda: end_state() == expected,
                   "the settings and the alarm in effect", board.SLOW)
        # (order, units started first and awaited, units then)
        orders = [
            ("daemons-first", DAEMONS, daemons_up, units),
            ("services-first", units, services_up, DAEMONS),
        ]
        for name, first, first_up, then in orders:
            with self.subTest(order=name):
                # The daemons first: the agent would start the watchdog
                # command again.
                stop(DAEMONS)
                stop([WATCHDOG_UNIT] + units)
                clear_effects()
                start(first)
                first_up()
                start(then)
                seen = []
                try:
                    board.wait(lambda: seen.append(end_state()) or
                               seen[-1] == expected,
                               "the same end state", board.SLOW)
                except TimeoutError:
                    self.fail("{}: the end state {}, not {}".format(
                        name, seen[-1], expected))
