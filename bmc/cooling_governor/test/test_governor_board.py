# SPDX-License-Identifier: Apache-2.0
"""cooling_governor, unmodified, on the simulated board: a sysfs tree at
/sys with the kernel's reactions played by the device simulator, host power
and temperatures set by the test while the daemon runs."""

import os
import shutil
import sys
import tempfile
import time
import unittest

import bmcnames
import boardtest
import vbmc
from bmclib import wait_until

boardtest.enter()

sys.path.insert(0, os.path.join(vbmc.repo_root(), "sim", "devsim", "sysfs"))
import sysfs_board  # noqa: E402

GOVERNOR = vbmc.built(boardtest.daemon_program(bmcnames.GOVERNOR))

PECI_NEW = "/sys/bus/peci/devices/peci-0/new_device"
PECI_DELETE = "/sys/bus/peci/devices/peci-0/delete_device"
GPU_DELETE = "/sys/class/i2c-dev/i2c-{}/device/delete_device"
GPU_NEW = "/sys/class/i2c-dev/i2c-{}/device/new_device"


class GovernorTest(unittest.TestCase):
    def setUp(self):
        self.board = sysfs_board.SysfsBoard()
        self.addCleanup(self.board.close)
        self.out = tempfile.NamedTemporaryFile(mode="w+", prefix="out-")
        self.err = tempfile.NamedTemporaryFile(mode="w+", prefix="err-")
        self.addCleanup(self.out.close)
        self.addCleanup(self.err.close)

    def start(self):
        self.proc = self.board.spawn(GOVERNOR, stdout=self.out,
                                     stderr=self.err)
        return self.proc

    def stdout(self):
        with open(self.out.name) as f:
            return f.read()

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def assert_running(self):
        self.assertIsNone(self.proc.poll(), "the daemon ended: " +
                          self.stderr())

    def writes_to(self, path, since=0.0):
        return [e for e in self.board.writes(path) if e.time >= since]

    def wait_duties(self, channel, count, timeout):
        """Waits until channel has at least count writes; returns the
        duties."""
        return [d for _, d in wait_until(
            lambda: (self.board.duties(channel)
                     if len(self.board.duties(channel)) >= count else None),
            "{} writes to pwm{}".format(count, channel), timeout)]

    def test_no_pwm_controller_ends_with_status_255(self):
        self.board.build(pwm=False)
        status = self.start().wait(timeout=10)
        self.assertEqual(status, 255)
        self.assertEqual(self.stdout(), "Unable to find PWM device\n")
        self.assertEqual(self.stderr(), "")
        self.assertEqual(self.board.writes(), [])

    def test_host_off_at_start_sets_only_the_fixed_fan(self):
        self.board.build()
        self.board.set_host_power(False)
        self.start()
        self.wait_duties(3, 1, 5)
        time.sleep(2.5)  # two or three cycles of each loop
        self.assert_running()
        self.assertEqual(self.board.duties(3)[0][1], 10)
        self.assertEqual([e.data for e in self.board.writes("/pwm3")],
                         ["229\\0"])
        self.assertEqual(self.board.duties(1), [])
        self.assertEqual(self.board.duties(2), [])
        self.assertEqual(self.board.writes("new_device"), [])
        self.assertEqual([e.data for e in self.board.writes("/export")],
                         ["493"])
        self.assertEqual(self.stdout(), "")
        self.assertEqual(self.stderr(), "")

    def test_power_on_regulation_and_power_off(self):
        self.board.build()
        # The CPU client probes within its 2 s pause; GPU1 only comes up on
        # the second request.
        self.board.configure({"peci-0.delay_ms": 700, "i2c-14.appear": 2})
        self.board.set_temp("cpu", 60000)
        self.board.set_temp("gpu1", 58000)
        self.board.set_temp("gpu2", 62000)
        self.board.set_host_power(True)
        self.start()

        # Power-on edge: 50 %, then the drivers, then the cool zone's steps.
        self.assertEqual(self.wait_duties(2, 4, 20)[:4], [50, 49, 48, 47])
        self.assertEqual(self.wait_duties(1, 4, 25)[:4], [50, 49, 48, 47])
        self.assertEqual(len(self.board.writes(PECI_NEW)), 1)
        self.assertEqual(len(self.board.writes(GPU_NEW.format(14))), 2)
        self.assertEqual(len(self.board.writes(GPU_NEW.format(15))), 1)
        # The two loops' notes interleave; each loop's come in order.
        cpu_note = "\nLoaded peci client driver"
        self.assertEqual(self.stdout().count(cpu_note), 1)
        self.assertEqual(self.stdout().replace(cpu_note, ""),
                         "\nRemoved GPU1 HWMON driver"
                         "\nLoaded GPU1 HWMON driver"
                         "\nLoaded GPU2 HWMON driver")

        # Critical readings: 100 % with the loops' notes.
        self.board.set_temp("cpu", 85500)
        self.board.set_temp("gpu2", 81000)
        wait_until(lambda: "GPU temperature Critical" in self.stdout() and
                   "CPU temperature Critical" in self.stdout(),
                   "the critical notes", 5)
        self.assertIn("\nCPU temperature Critical: 85 'C - Setting CPU fan: "
                      "100%", self.stdout())
        self.assertIn("\nGPU temperature Critical: 81 'C - Setting GPU fan: "
                      "100%", self.stdout())
        self.assertEqual(self.board.duties(2)[-1][1], 100)
        self.assertEqual(self.board.duties(1)[-1][1], 100)

        # Cooler again: the duty is held while latched.
        self.board.set_temp("cpu", 65000)
        self.board.set_temp("gpu2", 60000)
        cooled = time.monotonic()
        time.sleep(3.5)
        for channel in (1, 2):
            held = [d for t, d in self.board.duties(channel) if t > cooled]
            self.assertGreaterEqual(len(held), 2)
            self.assertEqual(set(held), {100})

        # Power falls: each device is removed once, the duties stay.
        self.board.set_host_power(False)
        fell = time.monotonic()
        wait_until(lambda: len(self.writes_to(PECI_DELETE, fell)) == 1 and
                   len(self.writes_to(GPU_DELETE.format(14), fell)) == 1 and
                   len(self.writes_to(GPU_DELETE.format(15), fell)) == 1,
                   "the devices' removal", 8)
        removed = time.monotonic()
        time.sleep(3)
        self.assert_running()
        for path in (PECI_DELETE, GPU_DELETE.format(14),
                     GPU_DELETE.format(15)):
            self.assertEqual(len(self.writes_to(path, fell)), 1, path)
        for name in ("cpu", "gpu1", "gpu2"):
            self.assertFalse(self.board.device_present(name), name)
        for channel in (1, 2):
            late = [d for t, d in self.board.duties(channel) if t > removed]
            self.assertEqual(late, [], "pwm{} written".format(channel))
        for note in ("\nRemoved peci client driver",
                     "\nRemoved GPU2 HWMON driver"):
            self.assertEqual(self.stdout().count(note), 1, note)
        self.assertEqual(self.stdout().count("\nRemoved GPU1 HWMON driver"),
                         2)
        self.assertEqual(self.stderr(), "")

    def test_failed_cpu_driver_load_keeps_full_duty(self):
        self.board.build()
        self.board.configure({"peci-0.appear": 0})
        self.board.set_temp("gpu1", 50000)
        self.board.set_temp("gpu2", 50000)
        self.board.set_host_power(True)
        self.start()
        self.assertEqual(self.wait_duties(2, 2, 20), [50, 100])
        failed = time.monotonic()
        time.sleep(2.5)
        self.assert_running()
        self.assertEqual([d for _, d in self.board.duties(2)], [50, 100])
        self.assertEqual([e.data for e in self.board.writes(PECI_NEW)],
                         ["peci-client 0x30\\0"] * 2)
        self.assertEqual(self.board.writes(PECI_DELETE), [])
        # The GPU loop goes on regulating.
        self.assertTrue([d for t, d in self.board.duties(1) if t > failed])
        self.assertEqual(self.stderr(), "")

    def test_unreadable_power_line_after_off_counts_as_powered(self):
        self.board.build()
        self.board.configure({"peci-0.delay_ms": 300})
        self.board.set_temp("cpu", 60000)
        self.board.set_host_power(False)
        self.start()
        wait_until(lambda: self.board.writes("/export"), "the export", 5)
        time.sleep(1.5)  # the line read 0
        self.assertEqual(self.board.duties(2), [])
        # The whole GPIO folder goes: neither export nor value can be
        # opened any more. Five failed reads later the host counts as
        # powered and the CPU fan is regulated again.
        shutil.rmtree(self.board.path(sysfs_board.GPIO))
        gone = time.monotonic()
        self.assertEqual(self.wait_duties(2, 3, 25)[:3],
                         [50, 49, 48])
        self.assertGreaterEqual(self.board.duties(2)[0][0] - gone, 3.5,
                                "regulated before five failed reads")
        self.assert_running()
        note = ("Host power line unreadable 5 times in a row: the host "
                "counts as powered\n")
        failed = ("gpio/export: No such file or directory\n"
                  "gpio/get-value: No such file or directory\n")
        err = self.stderr()
        self.assertEqual(err.count(note), 1, err)
        self.assertTrue(err.startswith(failed * 5 + note), err)
        self.assertEqual(err.replace(note, "").replace(failed, ""), "")

    def test_no_serial_gpio_chip_cools_fully(self):
        # Without the power line the host counts as powered: the CPU client
        # cannot come up (the host is in fact off) and the fan runs full.
        chips = [c for c in sysfs_board.STANDARD_CHIPS
                 if c[1] != "1e780200.sgpio"]
        self.board.build(chips=chips)
        self.board.configure({"peci-0.appear": 0, "i2c-14.appear": 0,
                              "i2c-15.appear": 0})
        self.start()
        self.assertEqual(self.wait_duties(2, 2, 20), [50, 100])
        self.assertEqual(self.board.writes("/export"), [])
        self.assertEqual(self.stderr(), "Could not find GPIO base\n")


if __name__ == "__main__":
    boardtest.main()
