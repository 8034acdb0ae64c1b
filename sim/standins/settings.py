# SPDX-License-Identifier: Apache-2.0
"""Stand-in for the BMC settings service: xyz.openbmc_project.Settings.

Holds the settings objects named in a JSON file given with --properties: a
list of [object path, interface, property, D-Bus type, value]. Behaves as
OpenBMC's settings service does where the daemons can tell:

- each object carries every property of its interfaces (INTERFACES below,
  the platform's and OpenBMC's definitions); a property the file does not
  name has its interface's default;
- only those objects exist: Get, GetAll and Set elsewhere are answered
  with UnknownObject, UnknownInterface or UnknownProperty;
- Set checks the type ("expected 'u', got 'i'", InvalidArgs) and the
  strings of an enumeration (InvalidEnumString), and is refused to
  callers that do not run as root (AccessDenied); it stores the value and
  emits PropertiesChanged of that one property from this connection when
  the value changed;
- with --persist FOLDER, values set are kept there and come back at the
  next start, over the file's;
- when it starts, after taking its name, it announces every property whose
  value differs from its interface's default with a PropertiesChanged of
  its own, then each object with InterfacesAdded from its ObjectManager
  at "/".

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
import os

import dbus
import dbus.lowlevel
import dbus.service

import standin

NAME = "xyz.openbmc_project.Settings"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
CONTROL = "net.korv.Standin.Settings"
PERSISTED = "settings.json"

SERVICE_STATE = "xyz.openbmc_project.Control.Service.Attributes." \
    "SupportedStates."
CAP_ACTION = "xyz.openbmc_project.Control.Power.Cap.ExceptionActions."

# interface: [(property, type, default, enumeration prefix and names)]
INTERFACES = {
    "xyz.openbmc_project.Control.Service.Attributes": [
        ("Enabled", "b", False, None),
        ("Functional", "s", SERVICE_STATE + "enabled",
         (SERVICE_STATE, ("enabled", "disabled"))),
        ("Masked", "b", False, None),
        ("Running", "b", False, None),
    ],
    "xyz.openbmc_project.State.BmcWatchdog": [
        ("Enabled", "b", False, None),
        ("RefreshTimeout", "t", 0, None),
        ("RebootTimeout", "t", 0, None),
    ],
    "xyz.openbmc_project.State.Decorator.OperationalStatus": [
        ("Functional", "b", False, None),
    ],
    "xyz.openbmc_project.Control.Power.Cap": [
        ("CorrectionTime", "t", 0, None),
        ("ExceptionAction", "s", CAP_ACTION + "NoAction",
         (CAP_ACTION, ("NoAction", "HardPowerOff", "LogEventOnly", "Oem"))),
        ("MaxPowerCapValue", "u", 0xFFFFFFFF, None),
        ("MinPowerCapValue", "u", 0, None),
        ("MinSoftPowerCapValue", "u", 0, None),
        ("PowerCap", "u", 0, None),
        ("PowerCapEnable", "b", False, None),
        ("SamplingPeriod", "t", 1000000, None),
    ],
}


class InternalFailure(dbus.exceptions.DBusException):
    _dbus_error_name = "xyz.openbmc_project.Common.Error.InternalFailure"


class UnknownObject(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownObject"


class UnknownInterface(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownInterface"


class UnknownProperty(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


class InvalidArgs(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class InvalidEnumString(dbus.exceptions.DBusException):
    _dbus_error_name = "xyz.openbmc_project.sdbusplus.Error.InvalidEnumString"


class AccessDenied(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


def _bare(value):
    """A received basic value without the variant level it arrived with."""
    return type(value)(value)


def _definition(iface, prop):
    for name, sig, default, enum in INTERFACES.get(iface, ()):
        if name == prop:
            return sig, default, enum
    return None


class Settings(dbus.service.FallbackObject):
    def __init__(self, bus, properties, persist):
        super().__init__(bus, "/")
        self.bus = bus
        self.persist = persist
        # {(path, interface): {property: typed value}}
        self.values = {}
        # The types of the file's own values: a property outside the
        # definitions keeps the type it was given.
        self.types = {}
        self.failing = set()
        for path, iface, prop, sig, value in properties:
            self.values.setdefault((path, iface), {})
            self.types[(path, iface, prop)] = sig
        for (path, iface), props in self.values.items():
            for prop, sig, default, _ in INTERFACES.get(iface, ()):
                props[prop] = standin.typed(sig, default)
                self.types[(path, iface, prop)] = sig
        for path, iface, prop, sig, value in properties:
            self.values[(path, iface)][prop] = standin.typed(sig, value)
        for path, iface, prop, value in self._persisted():
            key = (path, iface, prop)
            if (path, iface) in self.values and key in self.types:
                self.values[(path, iface)][prop] = standin.typed(
                    self.types[key], value)

    def _persisted(self):
        if not self.persist:
            return []
        try:
            with open(os.path.join(self.persist, PERSISTED)) as f:
                return json.load(f)
        except FileNotFoundError:
            return []

    def _save(self):
        if not self.persist:
            return
        saved = [[path, iface, prop, standin.plain(value)]
                 for (path, iface), props in sorted(self.values.items())
                 for prop, value in sorted(props.items())]
        name = os.path.join(self.persist, PERSISTED)
        with open(name + ".new", "w") as f:
            json.dump(saved, f)
        os.replace(name + ".new", name)

    def _emit(self, path, iface, changed):
        msg = dbus.lowlevel.SignalMessage(path, PROPERTIES,
                                          "PropertiesChanged")
        msg.append(iface, changed, dbus.Array([], signature="s"),
                   signature="sa{sv}as")
        self.bus.send_message(msg)

    def announce(self):
        """What the settings service sends when it starts, object by object:
        the properties that differ from their defaults, in the order of
        their interface's definition, then the object."""
        for path in sorted({p for p, _ in self.values}):
            for (p, iface), props in sorted(self.values.items()):
                if p != path:
                    continue
                order = [d[0] for d in INTERFACES.get(iface, ())]
                for prop in sorted(props, key=lambda n: (
                        order.index(n) if n in order else len(order), n)):
                    value = props[prop]
                    definition = _definition(iface, prop)
                    if definition and definition[1] == value:
                        continue
                    self._emit(path, iface,
                               dbus.Dictionary({prop: value}, signature="sv"))
            msg = dbus.lowlevel.SignalMessage("/", OBJECT_MANAGER,
                                              "InterfacesAdded")
            msg.append(dbus.ObjectPath(path), self._interfaces_of(path),
                       signature="oa{sa{sv}}")
            self.bus.send_message(msg)

    def _interfaces_of(self, path):
        return dbus.Dictionary(
            {iface: dbus.Dictionary(props, signature="sv")
             for (p, iface), props in self.values.items() if p == path},
            signature="sa{sv}")

    def _props(self, path, iface):
        if not any(p == path for p, _ in self.values):
            raise UnknownObject("Unknown object '{}'.".format(path))
        try:
            return self.values[(path, iface)]
        except KeyError:
            raise UnknownInterface("Unknown interface '{}'.".format(iface)) \
                from None

    def _caller_uid(self, sender):
        return int(self.bus.call_blocking(
            "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetConnectionUnixUser", "s", [sender]))

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         path_keyword="path")
    def Get(self, iface, prop, path):
        if (path, iface, prop) in self.failing:
            raise InternalFailure("The operation failed internally.")
        props = self._props(path, iface)
        try:
            return props[prop]
        except KeyError:
            raise UnknownProperty("Unknown property '{}'.".format(prop)) \
                from None

    @dbus.service.method(PROPERTIES, in_signature="s",
                         out_signature="a{sv}", path_keyword="path")
    def GetAll(self, iface, path):
        return dbus.Dictionary(self._props(path, iface), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="",
                         path_keyword="path", sender_keyword="sender")
    def Set(self, iface, prop, value, path, sender):
        if self._caller_uid(sender) != 0:
            raise AccessDenied("Set is allowed to root only.")
        props = self._props(path, iface)
        if prop not in props:
            raise UnknownProperty("Unknown property '{}'.".format(prop))
        sig = self.types[(path, iface, prop)]
        got = _signature_of(value)
        if got != sig:
            raise InvalidArgs("expected '{}', got '{}'".format(sig, got))
        definition = _definition(iface, prop)
        value = _bare(value)
        if definition and definition[2]:
            prefix, names = definition[2]
            if not (value.startswith(prefix) and
                    value[len(prefix):] in names):
                raise InvalidEnumString("Invalid enum string")
        old = props[prop]
        props[prop] = value
        self._save()
        if old != value:
            self._emit(path, iface,
                       dbus.Dictionary({prop: value}, signature="sv"))

    @dbus.service.method(OBJECT_MANAGER, in_signature="",
                         out_signature="a{oa{sa{sv}}}", path_keyword="path")
    def GetManagedObjects(self, path):
        if path != "/":
            raise UnknownObject("Unknown object '{}'.".format(path))
        return dbus.Dictionary(
            {dbus.ObjectPath(p): self._interfaces_of(p)
             for p in sorted({p for p, _ in self.values})},
            signature="oa{sa{sv}}")

    @dbus.service.method(CONTROL, in_signature="ssa{sv}", out_signature="")
    def Emit(self, path, iface, changed):
        props = self.values.get((str(path), str(iface)))
        if props is not None:
            for prop, value in changed.items():
                props[str(prop)] = _bare(value)
        self._emit(path, iface, changed)

    @dbus.service.method(CONTROL, in_signature="sss", out_signature="")
    def FailGet(self, path, iface, prop):
        self.failing.add((str(path), str(iface), str(prop)))


# dbus-python's types of the basic D-Bus types, to name what a caller sent.
_SIGNATURES = [
    (dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"),
    (dbus.UInt16, "q"), (dbus.Int32, "i"), (dbus.UInt32, "u"),
    (dbus.Int64, "x"), (dbus.UInt64, "t"), (dbus.Double, "d"),
    (dbus.ObjectPath, "o"), (dbus.Signature, "g"), (dbus.String, "s"),
]


def _signature_of(value):
    for kind, sig in _SIGNATURES:
        if isinstance(value, kind):
            return sig
    return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--properties",
                        help="JSON file: [[path, interface, property, "
                        "type, value], ...]")
    parser.add_argument("--persist",
                        help="folder keeping the values set across starts")
    args = parser.parse_args()
    properties = []
    if args.properties:
        with open(args.properties) as f:
            properties = json.load(f)
    bus = standin.connect()
    settings = Settings(bus, properties, args.persist)
    standin.serve(bus, NAME, settings.announce)
    del settings


if __name__ == "__main__":
    main()
