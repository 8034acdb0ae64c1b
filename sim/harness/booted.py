# SPDX-License-Identifier: Apache-2.0
"""The booted virtual BMC: systemd as PID 1 in a container.

The container (systemd-nspawn -b, with a network namespace of its own)
runs the real systemd manager, the real journald and the real system
dbus-daemon, socket-activated as on the BMC. Its root folder is built
afresh for every boot on a tmpfs, in the caller's private mount
namespace (see vbmc.enter_namespaces):

  /etc   a copy of the machine's /etc without the machine's own unit
         enablements, plus what only the virtual board needs (below)
  /usr   the machine's /usr, read-only, under the project as
         `meson install` lays it out and, on top, the stand-ins of the
         commands the daemons run (watchdog, the fault-LED script)
  /opt/korv-sim       stand-in services and the device simulator
  /var/lib/korv-sim   the simulated devices' state, seen from both sides

The three daemons are enabled by their [Install] sections and started by
systemd at boot, nothing is started by hand. Their unit files are the
installed ones. Their peers are OpenBMC's own services, built by
scripts/openbmc-services.sh into a prefix that is bound read-only into
the container at the same path, each started by systemd from a unit of
its own: the settings service (phosphor-settingsd, with the board's
settings YAML), the logging service (phosphor-logging), the sensor
service (phosphor-hwmon, over a simulated hwmon device whose files the
tests change, configured by the board's /etc/default/obmc/hwmon file) and
the inventory service (phosphor-inventory-manager, whose fans a oneshot
unit announces at boot as the board's inventory producer would) and the
object mapper (phosphor-objmgr, from the unit and bus policy it installs,
which names its program in the prefix). Stand-ins
remain only for what OpenBMC has no service for: the platform's
power-control service and a signal source with which tests send signals
of their own. The virtual board also adds, in the container only, empty
ipmi-oob-support.target and obmc-host-shutdown@.target units, and drop-ins
that hand the simulated LED device to fault_led_monitor and the simulated
sysfs and device simulator to cooling_governor. The BMC
watchdog device /dev/watchdog1 is a plain file in which the stand-in
watchdog command records its calls. The system users the project's
sysusers.d files name are made when the root folder is, as an image build
makes them, and the simulated LED file gets the group and mode the
project's udev rule gives the LED's attributes; beside the LED, the
stand-in LED script keeps a record of the values it wrote.

A daemon's sandbox is tried from the inside with probe_sandbox(): a copy
of the daemon's installed unit, with the virtual board's drop-ins, whose
ExecStart is a probe (see bmclib.SystemdBmc.probe_unit).
"""

import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

import bmclib
import bmcnames
import openbmc_units
import standin_units
import vbmc
from bmcnames import (DAEMONS, INVENTORY, INVENTORY_NAME, LOGGING,
                      LOGGING_ENTRY_IFACE, LOGGING_NAME)

sys.path.insert(0, os.path.join(vbmc.repo_root(), "sim", "devsim", "sysfs"))
import sysfs_board  # noqa: E402

NSPAWN = "/usr/bin/systemd-nspawn"
HOSTNAME = "korv-bmc"
STANDINS_DIR = os.path.join(vbmc.repo_root(), "sim", "standins")
OPENBMC_DIR = os.path.join(vbmc.repo_root(), "sim", "openbmc")
SERVICES_SCRIPT = os.path.join(vbmc.repo_root(), "scripts",
                               "openbmc-services.sh")

# Folders inside the container.
SIM = standin_units.SIM
VAR = "/var/lib/korv-sim"
CALLS = VAR + "/calls"
PLATFORM = VAR + "/platform"
LED = "leds/leds/fault/brightness"
# Beside it, the values the LED script wrote, in order (see
# sim/standins/ctrl-error-led.sh).
LED_RECORD = "leds/leds/fault/korv-sim-record"
PROBE = SIM + "/sandbox_probe.py"
FORGER = SIM + "/prefix_forger.py"
BOOTED_DIR = os.path.join(vbmc.repo_root(), "sim", "booted")
REPO = vbmc.repo_root()
# The project's bus policy of the settings service, as meson installs it.
SETTINGS_POLICY = "/usr/share/dbus-1/system.d/korv-settings.conf"
WATCHDOG_UNIT = "korv-bmc-watchdog.service"
# While this file exists, the watchdog stand-in ignores SIGTERM: a daemon
# stuck in its stop, which only systemd's SIGKILL ends.
WATCHDOG_IGNORE_TERM = "/run/standins/watchdog.ignore-term"
# A device node outside every unit's DeviceAllow= that any root process
# may open (the TUN/TAP device, char 10:200), for the probes to bind into
# a sandbox: the device filter alone must refuse it.
FOREIGN_DEVICE = VAR + "/foreign-device"
FOREIGN_DEVICE_NODE = "/dev/korv-foreign"
# A file of the PWM controller that the governor's code does not name: its
# sandbox must not be able to write it.
PWM_CONTROLLER_FILE = ("devices/platform/ahb/ahb:apb/"
                       "1e786000.pwm-tacho-controller/driver_override")

INSIDE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
    "SYSTEMD_PAGER": "",
    "TERM": os.environ.get("TERM", "dumb"),
}

# Stand-ins of what OpenBMC has no service for (see standin_units).
STANDINS = ["power-control", "signal-source"]

# OpenBMC's services, as their recipes' units start them.
SETTINGS_UNIT = openbmc_units.SETTINGS_UNIT
LOGGING_UNIT = "xyz.openbmc_project.Logging.service"
# phosphor-hwmon's template, one instance per hwmon device, as its udev
# rule starts it on a BMC.
HWMON_TEMPLATE = "xyz.openbmc_project.Hwmon@.service"
HWMON_UNIT = "xyz.openbmc_project.Hwmon@korv-board-sensors.service"
INVENTORY_UNIT = openbmc_units.INVENTORY_UNIT
FAN_PRESENCE_UNIT = openbmc_units.FAN_PRESENCE_UNIT
# The object mapper's own unit, as phosphor-objmgr installs it.
MAPPER_UNIT = "xyz.openbmc_project.ObjectMapper.service"
OPENBMC_UNITS = (SETTINGS_UNIT, LOGGING_UNIT, HWMON_UNIT, INVENTORY_UNIT,
                 MAPPER_UNIT)

# The simulated hwmon device phosphor-hwmon reads: (file, value at boot)
# in the hwmon files' units (millivolts, millidegrees, microwatts), the
# sensors its configuration names, within their thresholds.
HWMON_NAME = "xyz.openbmc_project.Hwmon-1.Hwmon1"
HWMON_DEVICES = VAR + "/hwmon/devices"
HWMON_DEVICE = HWMON_DEVICES + "/korv-board-sensors"
HWMON = HWMON_DEVICE + "/hwmon/hwmon0"
HWMON_CONF = "/etc/default/obmc/hwmon/korv-board-sensors.conf"
HWMON_FILES = {
    "in1_input": 1000, "in2_input": 1200, "in3_input": 1200,
    "in4_input": 1050, "in5_input": 1000, "in6_input": 1800,
    "in7_input": 2500, "in8_input": 2500, "in9_input": 900,
    "temp1_input": 40000, "temp2_input": 35000,
    "power1_input": 100000000,
}

# The services the booted BMC alone runs from units of its own (the
# settings and inventory services' units are the image's, openbmc_units):
# (unit, description, [Service] lines, program, ordered after)
OPENBMC_SERVICES = [
    (LOGGING_UNIT, "Phosphor Log Manager",
     "Type=dbus\nBusName=" + LOGGING_NAME, "phosphor-log-manager",
     "systemd-journald.service"),
    (HWMON_TEMPLATE, "Phosphor Hwmon Poller",
     "EnvironmentFile=/etc/default/obmc/hwmon/%i.conf",
     "phosphor-hwmon-readd -i 1 -p " + HWMON_DEVICES + "/%i/hwmon/hwmon0",
     ""),
]


class NotBuilt(RuntimeError):
    """OpenBMC's services are not built on this machine."""


def _systemd_hierarchies():
    """The mount points of the cgroup hierarchies systemd runs in: the
    unified one and, on a legacy or hybrid host, the named "systemd"
    one, each with this process's cgroup in it."""
    own = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            own[controllers] = path
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            tail = fields[fields.index("-") + 1:]
            fstype, options = tail[0], tail[2].split(",")
            if fstype == "cgroup2" and "" in own:
                found.append((fields[4], own[""]))
            elif fstype == "cgroup" and "name=systemd" in options and \
                    "name=systemd" in own:
                found.append((fields[4], own["name=systemd"]))
    return found


class OwnCgroups:
    """A cgroup of its own for a container, in each of systemd's
    hierarchies, made below the caller's.

    systemd-nspawn --keep-unit puts the container below the cgroup it is
    started in, and the container's systemd names its units' cgroups from
    there: two containers started from one cgroup would share
    /payload/system.slice/<unit> and stop each other's units. popen()
    starts systemd-nspawn in the new cgroups. Where one cannot be made or
    entered, the container starts in the caller's cgroup, which it would
    share with any other container started from there: the run says so in
    one line on standard error and holds that cgroup's lock (a flock of
    its folder) for as long as it lasts, and a run that finds the lock
    held by another fails (BootError) before its container starts."""

    def __init__(self, machine, hierarchies=None):
        self.machine = machine
        # [(the caller's cgroup, the container's or None, why not)]
        self.places = []
        for mount, path in hierarchies or _systemd_hierarchies():
            caller = os.path.join(mount, path.lstrip("/"))
            folder = os.path.join(caller, machine)
            try:
                os.mkdir(folder)
            except OSError as e:
                self.places.append((caller, None, "{}: {}".format(
                    folder, e.strerror)))
                continue
            self.places.append((caller, folder, None))
        self.locks = [os.open(caller, os.O_RDONLY | os.O_DIRECTORY)
                      for caller, _, _ in self.places]

    def _enter(self, report):
        """In the child, before its program runs: moves it into the new
        cgroups; where it cannot, writes why to report and takes the
        caller's cgroup's lock, or ends there if another run holds it."""
        for (caller, folder, why), lock in zip(self.places, self.locks):
            if folder is not None:
                procs = os.path.join(folder, "cgroup.procs")
                try:
                    with open(procs, "w") as f:
                        f.write("0")
                    continue
                except OSError as e:
                    why = "{}: {}".format(procs, e.strerror)
            os.write(report, ("stays\t{}\t{}\n".format(caller, why))
                     .encode())
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.write(report, "held\t{}\n".format(caller).encode())
                raise

    def popen(self, argv, **kwargs):
        """subprocess.Popen(argv, **kwargs), started in the new cgroups."""
        read, write = os.pipe()
        try:
            try:
                proc = subprocess.Popen(
                    argv, preexec_fn=lambda: self._enter(write), **kwargs)
            finally:
                os.close(write)
                with os.fdopen(read) as f:
                    report = [line.split("\t") for line in
                              f.read().splitlines()]
        except subprocess.SubprocessError:
            proc = None
        failed = [fields[2] for fields in report if fields[0] == "stays"]
        if failed:
            print("booted BMC {}: not in a cgroup of its own ({}), so a "
                  "second booted BMC started beside it would stop its "
                  "units".format(self.machine, "; ".join(failed)),
                  file=sys.stderr, flush=True)
        held = [fields[1] for fields in report if fields[0] == "held"]
        if held:
            raise BootError("another booted BMC runs from {}, which this one "
                            "cannot leave: not started".format(held[0]))
        if proc is None:
            raise BootError("systemd-nspawn could not be started in the "
                            "container's cgroups")
        return proc

    def close(self):
        """Lets the lock go and removes the container's cgroups, deepest
        first, once its processes are gone. Closing twice does nothing."""
        for lock in self.locks:
            os.close(lock)
        self.locks = []

        def removed(folder):
            for dirpath, _, _ in os.walk(folder, topdown=False):
                try:
                    os.rmdir(dirpath)
                except OSError:
                    pass
            return not os.path.exists(folder)
        for _, folder, _ in self.places:
            if folder is None:
                continue
            # The container's last processes may still be exiting.
            try:
                bmclib.wait_until(lambda: removed(folder),
                                  "its cgroup " + folder, 5, 0.1)
            except TimeoutError:
                print("left behind: " + folder, file=sys.stderr)
        self.places = []


def openbmc_prefix():
    """The prefix of OpenBMC's services (scripts/openbmc-services.sh), from
    KORV_OPENBMC_PREFIX or the cache."""
    prefix = os.environ.get("KORV_OPENBMC_PREFIX")
    if prefix:
        return prefix
    r = subprocess.run(["sh", SERVICES_SCRIPT, "prefix"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, check=False)
    if r.returncode != 0:
        raise NotBuilt(r.stderr.strip())
    return r.stdout.strip()


IPMI_TARGET_UNIT = """\
[Unit]
Description=Out-of-band IPMI support (empty on the virtual BMC)
"""

# OpenBMC's host power-off target, one instance per host.
HOST_SHUTDOWN_TARGET = """\
[Unit]
Description=Power the host %i off (empty on the virtual BMC)
"""

LED_DROPIN = """\
[Service]
# Virtual board only: the simulated fault LED device.
BindPaths={platform}:/sys/devices/platform
"""

GOVERNOR_DROPIN = """\
[Service]
# Virtual board only: the simulated sysfs tree and the device simulator
# that plays the kernel behind it. The simulator makes, in the governor's
# process, the folders the kernel would make: exported GPIO lines and the
# new devices' hwmon folders.
Environment=LD_PRELOAD={sim}/libdevsim.so DEVSIM_STATE_DIR={state}
BindPaths={tree}:/sys
ReadWritePaths={state} /sys/class/gpio
ReadWritePaths=/sys/bus/peci/devices/peci-0
ReadWritePaths=/sys/class/i2c-dev/i2c-14/device
ReadWritePaths=/sys/class/i2c-dev/i2c-15/device
"""


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class BootError(RuntimeError):
    """The container could not be made or did not boot."""


class BootedBmc(vbmc.VirtualBmc, bmclib.SystemdBmc):
    """A booted virtual BMC; use as a context manager.

    Commands given to run() (and so journal(), busctl(), emit...,
    systemctl()) run inside the container. boot_seconds and active_seconds
    tell how long the boot took to reach "running" and all three daemons
    active.
    """

    # Sensor and inventory changes of the tests' own come from the
    # stand-in signal source, whose connection stays on the bus.
    signal_source = bmcnames.SENSORS

    def __init__(self, boot_timeout=120.0):
        super().__init__()
        self.boot_timeout = boot_timeout
        # Unique per boot, so that two boots side by side do not meet.
        self.machine = "korv-" + uuid.uuid4().hex[:8]
        self.prefix = None
        self.nspawn = None
        self.leader = None
        self.base = None
        self.root = None
        self.sysfs = None
        self.console = None
        self.cgroups = None
        self.boot_seconds = None
        self.active_seconds = None

    # -- life cycle -----------------------------------------------------

    def start(self):
        if os.environ.get(vbmc.INSIDE_MARK) != "1":
            raise RuntimeError("call vbmc.enter_namespaces() first")
        if not os.access(NSPAWN, os.X_OK):
            raise BootError(NSPAWN + " is missing (package systemd-container)")
        self.prefix = openbmc_prefix()
        try:
            self._make_root()
            self._boot()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.leader is not None:
            # The container's PID 1 takes every process of the container
            # with it.
            try:
                os.kill(self.leader, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.leader = None
        if self.nspawn is not None:
            try:
                self.nspawn.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
            self.nspawn = None
        if self.console is not None:
            self.console.close()
            self.console = None
        if self.sysfs is not None:
            self.sysfs.close()
            self.sysfs = None
        if self.cgroups is not None:
            self.cgroups.close()
            self.cgroups = None
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self.mounts = []
        if self.base:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = self.root = None

    # -- the root folder ------------------------------------------------

    def host_path(self, inside):
        """The host's path of a file inside the container's root."""
        return os.path.join(self.root, inside.lstrip("/"))

    def _make_root(self):
        self.base = tempfile.mkdtemp(prefix="booted-bmc-")
        self._mount(["-t", "tmpfs", "tmpfs", self.base])
        self.tmp = os.path.join(self.base, "tmp")
        self.root = os.path.join(self.base, "root")
        image = os.path.join(self.base, "image")
        stand = os.path.join(self.base, "standin-commands")
        for folder in (self.tmp, self.root, image, stand):
            os.makedirs(folder)
        self._merged_usr(image)
        self._merged_usr(self.root)
        self._install_project(image)
        os.makedirs(os.path.join(stand, "usr/bin"))
        for name in ("watchdog", "ctrl-error-led.sh"):
            shutil.copyfile(os.path.join(STANDINS_DIR, name),
                            os.path.join(stand, "usr/bin", name))
            os.chmod(os.path.join(stand, "usr/bin", name), 0o755)
        for folder in ("var/lib", "var/log", "var/tmp", "tmp", "run", "root",
                       "opt", "srv", "home", "dev", "proc", "sys"):
            os.makedirs(self.host_path(folder), exist_ok=True)
        self._mount(["-t", "overlay", "overlay", "-o",
                     "lowerdir={}:{}:/usr".format(
                         os.path.join(stand, "usr"),
                         os.path.join(image, "usr")),
                     self.host_path("usr")])
        self._copy_etc()
        self._make_users()
        self._add_simulation()
        self._enable()

    @staticmethod
    def _merged_usr(root):
        for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            if os.path.isdir(os.path.join("/usr", name)):
                os.makedirs(os.path.join(root, "usr", name), exist_ok=True)
                os.symlink("usr/" + name, os.path.join(root, name))

    @staticmethod
    def _install_project(image):
        r = subprocess.run(["meson", "install", "-C", vbmc.build_dir(),
                            "--destdir", image, "--no-rebuild", "--quiet"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, check=False)
        if r.returncode != 0:
            raise BootError("meson install failed: " + r.stdout)

    def _copy_etc(self):
        etc = self.host_path("etc")
        subprocess.run(["cp", "-a", "/etc", etc], check=True)
        # The machine's own enablements (its timers, databases, getty)
        # have no place on the BMC.
        units = os.path.join(etc, "systemd", "system")
        shutil.rmtree(units, ignore_errors=True)
        os.makedirs(units)
        os.symlink("/lib/systemd/system/multi-user.target",
                   os.path.join(units, "default.target"))
        os.symlink("/dev/null",
                   os.path.join(units, "systemd-firstboot.service"))
        _write(os.path.join(etc, "machine-id"), uuid.uuid4().hex + "\n",
               0o444)
        _write(os.path.join(etc, "hostname"), HOSTNAME + "\n")

    def _make_users(self):
        """The users of the project's sysusers.d files, made as an image
        build makes them."""
        r = subprocess.run(["systemd-sysusers", "--root=" + self.root],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, check=False)
        if r.returncode != 0:
            raise BootError("systemd-sysusers failed: " + r.stdout)

    def group_id(self, name):
        """A group of the BMC's /etc/group."""
        return self._id("etc/group", name)

    def user_id(self, name):
        """A user of the BMC's /etc/passwd."""
        return self._id("etc/passwd", name)

    def _id(self, table, name):
        with open(self.host_path(table)) as f:
            for line in f:
                fields = line.split(":")
                if fields[0] == name:
                    return int(fields[2])
        raise KeyError(name)

    def _led_rule_group(self):
        """The group the project's udev rule gives the LED's attributes; beside the LED, the
stand-in LED script keeps a record of the values it wrote."""
        rules = self.host_path("lib/udev/rules.d/60-fault-led-monitor.rules")
        with open(rules) as f:
            m = re.search(r'SUBSYSTEM=="leds".*?chgrp (\S+) ', f.read())
        return m[1]

    def _add_simulation(self):
        units = self.host_path("etc/systemd/system")
        # Stand-in services and the device simulator.
        shutil.copytree(STANDINS_DIR, self.host_path(SIM + "/standins"))
        shutil.copy(vbmc.devsim_library(), self.host_path(SIM))
        self._add_openbmc_services(units)
        standin_units.install(self.root, STANDINS)
        _write(os.path.join(units, bmcnames.IPMI_TARGET), IPMI_TARGET_UNIT)
        _write(os.path.join(units, "obmc-host-shutdown@.target"),
               HOST_SHUTDOWN_TARGET)
        os.makedirs(self.host_path(CALLS))
        # The BMC watchdog device, a plain file bound over /dev/watchdog1.
        _write(self.host_path(VAR + "/watchdog1"), "")
        os.mknod(self.host_path(FOREIGN_DEVICE), 0o600 | stat.S_IFCHR,
                 os.makedev(10, 200))
        # The fault LED's device, its attribute as the udev rule leaves
        # it: the monitor's group may write it.
        # The LED script's record of its writes, which the monitor's group
        # may append to as well.
        for name, text in ((LED, "0\n"), (LED_RECORD, "")):
            path = self.host_path(PLATFORM + "/" + name)
            _write(path, text, 0o664)
            os.chown(path, 0, self.group_id(self._led_rule_group()))
        for script in (PROBE, FORGER):
            shutil.copy(os.path.join(BOOTED_DIR, os.path.basename(script)),
                        self.host_path(script))
        _write(os.path.join(units, "fault_led_monitor.service.d",
                            "virtual-board.conf"),
               LED_DROPIN.format(platform=PLATFORM))
        # The fan daemon's sysfs tree; systemd mounts its own file systems
        # under /sys, so their mount points are part of the tree.
        self.sysfs = sysfs_board.SysfsBoard(self.host_path(VAR))
        self.sysfs.build(kernel_links=True)
        self.sysfs.write(PWM_CONTROLLER_FILE, "\n")
        for folder in ("fs/cgroup", "fs/bpf", "fs/selinux", "kernel/debug",
                       "kernel/tracing"):
            os.makedirs(self.sysfs.path(folder), exist_ok=True)
        _write(os.path.join(units, "cooling_governor.service.d",
                            "virtual-board.conf"),
               GOVERNOR_DROPIN.format(sim=SIM, tree=self.inside(
                   self.sysfs.root), state=self.inside(self.sysfs.state)))

    def _add_openbmc_services(self, units):
        # The settings and inventory services' units, the fans' producer
        # and the board's bus policy, as the image has them.
        openbmc_units.install(self.root, os.path.join(self.prefix, "bin"))
        for unit, what, service, program, after in OPENBMC_SERVICES:
            _write(os.path.join(units, unit), openbmc_units.service_unit(
                what, service, os.path.join(self.prefix, "bin"), program,
                after))
        # The object mapper's unit as installed: its program is named by
        # the prefix's path, which the container sees at the same place.
        shutil.copy(os.path.join(self.prefix, "lib/systemd/system",
                                 MAPPER_UNIT), units)
        # The bus policies the services install.
        policies = self.host_path("etc/dbus-1/system.d")
        for folder in ("etc/dbus-1/system.d", "share/dbus-1/system.d"):
            folder = os.path.join(self.prefix, folder)
            for name in sorted(os.listdir(folder)) \
                    if os.path.isdir(folder) else []:
                shutil.copy(os.path.join(folder, name), policies)
        # The sensors' hwmon device: its driver, as the kernel links it, and
        # its files at values within the thresholds.
        shutil.copy(os.path.join(OPENBMC_DIR, "hwmon",
                                 os.path.basename(HWMON_CONF)),
                    self._mkdir_for(HWMON_CONF))
        driver = self.host_path(VAR + "/hwmon/drivers/korv-board-sensors")
        os.makedirs(driver)
        os.makedirs(self.host_path(HWMON))
        os.symlink("../../drivers/korv-board-sensors",
                   self.host_path(HWMON_DEVICE + "/driver"))
        os.symlink("../..", self.host_path(HWMON + "/device"))
        _write(self.host_path(HWMON + "/name"), "korvsensors\n")
        for name, value in HWMON_FILES.items():
            self.set_hwmon(name, value)

    def _mkdir_for(self, inside):
        folder = os.path.dirname(self.host_path(inside))
        os.makedirs(folder, exist_ok=True)
        return folder

    def set_hwmon(self, name, value):
        """Writes a file of the simulated hwmon device, as its driver would
        change it."""
        path = self.host_path(HWMON + "/" + name)
        with open(path + ".new", "w") as f:
            f.write("{}\n".format(value))
        os.rename(path + ".new", path)

    def inside(self, host_path):
        """The container's path of a host path inside its root."""
        return "/" + os.path.relpath(host_path, self.root)

    def _enable(self):
        units = list(d + ".service" for d in DAEMONS)
        units += standin_units.units(STANDINS)
        units += list(OPENBMC_UNITS) + [FAN_PRESENCE_UNIT]
        r = subprocess.run(["systemctl", "--root=" + self.root, "enable"] +
                           units, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, check=False)
        if r.returncode != 0:
            raise BootError("systemctl enable failed: " + r.stdout)

    # -- booting --------------------------------------------------------

    def _boot(self):
        self.console = open(os.path.join(self.base, "console.log"), "w")
        self.cgroups = OwnCgroups(self.machine)
        start = time.monotonic()
        self.nspawn = self.cgroups.popen(
            [NSPAWN, "--quiet", "-D", self.root, "--register=no",
             "--keep-unit", "--private-network", "--machine=" + self.machine,
             "--bind-ro=" + self.prefix,
             "--bind=" + self.host_path(VAR + "/watchdog1") +
             ":/dev/watchdog1",
             "--bind=" + self.host_path(FOREIGN_DEVICE) + ":" +
             FOREIGN_DEVICE_NODE, "-b"],
            stdin=subprocess.DEVNULL, stdout=self.console,
            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = start + self.boot_timeout
        self.leader = self._wait_leader(deadline)
        state = []

        def booted():
            self._check_alive()
            state[:] = [self.run(["systemctl", "is-system-running"])
                        .stdout.strip()]
            return state[0] in ("running", "degraded")
        try:
            bmclib.wait_until(booted, "the boot", self._left(deadline), 0.2)
        except TimeoutError:
            raise BootError("the BMC did not finish booting within {:.0f} s "
                            "(state {})".format(self.boot_timeout,
                                                state[0])) from None
        self.boot_seconds = time.monotonic() - start
        try:
            bmclib.wait_until(lambda: all(self.is_active(d) for d in DAEMONS),
                              "the daemons", self._left(deadline), 0.2)
        except TimeoutError:
            raise BootError("daemons not active {:.0f} s after boot: {}"
                            .format(self.boot_timeout,
                                    {d: self.unit_property(d, "ActiveState")
                                     for d in DAEMONS})) from None
        self.active_seconds = time.monotonic() - start

    @staticmethod
    def _left(deadline):
        return max(deadline - time.monotonic(), 0)

    def _check_alive(self):
        if self.nspawn.poll() is not None:
            self.console.flush()
            with open(self.console.name) as f:
                tail = f.read()[-2000:]
            raise BootError("systemd-nspawn ended with status {}: {}".format(
                self.nspawn.returncode, tail))

    def _wait_leader(self, deadline):
        """The container's PID 1, as the host sees it."""
        def leader():
            self._check_alive()
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open("/proc/{}/stat".format(pid)) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    with open("/proc/{}/comm".format(pid)) as f:
                        comm = f.read().strip()
                except OSError:
                    continue
                if int(fields[1]) == self.nspawn.pid and comm == "systemd":
                    return int(pid)
            return None
        try:
            return bmclib.wait_until(leader, "the container's systemd",
                                     self._left(deadline), 0.05)
        except TimeoutError:
            raise BootError("the container's systemd did not start") \
                from None

    # -- inside the container -------------------------------------------

    def command(self, argv):
        """argv as run in the container's namespaces and root."""
        return ["nsenter", "--target", str(self.leader), "--mount", "--uts",
                "--ipc", "--net", "--pid", "--root", "--wd", "--"] + \
            list(argv)

    def run(self, argv, **kwargs):
        # The host's environment has no place inside (its PATH, its bus
        # address of the namespace board).
        kwargs.setdefault("env", INSIDE_ENV)
        return super().run(argv, **kwargs)

    def read(self, inside):
        with open(self.host_path(inside)) as f:
            return f.read()

    def read_written(self, inside, timeout=5.0):
        """A one-line file that a script rewrites in place, as it reads once
        the write is over. The shell's `echo ... > file` truncates the file
        before it writes: a read in between finds it empty or cut short,
        which the sysfs attribute the file plays never shows. The file is
        read again until its line is whole."""
        text = []

        def whole():
            text[:] = [self.read(inside)]
            return text[0].endswith("\n")
        try:
            bmclib.wait_until(whole, "a whole line in " + inside, timeout,
                              0.01)
        except TimeoutError:
            raise TimeoutError("{} stayed unfinished: {!r}".format(
                inside, text[0])) from None
        return text[0]

    def read_lines(self, inside):
        """The whole lines of a file that a command appends to: a line
        still being written is left for the next read."""
        text = self.read(inside)
        return text[:text.rfind("\n") + 1].splitlines()

    def log_entries(self):
        """{entry number: Message} of the logging service's entries."""
        r = self.run(["busctl", "--json=short", "call", LOGGING_NAME,
                      LOGGING, "org.freedesktop.DBus.ObjectManager",
                      "GetManagedObjects"])
        if r.returncode != 0:
            raise RuntimeError("GetManagedObjects of the logging service "
                               "failed: " + r.stderr.strip())
        entries = {}
        for path, ifaces in json.loads(r.stdout)["data"][0].items():
            entry = ifaces.get(LOGGING_ENTRY_IFACE)
            if entry is not None and path.startswith(LOGGING + "/entry/"):
                entries[int(path.rsplit("/", 1)[1])] = \
                    entry["Message"]["data"]
        return entries

    def mapper_owner(self, path, interface):
        """The service the object mapper names as the owner of path's
        interface, or None while it knows of none."""
        r = self.run(["busctl", "--json=short", "call", bmcnames.MAPPER_NAME,
                      bmcnames.MAPPER, bmcnames.MAPPER_IFACE, "GetObject",
                      "sas", path, "1", interface])
        if r.returncode != 0:
            return None
        owners = json.loads(r.stdout)["data"][0]
        return sorted(owners)[0] if owners else None

    def notify_inventory(self, item, interface, prop, signature, value):
        """Tells the inventory service of an item's property (the item's
        object path), as the inventory's producers do (Notify)."""
        self.busctl("call", INVENTORY_NAME, INVENTORY, INVENTORY_NAME,
                    "Notify", "a{oa{sa{sv}}}", "1", openbmc_units.inventory_item(item),
                    "1", interface, "1", prop, signature,
                    bmclib.bus_value(value))

    def watchdog_calls(self):
        """Argument lists the watchdog command was run with, in order."""
        return [line.split("\t") for line in
                self.read_lines(VAR + "/watchdog1")]

    def fault_led(self):
        """The simulated fault LED's brightness."""
        return int(self.read_written(PLATFORM + "/" + LED))

    def set_fault_led(self, brightness):
        """Sets the simulated LED as something other than the monitor
        would, such as a boot that leaves it as it was (not recorded)."""
        with open(self.host_path(PLATFORM + "/" + LED), "w") as f:
            f.write("{}\n".format(brightness))

    def led_writes(self):
        """Every brightness the LED script has written, oldest first."""
        return [int(v) for v in self.read_lines(PLATFORM + "/" + LED_RECORD)]

    def firewall_rules(self):
        out = self.run(["iptables", "-S", "INPUT"]).stdout
        return [r for r in out.splitlines() if not r.startswith("-P")]

    def watchdog_unit(self):
        """The watchdog unit's state as systemd shows it: LoadState
        ("not-found" once it is unloaded), ActiveState, SubState, and as
        numbers MainPID, NRestarts and ExecMainStartTimestampMonotonic
        (when its command last started, in the monotonic clock's
        microseconds, as the journal's __MONOTONIC_TIMESTAMP)."""
        numbers = ("MainPID", "NRestarts", "ExecMainStartTimestampMonotonic")
        shown = self.systemctl(
            "show", "-p", "LoadState", "-p", "ActiveState", "-p", "SubState",
            *["-p" + n for n in numbers], WATCHDOG_UNIT).stdout
        unit = dict(line.split("=", 1) for line in shown.splitlines()
                    if "=" in line)
        for key in numbers:
            unit[key] = int(unit.get(key) or 0)
        return unit

    def watchdog_processes(self):
        """[(pid, command line)] of the watchdog unit's processes that are
        the watchdog command (the stand-in daemon), not its helpers: the
        unit's shell before it has exec'd the command, and the stand-in's
        own children (its sleep, which for a moment after the fork still
        has the stand-in's command line)."""
        r = self.run(["busctl", "--json=short", "call",
                      bmcnames.SYSTEMD_NAME, "/org/freedesktop/systemd1",
                      "org.freedesktop.systemd1.Manager", "GetUnitProcesses",
                      "s", WATCHDOG_UNIT])
        if r.returncode != 0:
            return []
        found = [(pid, cmd) for _, pid, cmd in json.loads(r.stdout)["data"][0]
                 if "/usr/bin/watchdog" in cmd]
        if len(found) < 2:
            return found
        pids = {pid for pid, _ in found}
        parents = {}
        for line in self.run(["ps", "-o", "pid=,ppid=", "-p", ",".join(
                str(p) for p in pids)]).stdout.splitlines():
            pid, ppid = (int(n) for n in line.split())
            parents[pid] = ppid
        return [(pid, cmd) for pid, cmd in found
                if parents.get(pid) not in pids]

    def use_iptables(self, backend):
        """Points the BMC's iptables at the "legacy" or "nft" back end, as
        update-alternatives would (the container has no dpkg state)."""
        for name in ("iptables", "ip6tables"):
            link = self.host_path("etc/alternatives/" + name)
            os.remove(link)
            os.symlink("/usr/sbin/{}-{}".format(name, backend), link)

    def probe_sandbox(self, daemon, args=(), extra=""):
        """Runs the sandbox probe with args under a copy of the daemon's
        installed unit and its virtual-board drop-ins, extra lines added
        to its [Service] (see probe_unit); returns what the probe
        reports."""
        name = "sandbox-" + daemon
        probe = self.probe_unit(daemon, name, ["/usr/bin/python3", PROBE] +
                                list(args), extra, output=True)
        reports = [json.loads(line) for line in probe.output
                   if isinstance(line, str) and line.startswith("{")]
        if probe.status != 0 or not reports:
            raise RuntimeError("the probe in korv-probe-{}.service failed "
                               "(status {}): {}".format(name, probe.status,
                                                        probe.output))
        return reports[-1]

    def shell(self):
        """An interactive shell inside the booted BMC."""
        env = dict(INSIDE_ENV)
        env["PS1"] = "(booted-bmc) \\w# "
        subprocess.run(self.command(["bash", "--norc", "-i"]), env=env,
                       check=False)
