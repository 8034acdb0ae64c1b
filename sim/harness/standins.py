# SPDX-License-Identifier: Apache-2.0
"""Starting the stand-in BMC services of sim/standins on a virtual BMC.

Each stand-in runs as its own process on the board's bus (ended with the
board) and is ready when its constructor returns: the launcher waits for
the process to own its bus name. Recorded calls are read back as lists of
dicts.
"""

import json
import os
import select
import subprocess
import time

import bmclib
import bmcnames
import vbmc

STANDINS = os.path.join(vbmc.repo_root(), "sim", "standins")
PYTHON = "/usr/bin/python3"
WATCHDOG_CALLS = "/run/standins/watchdog.calls"


def _read_records(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class StandIn:
    """One stand-in process; script is a file name under sim/standins."""

    def __init__(self, board, script, args=(), record=False, timeout=10.0,
                 uid=None):
        self.board = board
        name = os.path.splitext(script)[0]
        self.record_file = os.path.join(board.tmp, name + ".calls")
        self.stderr_file = os.path.join(board.tmp, name + ".stderr")
        args = list(args)
        if record:
            args += ["--record", self.record_file]
        argv = [PYTHON, os.path.join(STANDINS, script)] + list(args)
        if uid is not None:
            argv = bmclib.as_user(uid, argv)
        with open(self.stderr_file, "w") as err:
            self.proc = board.spawn(argv, stdout=subprocess.PIPE, stderr=err)
        self._wait_ready(timeout)

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                line = self.proc.stdout.readline()
                if line.strip() == b"READY":
                    return
                if not line:
                    break
        self.stop()
        with open(self.stderr_file) as f:
            raise RuntimeError("stand-in {} did not start: {}".format(
                self.proc.args[1], f.read()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """Ends the stand-in; its bus name goes away with it."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)

    def records(self):
        return _read_records(self.record_file)


class SystemdManager(StandIn):
    """org.freedesktop.systemd1: records StartUnit/StopUnit; fail=True
    answers every call with an error."""

    def __init__(self, board, fail=False):
        super().__init__(board, "systemd_manager.py",
                         ["--fail"] if fail else [], record=True)

    def calls(self):
        """[(method, unit, mode), ...] in call order."""
        return [(r["method"], r["unit"], r["mode"]) for r in self.records()]


class Settings(StandIn):
    """xyz.openbmc_project.Settings holding properties, a list of
    (path, interface, property, type, value). Like the real service it
    announces its non-default values when it starts."""

    def __init__(self, board, properties=(), persist=None):
        """persist: a folder keeping values set across starts."""
        config = os.path.join(board.tmp, "settings.json")
        with open(config, "w") as f:
            json.dump([list(p) for p in properties], f)
        args = ["--properties", config]
        if persist is not None:
            os.makedirs(persist, exist_ok=True)
            args += ["--persist", persist]
        super().__init__(board, "settings.py", args)

    def set(self, path, interface, prop, signature, value):
        """Properties.Set, as an administrator's change would be made."""
        self.board.set_setting(path, interface, prop, signature, value)

    def emit(self, path, interface, changed):
        """Emits PropertiesChanged as the settings service; changed is a
        list of (name, type, value)."""
        self.board.emit_from(bmcnames.SETTINGS_NAME,
                             "net.korv.Standin.Settings", path, interface,
                             changed)

    def fail_get(self, path, interface, prop):
        """Makes every later Get of the property fail."""
        self.board.busctl("call", bmcnames.SETTINGS_NAME, "/",
                          "net.korv.Standin.Settings", "FailGet", "sss",
                          path, interface, prop)


class SignalSource(StandIn):
    """A sensor or inventory service's connection, run as root or as the
    user uid, that emits PropertiesChanged when asked and stays connected,
    so the daemons can still ask which user sent a signal."""

    def __init__(self, board, uid=None):
        self.name = "{}.{}".format(
            bmcnames.SIGNAL_SOURCE_IFACE,
            "root" if uid is None else "uid{}".format(uid))
        super().__init__(board, "signal_source.py", ["--name", self.name],
                         uid=uid)

    def emit(self, path, interface, changed):
        """Emits PropertiesChanged on path; changed is a list of (name,
        type, value)."""
        self.board.emit_from(self.name, bmcnames.SIGNAL_SOURCE_IFACE, path,
                             interface, changed)


class PowerControl(StandIn):
    """org.openbmc.control.Power answering getPowerState with state."""

    def __init__(self, board, state=1):
        super().__init__(board, "power_control.py",
                         ["--state", str(state)])


class LoggingService(StandIn):
    """xyz.openbmc_project.Logging: records Commit calls."""

    def __init__(self, board):
        super().__init__(board, "logging_service.py", record=True)

    def commits(self):
        """[(transaction id, message), ...] in call order."""
        return [(r["transaction"], r["message"]) for r in self.records()]


def install_watchdog(board):
    """Lays the recording watchdog stand-in at /usr/bin/watchdog."""
    with open(os.path.join(STANDINS, "watchdog")) as f:
        board.overlay("/usr/bin", {"watchdog": (f.read(), 0o755)})


def watchdog_calls():
    """The argument lists the watchdog stand-in was run with, in order."""
    if not os.path.exists(WATCHDOG_CALLS):
        return []
    with open(WATCHDOG_CALLS) as f:
        return [line.rstrip("\n").split("\t") for line in f]


def clear_watchdog_calls():
    """Forgets the watchdog stand-in's recorded calls."""
    if os.path.exists(WATCHDOG_CALLS):
        os.remove(WATCHDOG_CALLS)
