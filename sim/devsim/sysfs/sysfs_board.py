# SPDX-License-Identifier: Apache-2.0
"""The cooling governor's board: a sysfs tree and the kernel model behind it.

A SysfsBoard lays a tmpfs at a directory of its own and builds in it the
tree a BMC kernel shows under /sys for the governor: GPIO chips with their
labels and bases, the PWM/tacho controller's hwmon folder with pwm1 to
pwm3, the PECI bus and the two GPU I2C buses with their new_device and
delete_device files. Programs started with spawn() or run() see that tree
at /sys (a bind mount in a mount namespace of their own) and have the
device simulator preloaded, whose sysfs model (sysfs_model.cpp) plays the
kernel's reactions and writes the transcript read back by log().

Host power and temperatures are the test's to change at any time:
set_host_power() sets the level of the power line, set_temp() the reading
of a temperature device (used whenever the device exists).
"""

import os
import subprocess
import tempfile

import vbmc

SYS = "/sys"
GPIO = "class/gpio"
PWM_HWMON = ("devices/platform/ahb/ahb:apb/1e786000.pwm-tacho-controller/"
             "hwmon")
PECI_BUS_DEVICE = ("devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78b000/"
                   "1e78b000.peci-bus/peci-0")
PECI_CONTROL = "bus/peci/devices/peci-0"
I2C_CONTROL = "class/i2c-dev/i2c-{}/device"
# Where the kernel keeps the I2C adapters the class links lead to.
I2C_ADAPTER = ("devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78a000/"
               "1e78a{:03x}.i2c-bus/i2c-{}")

# Temperature devices by the names tests use: (model bus key, hwmon folder
# the governor reads, relative to /sys).
DEVICES = {
    "cpu": ("peci-0", PECI_BUS_DEVICE + "/0-30/peci-cputemp.0/hwmon"),
    "gpu1": ("i2c-14", I2C_CONTROL.format(14) + "/14-004f/hwmon"),
    "gpu2": ("i2c-15", I2C_CONTROL.format(15) + "/15-004f/hwmon"),
}

# (entry name, label, base, number of lines): the BMC's three chips.
STANDARD_CHIPS = [
    ("gpiochip232", "gpio-i2c", 232, 8),
    ("gpiochip240", "1e780000.gpio", 240, 232),
    ("gpiochip472", "1e780200.sgpio", 472, 40),
]
SGPIO_BASE = 472
HOST_POWER_LINE = SGPIO_BASE + 21


def pwm_value(percent):
    """The PWM value the governor writes for a duty (inverted 8 bits)."""
    return (100 - percent) * 255 // 100


def duty_of(value):
    """The duty whose PWM value is value, or None."""
    for percent in range(101):
        if pwm_value(percent) == value:
            return percent
    return None


class LogEntry:
    """One line of the model's transcript."""

    def __init__(self, line):
        ms, self.event, self.path, self.data = line.rstrip("\n").split(" ", 3)
        self.time = int(ms) / 1000.0

    @property
    def name(self):
        return self.path.rsplit("/", 1)[-1]

    def __repr__(self):
        return "{} {} {!r}".format(self.event, self.path, self.data)


class SysfsBoard:
    def __init__(self, folder=None):
        """folder: where the tree and the model's state go (a temporary
        folder by default); the booted BMC passes one inside its root."""
        self.root = tempfile.mkdtemp(prefix="sysfs-", dir=folder)
        self.state = tempfile.mkdtemp(prefix="devsim-", dir=folder)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.root],
                       check=True)
        self.procs = []

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.procs = []
        subprocess.run(["umount", "-l", self.root], check=False)
        subprocess.run(["rm", "-rf", self.state], check=False)
        os.rmdir(self.root)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the tree ---------------------------------------------------------

    def path(self, relpath):
        return os.path.join(self.root, relpath)

    def write(self, relpath, text):
        full = self.path(relpath)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def link(self, relpath, target):
        """A relative symbolic link at relpath to the tree's target."""
        full = self.path(relpath)
        os.makedirs(self.path(target), exist_ok=True)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(os.path.relpath(self.path(target), os.path.dirname(full)),
                   full)

    def build(self, chips=STANDARD_CHIPS, pwm=True, peci=True, gpus=(14, 15),
              kernel_links=False):
        """The BMC's tree with the host off and no temperature device.

        With kernel_links, the PECI bus and the I2C buses are reached as
        on the BMC's kernel: their bus and class folders are links to the
        SoC's platform devices, where the files really are (what a
        confinement that leaves only those devices writable relies on).
        """
        self.write(GPIO + "/export", "")
        self.write(GPIO + "/unexport", "")
        for entry, label, base, count in chips:
            self.write("{}/{}/label".format(GPIO, entry), label + "\n")
            self.write("{}/{}/base".format(GPIO, entry), "{}\n".format(base))
            self.write("{}/{}/ngpio".format(GPIO, entry),
                       "{}\n".format(count))
        if pwm:
            for channel in (1, 2, 3):
                self.write("{}/hwmon0/pwm{}".format(PWM_HWMON, channel), "0\n")
        if peci:
            os.makedirs(self.path(PECI_BUS_DEVICE), exist_ok=True)
            if kernel_links:
                self.link(PECI_CONTROL, PECI_BUS_DEVICE)
            for name in ("new_device", "delete_device"):
                self.write(PECI_CONTROL + "/" + name, "")
        for bus in gpus:
            if kernel_links:
                self.link(I2C_CONTROL.format(bus),
                          I2C_ADAPTER.format(0x40 * (bus + 1), bus))
            for name in ("new_device", "delete_device"):
                self.write(I2C_CONTROL.format(bus) + "/" + name, "")
        self.set_host_power(False)

    def device_present(self, device):
        return os.path.isdir(self.path(DEVICES[device][1]))

    def add_device(self, device, hwmon="hwmon9"):
        """A device created before the governor starts (by an earlier run)."""
        key, folder = DEVICES[device]
        self.write("{}/{}/temp1_input".format(folder, hwmon), "40000\n")

    # -- the board's inputs ---------------------------------------------

    def _state_file(self, name, text):
        tmp = os.path.join(self.state, name + ".tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, os.path.join(self.state, name))

    def set_host_power(self, on, line=HOST_POWER_LINE):
        self._state_file("gpio{}.level".format(line), "1\n" if on else "0\n")

    def set_temp(self, device, millidegrees):
        self._state_file("temp." + DEVICES[device][0],
                         "{}\n".format(int(millidegrees)))

    def configure(self, settings):
        """Model settings (see sysfs_model.cpp), such as
        {"peci-0.appear": 0}."""
        with open(os.path.join(self.state, "sysfs.conf"), "w") as f:
            for key, value in settings.items():
                f.write("{}={}\n".format(key, value))

    # -- programs ---------------------------------------------------------

    def command(self, program, args=()):
        """argv running program with this tree at /sys and the simulator
        preloaded."""
        script = 'mount --bind "$0" /sys || exit 99; exec "$@"'
        # Sanitizer builds want their runtime first; the simulator comes
        # first here by design.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return (["unshare", "--mount", "--propagation", "private", "sh",
                 "-c", script, self.root, "env",
                 "LD_PRELOAD=" + vbmc.devsim_library(),
                 "ASAN_OPTIONS=" + asan,
                 "DEVSIM_STATE_DIR=" + self.state, program] + list(args))

    def spawn(self, program, args=(), **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(self.command(program, args), **kwargs)
        self.procs.append(proc)
        return proc

    # -- what happened ----------------------------------------------------

    def log(self):
        try:
            with open(os.path.join(self.state, "sysfs.log")) as f:
                return [LogEntry(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def writes(self, suffix=""):
        return [e for e in self.log()
                if e.event == "write" and e.path.endswith(suffix)]

    def duties(self, channel):
        """[(time, duty)] written to a PWM channel, oldest first."""
        out = []
        for e in self.writes("/pwm{}".format(channel)):
            value = int(e.data.split("\\0")[0])
            out.append((e.time, duty_of(value)))
        return out
