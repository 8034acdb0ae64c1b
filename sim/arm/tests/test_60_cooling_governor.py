# SPDX-License-Identifier: Apache-2.0
"""cooling_governor under its own, unmodified unit, on the AST2500's real
drivers at the paths it names:

  the fans       the PWM/tacho controller's driver (aspeed_pwm_tacho): the
                 duties it writes are read back from the driver's pwm files
                 and compared with the control law's;
  the GPUs       its own new_device request ("nvidia_tesla_hwmon 0x4F") on
                 the real buses 14 and 15 (the pca9546 switch's channels),
                 bound by our test driver for that name (korv_gpu_temp:
                 the kernel has none), which reads QEMU's tmp105 sensors;
                 the test sets their readings through QEMU's monitor;
  host power     line 21 of the chip labelled 1e780200.sgpio, read through
                 /sys/class/gpio: a gpio-sim chip, since QEMU does not
                 model the serial GPIO block.

Simulated: the PECI client (mainline PECI has no new_device file), so the
CPU loop's driver load fails and it runs the CPU fan at full duty."""

import errno
import os
import unittest

import bmc
from bmc import BMC, run_checked
from bmclib import wait_until
from bmcnames import GOVERNOR

PWM_DEVICE = ("/sys/devices/platform/ahb/ahb:apb/"
              "1e786000.pwm-tacho-controller")
SERIAL_GPIO = "1e780200.sgpio"
POWER_LINE = 21
GPUS = [(1, 14, "/machine/peripheral/gpu1"),
        (2, 15, "/machine/peripheral/gpu2")]


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def duty_pwm(percent):
    """The pwm value of a duty: the controller's scale runs the other way."""
    return (100 - percent) * 255 // 100


def pwm_file(channel):
    folder = os.path.join(PWM_DEVICE, "hwmon")
    return os.path.join(folder, os.listdir(folder)[0], "pwm{}".format(channel))


def pwm(channel):
    value = read(pwm_file(channel))
    return int(value) if value is not None else None


def power_value_file():
    for name in os.listdir("/sys/class/gpio"):
        if name.startswith("gpiochip") and read(
                "/sys/class/gpio/{}/label".format(name)) == SERIAL_GPIO:
            base = int(read("/sys/class/gpio/{}/base".format(name)))
            return "/sys/class/gpio/gpio{}/value".format(base + POWER_LINE)
    raise AssertionError("no GPIO chip labelled " + SERIAL_GPIO)


def set_power(on):
    run_checked(["/opt/korv-arm/serial-gpio.sh", str(POWER_LINE),
                 "1" if on else "0"])
    # The governor exports the line itself; its value follows the pull.
    wait_until(lambda: read(power_value_file()) == ("1" if on else "0"),
               "the power line " + ("high" if on else "low"), timeout=60)


def device(bus):
    return "/sys/bus/i2c/devices/{}-004f".format(bus)


def gpu_hwmon(bus):
    folder = device(bus) + "/hwmon"
    names = os.listdir(folder) if os.path.isdir(folder) else []
    return os.path.join(folder, names[0]) if names else None


def kernel_log():
    return BMC.run(["journalctl", "-k", "-o", "cat", "--no-pager"]).stdout


class CoolingGovernorTest(unittest.TestCase):
    def test_real_drivers_under_the_unmodified_unit(self):
        bmc.note("cooling_governor: simulated here: the PECI client (no "
                "new_device in mainline PECI), the serial GPIO chip "
                "(gpio-sim: QEMU does not model the block)")
        self.assertTrue(BMC.is_active(GOVERNOR))
        # No drop-in: the unit as the recipe installs it.
        self.assertEqual(BMC.unit_property(GOVERNOR, "DropInPaths"), "")
        self.assertEqual(os.path.basename(os.readlink(
            PWM_DEVICE + "/driver")), "aspeed_pwm_tacho")
        # The fixed fan at 10 %.
        wait_until(lambda: pwm(3) == duty_pwm(10), "the fixed fan")
        self.addCleanup(set_power, False)
        for _, _, sensor in GPUS:
            bmc.qmp("qom-set", path=sensor, property="temperature",
                    value=45000)
        set_power(True)
        for gpu, bus, _ in GPUS:
            with self.subTest(gpu=gpu):
                # The governor's own request reached the kernel unchanged.
                request = ("i2c-{}: new_device: Instantiated device "
                           "nvidia_tesla_hwmon at 0x4f").format(bus)
                wait_until(lambda: request in kernel_log() and
                           gpu_hwmon(bus), "GPU{}'s device and hwmon"
                           .format(gpu), timeout=120)
                self.assertEqual(read(device(bus) + "/name"),
                                 "nvidia_tesla_hwmon")
                self.assertEqual(os.path.basename(os.readlink(
                    device(bus) + "/driver")), "korv_gpu_temp")
                # Bus 14 and 15 are the switch's first two channels.
                self.assertEqual(read("/sys/bus/i2c/devices/i2c-{}/name"
                                      .format(bus)),
                                 "i2c-5-mux (chan_id {})".format(bus - 14))
                self.assertEqual(read(gpu_hwmon(bus) + "/temp1_input"),
                                 "45000")
        # No PECI client: the CPU fan at full duty.
        wait_until(lambda: pwm(2) == duty_pwm(100), "the CPU fan at 100 %")
        # Cool GPUs: from the power-on duty of 50 %, one percent down a
        # cycle to the GPU floor of 40 % (10 % in a cycle that found no
        # GPU yet, 100 % after a failed reading).
        seen = set()
        wait_until(lambda: seen.add(pwm(1)) or pwm(1) == duty_pwm(40),
                   "the GPU fan at its 40 % floor", timeout=120)
        self.assertLessEqual(seen, {duty_pwm(d) for d in
                                    list(range(40, 51)) + [10, 100]})
        # A hot GPU2 (75 to 80 degrees): two percent up a cycle while the
        # reading holds, to full duty, through the driver's new reading.
        bmc.qmp("qom-set", path=GPUS[1][2], property="temperature",
                value=77000)
        wait_until(lambda: read(gpu_hwmon(15) + "/temp1_input") == "77000",
                   "the new reading through korv_gpu_temp")
        climb = []

        def full():
            value = pwm(1)
            if not climb or climb[-1] != value:
                climb.append(value)
            return value == duty_pwm(100)

        wait_until(full, "the GPU fan at 100 %", timeout=120)
        self.assertEqual(climb, sorted(climb, reverse=True))
        self.assertLessEqual(set(climb),
                             {duty_pwm(d) for d in range(40, 101, 2)})
        # Host off: the governor deletes the GPU devices on the real buses.
        set_power(False)
        for _, bus, _ in GPUS:
            wait_until(lambda: not os.path.exists(device(bus)),
                       "{}-004f deleted".format(bus), timeout=60)


class GovernorSandboxTest(unittest.TestCase):
    """ReadWritePaths= and ProtectKernelTunables= of the governor's unit
    on the real sysfs: a probe under the same unit writes a file (back
    with the value it holds, or a value the kernel refuses)."""

    PROBE = ("import sys\n"
             "path, value = {!r}, {!r}\n"
             "try:\n"
             "    if value is None:\n"
             "        value = open(path).read()\n"
             "    with open(path, 'w') as f:\n"
             "        f.write(value)\n"
             "except OSError as e:\n"
             "    sys.exit(e.errno)\n")
    PRINTK_TIME = "/sys/module/printk/parameters/time"

    def test_writes_allowed_by_the_unit_and_refused_elsewhere(self):
        # (case, file, value written (None: the one it holds), extra unit
        # lines, exit status). A line number no chip has reaches the GPIO
        # class's export and is refused there, not by the mount.
        cases = [
            ("pwm-file", pwm_file(3), None, "", 0),
            ("gpio-export", "/sys/class/gpio/export", "9999", "",
             errno.EINVAL),
            ("kernel-parameter", self.PRINTK_TIME, None, "", errno.EROFS),
            ("kernel-parameter-unprotected", self.PRINTK_TIME, None,
             "ProtectKernelTunables=no", 0),
        ]
        for name, path, value, extra, status in cases:
            with self.subTest(case=name):
                self.assertEqual(BMC.probe_program(
                    GOVERNOR, "rw-" + name, self.PROBE.format(path, value),
                    extra), status)
