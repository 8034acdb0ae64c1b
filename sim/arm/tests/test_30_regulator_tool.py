# SPDX-License-Identifier: Apache-2.0
"""regulator_tool on the real kernel's I2C stack: the regulator table
applied through i2c-dev to i2c-stub chips at the regulators' addresses,
the stub's adapter brought to the tool's /dev/i2c-4 by a bind mount; a
missing device on the real i2c-aspeed bus 4."""

import os
import unittest

from bmc import BMC, run_checked
from bmclib import wait_until

# The regulator table: address -> steps (register, word, mask, set), in
# the order applied. A mask covering the access width writes set alone.
TABLE = {
    0x38: [(0x00, 0, 0x00FF, 0x3F), (0x27, 1, 0xFFFF, 0x4E91),
           (0x00, 0, 0x00FF, 0x2F), (0x13, 1, 0x00FF, 0x0002),
           (0x39, 1, 0x03FF, 0x009B), (0x00, 0, 0x00FF, 0x3F),
           (0x27, 1, 0xFFFF, 0x0000)],
    0x56: [(0x00, 0, 0x00FF, 0x3F), (0x27, 1, 0xFFFF, 0x4E91),
           (0x00, 0, 0x00FF, 0x2F), (0x11, 1, 0x00FF, 0x00F8),
           (0x35, 1, 0x03FF, 0x009E), (0x12, 1, 0x00FF, 0x00FD),
           (0x37, 1, 0x03FF, 0x009B), (0x00, 0, 0x00FF, 0x3F),
           (0x27, 1, 0xFFFF, 0x0000)],
    0x10: [(0x39, 0, 0x00FF, 0x00), (0x38, 0, 0x0F, 0x00)],
}
# What the registers the tool reads hold before it runs: bits the masks
# keep, and bits they clear.
BEFORE = {(0x38, 0x13): 0xA5C3, (0x38, 0x39): 0xFFFF,
          (0x56, 0x11): 0x1234, (0x56, 0x35): 0x8C01,
          (0x56, 0x12): 0xFF00, (0x56, 0x37): 0x0400,
          (0x10, 0x38): 0xB7}


def expected():
    regs = dict(BEFORE)
    for addr, steps in TABLE.items():
        for reg, word, mask, value in steps:
            width = 0xFFFF if word else 0xFF
            if mask != width:
                value = (regs.get((addr, reg), 0) & ~mask | value) & width
            regs[(addr, reg)] = value
    return regs


def is_word(addr, reg):
    return any(step[1] for step in TABLE[addr] if step[0] == reg)


def i2c(bus, *args):
    return run_checked(["i2c" + args[0], "-y", str(bus)] +
                       [str(a) for a in args[1:]])


def stub_bus():
    for name in os.listdir("/sys/class/i2c-dev"):
        with open("/sys/class/i2c-dev/{}/name".format(name)) as f:
            if f.read().startswith("SMBus stub driver"):
                return int(name.split("-")[1])
    return None


class RegulatorToolTest(unittest.TestCase):
    def test_table_applied_through_i2c_dev(self):
        run_checked(["modprobe", "i2c-dev"])
        run_checked(["modprobe", "i2c-stub", "chip_addr=0x38,0x56,0x10"])
        self.addCleanup(BMC.run, ["rmmod", "i2c-stub"])
        bus = wait_until(stub_bus, "the stub's adapter")
        for (addr, reg), value in BEFORE.items():
            i2c(bus, "set", hex(addr), hex(reg), hex(value),
                "w" if is_word(addr, reg) else "b")
        r = BMC.run(["systemd-run", "--wait", "--pipe", "--quiet",
                     "-p", "BindPaths=/dev/i2c-{}:/dev/i2c-4".format(bus),
                     "/usr/bin/regulator_tool"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        for (addr, reg), value in sorted(expected().items()):
            with self.subTest(addr=hex(addr), reg=hex(reg)):
                got = i2c(bus, "get", hex(addr), hex(reg),
                          "w" if is_word(addr, reg) else "b").stdout
                self.assertEqual(int(got, 16), value)

    def test_missing_device_on_the_real_aspeed_bus(self):
        run_checked(["modprobe", "i2c-dev"])
        adapter = os.path.realpath("/sys/bus/i2c/devices/i2c-4")
        self.assertEqual(os.path.basename(os.readlink(
            os.path.join(os.path.dirname(adapter), "driver"))),
            "aspeed-i2c-bus")
        r = BMC.run(["/usr/bin/regulator_tool"])
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "regulator_tool: [VR] Failed to write to "
                         "device:'0x38' at addr:'0x00': No such device or "
                         "address\n")
        self.assertEqual(r.returncode, 6)  # ENXIO
