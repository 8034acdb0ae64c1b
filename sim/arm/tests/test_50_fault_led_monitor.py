# SPDX-License-Identifier: Apache-2.0
"""fault_led_monitor switching the board's fault LED through a real LED
class device: gpio-leds on line 100 of the SoC's GPIO controller
(gpio-aspeed), added to the board's device tree. The LED script is the
project's stand-in for the board's (it writes the LED's brightness)."""

import os
import re
import unittest

from bmc import BMC
from bmclib import wait_until
from bmcnames import CRITICAL_IFACE, FANS, ITEM_IFACE, PVCCIO

FAN = FANS[1]  # fan1_CPU
LED = "/sys/class/leds/fault/"


def led_on():
    with open(LED + "brightness") as f:
        return int(f.read()) > 0


def line_high():
    """The GPIO line's level as the gpio-aspeed driver reports it."""
    with open("/sys/kernel/debug/gpio") as f:
        for line in f:
            if re.search(r"\|fault\s*\)", line):
                return line.split()[-1] == "hi"
    raise AssertionError("the fault LED's GPIO line is not listed")


class FaultLedTest(unittest.TestCase):
    def test_led_device_is_gpio_leds_on_the_aspeed_controller(self):
        self.assertEqual(os.path.basename(os.readlink(
            LED + "device/driver")), "leds-gpio")
        self.assertFalse(led_on())
        self.assertFalse(line_high())

    def test_alarms_and_fan_presence_switch_the_led(self):
        # (path, interface, property, value, LED lit afterwards)
        steps = [
            (PVCCIO, CRITICAL_IFACE, "CriticalAlarmHigh", True, True),
            (PVCCIO, CRITICAL_IFACE, "CriticalAlarmHigh", False, False),
            (FAN, ITEM_IFACE, "Present", False, True),
            (FAN, ITEM_IFACE, "Present", True, False),
        ]
        for path, iface, name, value, lit in steps:
            with self.subTest(path=path, value=value):
                BMC.emit_properties_changed(path, iface,
                                            [(name, "b", value)])
                wait_until(lambda: led_on() == lit and line_high() == lit,
                           "the LED {}".format("on" if lit else "off"))
