# SPDX-License-Identifier: Apache-2.0
"""Common ground of the stand-in BMC services.

Each stand-in is a small dbus-python program run by /usr/bin/python3 on the
virtual BMC's system bus. It takes its bus name, prints READY on standard
output once the name is its own (the launcher in sim/harness/standins.py
waits for that line) and serves until it is ended. Calls it answers are
recorded as JSON lines in a file the launcher names, written before the
reply leaves, so a caller that got its reply finds its call recorded.
"""

import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

# D-Bus type codes to the dbus-python types that carry them, so that a
# value goes on the bus with exactly the signature a test asked for.
_TYPES = {
    "b": dbus.Boolean,
    "y": dbus.Byte,
    "n": dbus.Int16,
    "q": dbus.UInt16,
    "i": dbus.Int32,
    "u": dbus.UInt32,
    "x": dbus.Int64,
    "t": dbus.UInt64,
    "d": dbus.Double,
    "s": dbus.String,
    "o": dbus.ObjectPath,
}


def typed(signature, value):
    """value as a dbus-python object of the basic type signature."""
    try:
        kind = _TYPES[signature]
    except KeyError:
        raise ValueError("unsupported type " + repr(signature)) from None
    return kind(value)


def plain(value):
    """A received D-Bus value as plain JSON-friendly Python."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32,
                          dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return value


class Recorder:
    """Appends one JSON object per line to a file."""

    def __init__(self, path):
        self.path = path

    def record(self, **fields):
        if self.path is None:
            return
        with open(self.path, "a") as f:
            f.write(json.dumps(fields, sort_keys=True) + "\n")


def connect():
    """The system bus with the GLib main loop behind it."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    return dbus.SystemBus()


def serve(bus, name, on_owned=None):
    """Owns name, calls on_owned (if any), says READY and runs the main loop
    until SIGTERM/SIGINT."""
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    if on_owned is not None:
        on_owned()
    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, loop.quit)
    print("READY", flush=True)
    loop.run()
    del owned
    sys.exit(0)
