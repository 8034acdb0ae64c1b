# SPDX-License-Identifier: Apache-2.0
"""The board's temperature sensors end to end, each link real: QEMU's
TMP105 models (set through QEMU's monitor), the kernel's lm75 driver on
the SoC's I2C bus 7, phosphor-hwmon with the board's configuration, and
our daemons: temp_dimm over its critical threshold lights the fault LED
through fault_led_monitor and the LED script, seen on the GPIO line of
QEMU's GPIO controller; temp_pci over its threshold has policy_agent
start the host's shutdown."""

import os
import unittest

import board
from bmc import BMC
from bmcnames import SHUTDOWN_TARGET


def temp_input(device):
    folder = "/sys/bus/i2c/devices/{}/hwmon".format(device)
    names = os.listdir(folder) if os.path.isdir(folder) else []
    if not names:
        return None
    with open(os.path.join(folder, names[0], "temp1_input")) as f:
        return int(f.read())


def cool_down():
    for name, _, _, _ in board.SENSORS:
        board.set_temperature(name, board.COOL)
    for _, path, _, _ in board.SENSORS:
        board.wait(lambda: board.critical_alarm(path) is False,
                   path + "'s alarm cleared", board.SLOW)


class SensorsTest(unittest.TestCase):
    def test_hwmon_publishes_each_sensor_from_the_kernel_driver(self):
        # A reading of its own for each sensor: one sensor's value
        # published under the other's name shows.
        readings = {"temp_pci": 31500, "temp_dimm": 42000}
        for name, path, critical, device in board.SENSORS:
            with self.subTest(sensor=name):
                self.assertEqual(os.path.basename(os.readlink(
                    "/sys/bus/i2c/devices/{}/driver".format(device))),
                    "lm75")
                board.set_temperature(name, readings[name])
                board.wait(lambda: temp_input(device) == readings[name],
                           "the driver's reading of " + name)
                board.wait(lambda: board.reads(path, readings[name]),
                           name + " on the bus", board.SLOW)
                self.assertEqual(board.sensor(
                    path, "CriticalHigh", board.CRITICAL_IFACE),
                    critical / 1000)
                self.assertIs(board.critical_alarm(path), False)

    def test_dimm_over_critical_lights_the_fault_led(self):
        self.addCleanup(cool_down)
        board.wait(lambda: board.led_state() == (False, False, False),
                   "the LED off before the alarm")
        # (reading, alarm, LED lit): just over the threshold, and back.
        steps = [(86000, True, True), (board.COOL, False, False)]
        for reading, alarm, lit in steps:
            with self.subTest(reading=reading):
                board.set_temperature("temp_dimm", reading)
                board.wait(lambda: board.critical_alarm(board.TEMP_DIMM) is
                           alarm, "temp_dimm's critical alarm {}".format(
                               alarm), board.SLOW)
                board.wait(lambda: board.led_state() == (lit, lit, lit),
                           "the LED, its line in the kernel and in QEMU "
                           "all {}".format("on" if lit else "off"))

    def test_pci_over_critical_starts_the_host_shutdown(self):
        BMC.systemctl("stop", SHUTDOWN_TARGET)
        self.addCleanup(BMC.systemctl, "stop", SHUTDOWN_TARGET)
        self.addCleanup(cool_down)
        self.assertFalse(BMC.is_active(SHUTDOWN_TARGET))
        board.set_temperature("temp_pci", 96000)
        board.wait(lambda: board.critical_alarm(board.TEMP_PCI),
                   "temp_pci's critical alarm", board.SLOW)
        board.wait(lambda: BMC.is_active(SHUTDOWN_TARGET),
                   SHUTDOWN_TARGET + " started")
