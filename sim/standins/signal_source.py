# SPDX-License-Identifier: Apache-2.0
"""Stand-in for the services that publish sensor and inventory objects.

A long-lived connection that emits PropertiesChanged when asked, as the
sensor and inventory services do from their own connections. The daemons
ask the bus daemon which user a signal's sender runs as; a short-lived
sender such as busctl emit may be gone by then, so tests send the signals
that are to act from here, run as root or as an ordinary user.

Owns the name given with --name and serves, on "/", the interface
net.korv.Standin.SignalSource:
  Emit(s path, s interface, a{sv} changed): emits
      PropertiesChanged(interface, changed, []) on path from this
      connection, with the entries and types as given.
"""

import argparse

import dbus
import dbus.lowlevel
import dbus.service

import standin

PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "net.korv.Standin.SignalSource"


class SignalSource(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")
        self.bus = bus

    @dbus.service.method(CONTROL, in_signature="ssa{sv}", out_signature="")
    def Emit(self, path, iface, changed):
        msg = dbus.lowlevel.SignalMessage(path, PROPERTIES,
                                          "PropertiesChanged")
        msg.append(iface, changed, dbus.Array([], signature="s"),
                   signature="sa{sv}as")
        # Sent before the reply, so a caller that got its reply knows the
        # signal is on its way.
        self.bus.send_message(msg)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True, help="the bus name to own")
    args = parser.parse_args()
    bus = standin.connect()
    source = SignalSource(bus)
    standin.serve(bus, args.name)
    del source


if __name__ == "__main__":
    main()
