# SPDX-License-Identifier: Apache-2.0
"""Stand-in for systemd's manager: org.freedesktop.systemd1.

Answers StartUnit and StopUnit on /org/freedesktop/systemd1 with a job path
and records every call (method, unit, mode); KillUnit is answered and
recorded (its whom as the mode). A name that is not a unit
name is refused as systemd refuses it, with
org.freedesktop.DBus.Error.InvalidArgs "Unit name ... is not valid.".
StartTransientUnit runs the unit's ExecStart command and waits for it,
and keeps the unit until it is stopped: GetUnit finds it, and its object
answers Get of org.freedesktop.systemd1.Unit's Description and
ActiveState; a second one of the same name is refused, as systemd does.
As systemd does, a stopped unit is inactive at first and unloaded a
moment later, so a caller that does not wait for the unload finds the
name still taken. With --fail every valid call is answered with
org.freedesktop.systemd1.NoSuchUnit instead. Every call is recorded.
"""

import argparse
import string
import subprocess

import dbus
import dbus.service
from gi.repository import GLib

import standin

NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
PROPERTIES = "org.freedesktop.DBus.Properties"
UNIT_PATH = PATH + "/unit"
# How long a stopped transient unit stays loaded.
UNLOAD_MS = 200


class NoSuchUnit(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"


class UnitExists(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.UnitExists"


class InvalidArgs(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


# What systemd accepts as a unit name: a prefix, optionally "@" and an
# instance, then "." and one of the unit types; prefix and instance of
# letters, digits and ":-_.\\", and shorter than 256 bytes in all.
UNIT_TYPES = {"service", "socket", "target", "device", "mount", "automount",
              "swap", "timer", "path", "slice", "scope"}
NAME_CHARS = set(string.ascii_letters + string.digits + ":-_.\\")
UNIT_NAME_MAX = 255


def unit_name_is_valid(name):
    prefix, dot, suffix = name.rpartition(".")
    if not dot or not prefix or suffix not in UNIT_TYPES:
        return False
    if len(name) > UNIT_NAME_MAX:
        return False
    template, at, instance = prefix.partition("@")
    if not template or (at and not instance):
        return False
    return set(template) <= NAME_CHARS and set(instance) <= NAME_CHARS


def unit_path(unit):
    """The unit's object path, escaped as systemd escapes it."""
    return UNIT_PATH + "/" + "".join(
        c if c.isalnum() else "_{:02x}".format(ord(c)) for c in unit)


class Units(dbus.service.FallbackObject):
    """The objects of the loaded transient units."""

    def __init__(self, bus, manager):
        super().__init__(bus, UNIT_PATH)
        self.manager = manager

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         path_keyword="path")
    def Get(self, iface, prop, path):
        for name, unit in self.manager.transient.items():
            if unit_path(name) == path and iface == UNIT and \
                    prop in unit:
                return dbus.String(unit[prop])
        raise dbus.exceptions.DBusException(
            "Unknown property or object",
            name="org.freedesktop.DBus.Error.UnknownProperty")


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder, fail):
        super().__init__(bus, PATH)
        self.recorder = recorder
        self.fail = fail
        self.jobs = 0
        # {name: {"Description": ..., "ActiveState": ...}}
        self.transient = {}

    def _job(self, method, unit, mode):
        self.recorder.record(method=method, unit=str(unit), mode=str(mode))
        if not unit_name_is_valid(str(unit)):
            raise InvalidArgs("Unit name {} is not valid.".format(unit))
        if self.fail:
            raise NoSuchUnit("Unit {} not found.".format(unit))
        self.jobs += 1
        return dbus.ObjectPath("/org/freedesktop/systemd1/job/{}".format(
            self.jobs))

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, unit, mode):
        return self._job("StartUnit", unit, mode)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, unit, mode):
        job = self._job("StopUnit", unit, mode)
        name = str(unit)
        if name in self.transient:
            self.transient[name]["ActiveState"] = "inactive"
            GLib.timeout_add(UNLOAD_MS, self._unload, name)
        return job

    def _unload(self, name):
        if self.transient.get(name, {}).get("ActiveState") == "inactive":
            del self.transient[name]
        return False

    @dbus.service.method(MANAGER, in_signature="ssi", out_signature="")
    def KillUnit(self, unit, whom, signum):
        """Recorded; the logging service flushes the journal this way."""
        self.recorder.record(method="KillUnit", unit=str(unit),
                             mode=str(whom))
        if self.fail:
            raise NoSuchUnit("Unit {} not found.".format(unit))

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetUnit(self, unit):
        if str(unit) not in self.transient:
            raise NoSuchUnit("Unit {} not loaded.".format(unit))
        return dbus.ObjectPath(unit_path(str(unit)))

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))",
                         out_signature="o")
    def StartTransientUnit(self, unit, mode, properties, aux):
        commands = [[str(a) for a in argv] for name, value in properties
                    if name == "ExecStart" for _, argv, _ in value]
        self.recorder.record(method="StartTransientUnit", unit=str(unit),
                             mode=str(mode),
                             command=commands[0][-1] if commands else "")
        if self.fail:
            raise NoSuchUnit("Unit {} not found.".format(unit))
        if str(unit) in self.transient:
            raise UnitExists("Unit {} already exists.".format(unit))
        description = [str(value) for name, value in properties
                       if name == "Description"]
        self.transient[str(unit)] = {
            "Description": description[0] if description else str(unit),
            "ActiveState": "active"}
        for argv in commands:
            subprocess.run(argv, check=False)
        self.jobs += 1
        return dbus.ObjectPath("/org/freedesktop/systemd1/job/{}".format(
            self.jobs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", help="file receiving the calls")
    parser.add_argument("--fail", action="store_true",
                        help="answer every call with an error")
    args = parser.parse_args()
    bus = standin.connect()
    manager = Manager(bus, standin.Recorder(args.record), args.fail)
    units = Units(bus, manager)
    standin.serve(bus, NAME)
    del manager, units


if __name__ == "__main__":
    main()
