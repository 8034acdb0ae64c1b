#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A forger whose unique bus name is a prefix of the settings service's.

Connects to the system bus and keeps the connection (unique name ":1.N");
opens and closes connections until the bus daemon is about to hand out
":1.N0", then restarts the settings service, which gets one of ":1.N0" to
":1.N9". From its own connection it then emits the settings change given
on the command line and stays connected a moment, so that the agent finds
it on the bus. Prints one JSON line: {"forger": ..., "owner": ...}.
"""

import argparse
import json
import subprocess
import time

import dbus

ADDRESS = "unix:path=/run/dbus/system_bus_socket"
SETTINGS = "xyz.openbmc_project.Settings"


def unique_id(name):
    return int(name.rsplit(".", 1)[1])


def burn_until(next_id):
    """Opens throw-away connections until the next would get next_id."""
    while True:
        conn = dbus.bus.BusConnection(ADDRESS)
        last = unique_id(conn.get_unique_name())
        conn.close()
        if last + 1 >= next_id:
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unit", required=True,
                        help="the settings service's unit")
    parser.add_argument("--path", required=True)
    parser.add_argument("--interface", required=True)
    parser.add_argument("--property", required=True)
    parser.add_argument("--value", required=True)
    args = parser.parse_args()
    forger = dbus.bus.BusConnection(ADDRESS)
    name = forger.get_unique_name()
    burn_until(unique_id(name) * 10)
    subprocess.run(["systemctl", "restart", args.unit], check=True)
    owner = str(forger.call_blocking(
        "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetNameOwner", "s", (SETTINGS,)))
    signal = dbus.lowlevel.SignalMessage(
        args.path, "org.freedesktop.DBus.Properties", "PropertiesChanged")
    signal.append(args.interface,
                  dbus.Dictionary({args.property: args.value},
                                  signature="sv"),
                  dbus.Array([], signature="s"))
    forger.send_message(signal)
    forger.flush()
    time.sleep(2)
    print(json.dumps({"forger": name, "owner": owner}), flush=True)


if __name__ == "__main__":
    main()
