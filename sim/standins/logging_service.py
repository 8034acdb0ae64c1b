# SPDX-License-Identifier: Apache-2.0
"""Stand-in for the BMC logging service: xyz.openbmc_project.Logging.

Records every Commit(transaction id, message) made on
/xyz/openbmc_project/logging/internal/manager and answers it, as the
logging service does, with the id of the entry it made (1, 2, ...), which
appears as /xyz/openbmc_project/logging/entry/N with its Message, Severity
and AdditionalData (xyz.openbmc_project.Logging.Entry) under the
ObjectManager at /xyz/openbmc_project/logging.

As the real service does, it first has the journal flushed, so that the
entry can name the journal's records: it asks systemd's manager to
KillUnit systemd-journald.service with SIGRTMIN+1. When that call fails,
so does the Commit.
"""

import argparse
import signal

import dbus
import dbus.service

import standin

NAME = "xyz.openbmc_project.Logging"
ROOT = "/xyz/openbmc_project/logging"
PATH = ROOT + "/internal/manager"
INTERFACE = "xyz.openbmc_project.Logging.Internal.Manager"
ENTRY = "xyz.openbmc_project.Logging.Entry"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
INFORMATIONAL = "xyz.openbmc_project.Logging.Entry.Level.Informational"


class InternalFailure(dbus.exceptions.DBusException):
    _dbus_error_name = "xyz.openbmc_project.Common.Error.InternalFailure"


class Entry(dbus.service.Object):
    def __init__(self, bus, number, message):
        super().__init__(bus, "{}/entry/{}".format(ROOT, number))
        self.properties = {
            "Id": dbus.UInt32(number),
            "Message": dbus.String(message),
            "Severity": dbus.String(INFORMATIONAL),
            "AdditionalData": dbus.Array([], signature="s"),
            "Resolved": dbus.Boolean(False),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface != ENTRY or prop not in self.properties:
            raise dbus.exceptions.DBusException(
                "Unknown property", name="org.freedesktop.DBus.Error."
                "UnknownProperty")
        return self.properties[prop]

    @dbus.service.method(PROPERTIES, in_signature="s",
                         out_signature="a{sv}")
    def GetAll(self, iface):
        if iface != ENTRY:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.properties, signature="sv")


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, PATH)
        self.bus = bus
        self.recorder = recorder
        self.entries = []

    def _flush_journal(self):
        try:
            self.bus.call_blocking(
                "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                "org.freedesktop.systemd1.Manager", "KillUnit", "ssi",
                ["systemd-journald.service", "main",
                 int(signal.SIGRTMIN + 1)])
        except dbus.exceptions.DBusException as e:
            raise InternalFailure(
                "The journal could not be flushed: {}".format(e)) from None

    @dbus.service.method(INTERFACE, in_signature="ts", out_signature="u")
    def Commit(self, transaction, message):
        self.recorder.record(transaction=int(transaction),
                             message=str(message))
        self._flush_journal()
        number = len(self.entries) + 1
        self.entries.append(Entry(self.bus, number, str(message)))
        return dbus.UInt32(number)


class Objects(dbus.service.Object):
    def __init__(self, bus, manager):
        super().__init__(bus, ROOT)
        self.manager = manager

    @dbus.service.method(OBJECT_MANAGER, in_signature="",
                         out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return dbus.Dictionary(
            {dbus.ObjectPath(e._object_path): dbus.Dictionary(
                {ENTRY: dbus.Dictionary(e.properties, signature="sv")},
                signature="sa{sv}") for e in self.manager.entries},
            signature="oa{sa{sv}}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", help="file receiving the commits")
    args = parser.parse_args()
    bus = standin.connect()
    manager = Manager(bus, standin.Recorder(args.record))
    objects = Objects(bus, manager)
    standin.serve(bus, NAME)
    del manager, objects


if __name__ == "__main__":
    main()
