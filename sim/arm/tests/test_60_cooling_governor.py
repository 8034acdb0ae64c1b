# SPDX-License-Identifier: Apache-2.0
"""cooling_governor on the real kernel: the host power line is a real
gpio-aspeed input that QEMU drives (QMP), the GPU temperature devices are
created on the real i2c-aspeed buses 14 and 15 by the governor's
new_device requests and read through the real lm75 driver of QEMU's
tmp105 sensors, whose readings the test changes through QMP.

The AST2500 paths the governor names are brought to the AST2600's
objects by its unit drop-in (korv-arm-bridge.service). Simulated, for
want of a driver: the PWM outputs (pipes whose values the bridge keeps)
and the PECI client (no PECI in the kernel, so the CPU loop's driver load
fails and it runs the CPU fan at full duty)."""

import os
import unittest

import bmc

GOVERNOR = "cooling_governor"
GPIO = "/machine/soc/gpio"
POWER_PIN = "gpioC5"  # line 21 of the SoC's GPIO controller
GPUS = [(1, 14, "/machine/peripheral/gpu1"), (2, 15, "/machine/peripheral/gpu2")]
PWM = "/run/korv-arm/pwm-state/pwm{}"


def power_line():
    for name in os.listdir("/sys/class/gpio"):
        if name.startswith("gpiochip"):
            with open("/sys/class/gpio/{}/label".format(name)) as f:
                if f.read().strip() == "1e780000.gpio":
                    with open("/sys/class/gpio/{}/base".format(name)) as f:
                        return "/sys/class/gpio/gpio{}/value".format(
                            int(f.read()) + 21)
    raise AssertionError("no gpio-aspeed chip")


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def pwm(channel):
    value = read(PWM.format(channel))
    return int(value) if value is not None else None


def set_power(on):
    bmc.qmp("qom-set", path=GPIO, property=POWER_PIN, value=on)
    bmc.wait_until(lambda: read(power_line()) == ("1" if on else "0"),
                   "the power line " + ("high" if on else "low"))


def gpu_hwmon(bus):
    folder = "/sys/bus/i2c/devices/{}-004f/hwmon".format(bus)
    names = os.listdir(folder) if os.path.isdir(folder) else []
    return os.path.join(folder, names[0]) if names else None


class CoolingGovernorTest(unittest.TestCase):
    def test_host_power_gpu_devices_and_fans(self):
        bmc.say("cooling_governor: simulated here: PWM outputs (no driver, "
                "no QEMU model), PECI client (no PECI in the kernel)")
        self.addCleanup(set_power, False)
        self.assertTrue(bmc.is_active(GOVERNOR))
        self.assertEqual(pwm(3), 229)  # the fixed fan at 10 %
        for _, bus, sensor in GPUS:
            bmc.qmp("qom-set", path=sensor, property="temperature",
                    value=45000)
        set_power(True)
        for gpu, bus, _ in GPUS:
            with self.subTest(gpu=gpu):
                # The governor's request, as the bridge passed it on to
                # the real bus. (The governor logs "Loaded" only when the
                # device is there within its 2 s pause; the emulated
                # board's lm75 may take longer, and a later cycle finds
                # it in place without a message.)
                request = ("i2c-{}: new_device b'nvidia_tesla_hwmon 0x4F' "
                           "-> b'tmp105 0x4f'").format(bus)
                bmc.wait_message("korv-arm-bridge", request, timeout=120)
                bmc.wait_until(lambda: gpu_hwmon(bus), "the GPU's hwmon",
                               timeout=120)
                self.assertEqual(read("/sys/bus/i2c/devices/{}-004f/name"
                                      .format(bus)), "tmp105")
                driver = os.readlink("/sys/bus/i2c/devices/{}-004f/driver"
                                     .format(bus))
                self.assertEqual(os.path.basename(driver), "lm75")
                hwmon = bmc.wait_until(lambda: gpu_hwmon(bus), "hwmon")
                self.assertEqual(read(hwmon + "/temp1_input"), "45000")
        # No PECI client: the CPU fan runs at full duty.
        bmc.wait_until(lambda: pwm(2) == 0, "the CPU fan at 100 %")
        # Cool GPUs: the GPU fan steps down towards its 40 % floor.
        bmc.wait_until(lambda: pwm(1) is not None and pwm(1) > 127,
                       "the GPU fan below 50 %", timeout=60)
        # A hot GPU2 (QEMU's sensor reading changed): the duty climbs.
        bmc.qmp("qom-set", path=GPUS[1][2], property="temperature",
                value=77000)
        bmc.wait_until(lambda: read(gpu_hwmon(15) + "/temp1_input") ==
                       "77000", "the new reading through lm75")
        bmc.wait_until(lambda: pwm(1) < 120, "the GPU fan above 52 %",
                       timeout=90)
        # Host off: the governor deletes the GPU devices on the real buses.
        set_power(False)
        for _, bus, _ in GPUS:
            bmc.wait_until(lambda: not os.path.exists(
                "/sys/bus/i2c/devices/{}-004f".format(bus)),
                "{}-004f deleted".format(bus), timeout=60)
