# SPDX-License-Identifier: Apache-2.0
"""Stand-in for systemd's manager: org.freedesktop.systemd1.

Answers StartUnit and StopUnit on /org/freedesktop/systemd1 with a job path
and records every call (method, unit, mode); KillUnit is answered and
recorded (its whom as the mode). A name that is not a unit name is refused
as systemd refuses it, with org.freedesktop.DBus.Error.InvalidArgs "Unit
name ... is not valid.".

StartTransientUnit runs the unit's ExecStart as its main process
(Type=simple) and keeps the unit loaded: GetUnit finds it,
ListUnitsByPatterns lists it, and its object answers Get of
org.freedesktop.systemd1.Unit's Description, ActiveState and SubState and
of org.freedesktop.systemd1.Service's MainPID and NRestarts; a second one
of the same name is refused, as systemd does. When the process ends,
Restart=always runs it again RestartUSec later (the unit is
"activating"/"auto-restart" meanwhile); otherwise the unit is
"active"/"exited" with RemainAfterExit, inactive after exit status 0 and
failed after any other. StopUnit sends SIGTERM to the unit's processes,
and SIGKILL once TimeoutStopUSec has passed without their end. As systemd
does, a unit that stopped (or failed, with CollectMode=inactive-or-failed)
is inactive at first and unloaded a moment later, so a caller that does
not wait for the unload finds the name still taken. Once a client has
called Subscribe, the units' PropertiesChanged (ActiveState, SubState) and
the manager's UnitRemoved are sent, as systemd sends them only then. With
--fail every valid call is answered with org.freedesktop.systemd1.NoSuchUnit
instead. Every call that acts on a unit is recorded; the look-ups (GetUnit,
ListUnitsByPatterns, Get) and Subscribe are not.
"""

import argparse
import atexit
import fnmatch
import os
import signal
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
SERVICE = "org.freedesktop.systemd1.Service"
PROPERTIES = "org.freedesktop.DBus.Properties"
UNIT_PATH = PATH + "/unit"
# How long a stopped transient unit stays loaded.
UNLOAD_MS = 200
# systemd's defaults for what a transient unit does not set.
DEFAULT_RESTART_USEC = 100000
DEFAULT_STOP_USEC = 90000000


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


class TransientUnit:
    """A transient service: its settings, its state and its process."""

    def __init__(self, name, properties):
        props = {str(k): v for k, v in properties}
        self.name = name
        self.description = str(props.get("Description", name))
        self.argv = [[str(a) for a in argv]
                     for _, argv, _ in props.get("ExecStart", [])]
        self.restart = str(props.get("Restart", "no"))
        self.restart_usec = int(props.get("RestartUSec",
                                          DEFAULT_RESTART_USEC))
        self.remain = bool(props.get("RemainAfterExit", False))
        self.collect = str(props.get("CollectMode", "inactive"))
        self.stop_usec = int(props.get("TimeoutStopUSec", DEFAULT_STOP_USEC))
        self.active, self.sub = "inactive", "dead"
        self.proc = None
        self.restarts = 0
        self.stopping = False
        self.kill_timer = None
        self.restart_timer = None


class Units(dbus.service.FallbackObject):
    """The objects of the loaded transient units."""

    def __init__(self, bus, manager):
        super().__init__(bus, UNIT_PATH)
        self.manager = manager

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         path_keyword="path")
    def Get(self, iface, prop, path):
        for unit in self.manager.transient.values():
            if unit_path(unit.name) != path:
                continue
            value = self.manager.property(unit, str(iface), str(prop))
            if value is not None:
                return value
        raise dbus.exceptions.DBusException(
            "Unknown property or object",
            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as",
                         rel_path_keyword="rel_path")
    def PropertiesChanged(self, iface, changed, invalidated, rel_path=None):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder, fail):
        super().__init__(bus, PATH)
        self.recorder = recorder
        self.fail = fail
        self.jobs = 0
        self.subscribed = False
        self.units = None
        # {name: TransientUnit}
        self.transient = {}

    def property(self, unit, iface, prop):
        """A unit's property as Get answers it, or None."""
        values = {
            (UNIT, "Description"): dbus.String(unit.description),
            (UNIT, "ActiveState"): dbus.String(unit.active),
            (UNIT, "SubState"): dbus.String(unit.sub),
            (SERVICE, "MainPID"): dbus.UInt32(
                unit.proc.pid if unit.proc is not None else 0),
            (SERVICE, "NRestarts"): dbus.UInt32(unit.restarts),
        }
        return values.get((iface, prop))

    def _job(self, method, unit, mode):
        self.recorder.record(method=method, unit=str(unit), mode=str(mode))
        if not unit_name_is_valid(str(unit)):
            raise InvalidArgs("Unit name {} is not valid.".format(unit))
        if self.fail:
            raise NoSuchUnit("Unit {} not found.".format(unit))
        return self._new_job()

    def _new_job(self):
        self.jobs += 1
        return dbus.ObjectPath("/org/freedesktop/systemd1/job/{}".format(
            self.jobs))

    # -- the units' life ----------------------------------------------

    def _state(self, unit, active, sub):
        unit.active, unit.sub = active, sub
        if self.subscribed and self.units is not None:
            rel = unit_path(unit.name)[len(UNIT_PATH):]
            self.units.PropertiesChanged(
                UNIT, dbus.Dictionary({"ActiveState": dbus.String(active),
                                       "SubState": dbus.String(sub)},
                                      signature="sv"),
                dbus.Array([], signature="s"), rel_path=rel)

    def _run(self, unit):
        if not unit.argv:
            self._state(unit, "active", "exited")
            return
        unit.proc = subprocess.Popen(unit.argv[0], start_new_session=True,
                                     stdin=subprocess.DEVNULL)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, unit.proc.pid,
                             self._exited, unit)
        self._state(unit, "active", "running")

    def _exited(self, pid, status, unit):
        if unit.proc is None or unit.proc.pid != pid:
            return
        unit.proc.returncode = os.waitstatus_to_exitcode(status)
        code = unit.proc.returncode
        unit.proc = None
        if not unit.remain:
            # What the main process left behind ends with it, as systemd
            # ends the rest of the unit's control group.
            self._signal_group(pid, signal.SIGKILL)
        if unit.stopping:
            if unit.kill_timer is not None:
                GLib.source_remove(unit.kill_timer)
                unit.kill_timer = None
            self._gone(unit, "inactive", "dead")
        elif unit.restart == "always":
            self._state(unit, "activating", "auto-restart")
            unit.restart_timer = GLib.timeout_add(
                max(1, unit.restart_usec // 1000), self._restart, unit)
        elif unit.remain:
            self._state(unit, "active", "exited")
        elif code == 0:
            self._gone(unit, "inactive", "dead")
        else:
            self._gone(unit, "failed", "failed")

    def _restart(self, unit):
        unit.restart_timer = None
        if self.transient.get(unit.name) is unit and not unit.stopping:
            unit.restarts += 1
            self._run(unit)
        return False

    def _gone(self, unit, active, sub):
        """The unit is inactive or failed: unloaded a moment later."""
        self._state(unit, active, sub)
        if active == "inactive" or unit.collect == "inactive-or-failed":
            GLib.timeout_add(UNLOAD_MS, self._unload, unit)

    def _unload(self, unit):
        if self.transient.get(unit.name) is unit and \
                unit.active in ("inactive", "failed"):
            del self.transient[unit.name]
            if self.subscribed:
                self.UnitRemoved(unit.name,
                                 dbus.ObjectPath(unit_path(unit.name)))
        return False

    @staticmethod
    def _signal_group(pid, signum):
        try:
            os.killpg(pid, signum)
        except ProcessLookupError:
            pass

    def _kill(self, unit):
        unit.kill_timer = None
        if unit.proc is not None:
            self._state(unit, "deactivating", "stop-sigkill")
            self._signal_group(unit.proc.pid, signal.SIGKILL)
        return False

    def _stop(self, unit):
        if unit.stopping:
            return
        if unit.restart_timer is not None:
            GLib.source_remove(unit.restart_timer)
            unit.restart_timer = None
        if unit.proc is None:
            self._gone(unit, "inactive", "dead")
            return
        unit.stopping = True
        self._state(unit, "deactivating", "stop-sigterm")
        self._signal_group(unit.proc.pid, signal.SIGTERM)
        unit.kill_timer = GLib.timeout_add(max(1, unit.stop_usec // 1000),
                                           self._kill, unit)

    def end_all(self):
        """Kills every unit's processes: they end with the stand-in."""
        for unit in self.transient.values():
            if unit.proc is not None:
                self._signal_group(unit.proc.pid, signal.SIGKILL)

    # -- the manager's interface --------------------------------------

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, unit, mode):
        return self._job("StartUnit", unit, mode)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, unit, mode):
        job = self._job("StopUnit", unit, mode)
        if str(unit) in self.transient:
            self._stop(self.transient[str(unit)])
        return job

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

    @dbus.service.method(MANAGER, in_signature="asas",
                         out_signature="a(ssssssouso)")
    def ListUnitsByPatterns(self, states, patterns):
        if self.fail:
            raise NoSuchUnit("No units.")
        listed = []
        for name, unit in self.transient.items():
            if patterns and not any(fnmatch.fnmatchcase(name, str(p))
                                    for p in patterns):
                continue
            if states and not {unit.active, unit.sub, "loaded"} & \
                    {str(s) for s in states}:
                continue
            listed.append((name, unit.description, "loaded", unit.active,
                           unit.sub, "", dbus.ObjectPath(unit_path(name)),
                           dbus.UInt32(0), "", dbus.ObjectPath("/")))
        return dbus.Array(listed, signature="(ssssssouso)")

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Subscribe(self):
        if self.fail:
            raise NoSuchUnit("No subscription.")
        self.subscribed = True

    @dbus.service.signal(MANAGER, signature="so")
    def UnitRemoved(self, unit, path):
        pass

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
        created = TransientUnit(str(unit), properties)
        self.transient[created.name] = created
        self._run(created)
        return self._new_job()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", help="file receiving the calls")
    parser.add_argument("--fail", action="store_true",
                        help="answer every call with an error")
    args = parser.parse_args()
    bus = standin.connect()
    manager = Manager(bus, standin.Recorder(args.record), args.fail)
    manager.units = Units(bus, manager)
    atexit.register(manager.end_all)
    standin.serve(bus, NAME)


if __name__ == "__main__":
    main()
