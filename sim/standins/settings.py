# SPDX-License-Identifier: Apache-2.0
"""Stand-in for the BMC settings service: xyz.openbmc_project.Settings.

Holds the settings objects named in a JSON file given with --properties: a
list of [object path, interface, property, D-Bus type, value]. Serves
org.freedesktop.DBus.Properties Get, GetAll and Set on those objects; Set
stores the value with the type it was sent in and, like an sdbusplus
server, emits PropertiesChanged from this connection when the value
changed.

For tests and scenes it also serves, on "/", the interface
net.korv.Standin.Settings:
  Emit(s path, s interface, a{sv} changed): stores every changed value and
      emits PropertiesChanged(interface, changed, []) on path as the owner
      of the settings name, with the entries and types as given.
  FailGet(s path, s interface, s property): every later Get of that
      property is answered with an InternalFailure error.
"""

import argparse
import json

import dbus
import dbus.lowlevel
import dbus.service

import standin

NAME = "xyz.openbmc_project.Settings"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "net.korv.Standin.Settings"


class InternalFailure(dbus.exceptions.DBusException):
    _dbus_error_name = "xyz.openbmc_project.Common.Error.InternalFailure"


class UnknownProperty(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


def _bare(value):
    """A received basic value without the variant level it arrived with."""
    return type(value)(value)


class Settings(dbus.service.FallbackObject):
    def __init__(self, bus, properties):
        super().__init__(bus, "/")
        self.bus = bus
        # {(path, interface): {property: typed value}}
        self.values = {}
        self.failing = set()
        for path, iface, prop, sig, value in properties:
            self.values.setdefault((path, iface), {})[prop] = standin.typed(
                sig, value)

    def _emit(self, path, iface, changed):
        msg = dbus.lowlevel.SignalMessage(path, PROPERTIES,
                                          "PropertiesChanged")
        msg.append(iface, changed, dbus.Array([], signature="s"),
                   signature="sa{sv}as")
        self.bus.send_message(msg)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         path_keyword="path")
    def Get(self, iface, prop, path):
        if (path, iface, prop) in self.failing:
            raise InternalFailure("The operation failed internally.")
        try:
            return self.values[(path, iface)][prop]
        except KeyError:
            raise UnknownProperty("{} {} {}".format(path, iface, prop)) \
                from None

    @dbus.service.method(PROPERTIES, in_signature="s",
                         out_signature="a{sv}", path_keyword="path")
    def GetAll(self, iface, path):
        return dbus.Dictionary(self.values.get((path, iface), {}),
                               signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="",
                         path_keyword="path")
    def Set(self, iface, prop, value, path):
        props = self.values.setdefault((path, iface), {})
        value = _bare(value)
        old = props.get(prop)
        props[prop] = value
        if old is None or type(old) is not type(value) or old != value:
            self._emit(path, iface,
                       dbus.Dictionary({prop: value}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="ssa{sv}", out_signature="")
    def Emit(self, path, iface, changed):
        props = self.values.setdefault((str(path), str(iface)), {})
        for prop, value in changed.items():
            props[str(prop)] = _bare(value)
        self._emit(path, iface, changed)

    @dbus.service.method(CONTROL, in_signature="sss", out_signature="")
    def FailGet(self, path, iface, prop):
        self.failing.add((str(path), str(iface), str(prop)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--properties",
                        help="JSON file: [[path, interface, property, "
                        "type, value], ...]")
    args = parser.parse_args()
    properties = []
    if args.properties:
        with open(args.properties) as f:
            properties = json.load(f)
    bus = standin.connect()
    settings = Settings(bus, properties)
    standin.serve(bus, NAME)
    del settings


if __name__ == "__main__":
    main()
