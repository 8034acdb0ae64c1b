#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Tries, from inside a daemon's sandbox, what a compromised daemon would
try, and prints one JSON line with the outcome of every attempt ("ok" or
the errno's name, or the D-Bus error's name for bus calls).

Run by the booted BMC's tests as the ExecStart of a copy of the daemon's
unit; judging the outcomes is the tests' business.
"""

import argparse
import errno
import json
import os
import socket
import stat

# Folders a file is created in: settings, run-time state (systemd's own
# unit folder among it) and persistent state.
CREATE_IN = ["/etc", "/run", "/run/systemd", "/run/systemd/system", "/var",
             "/var/lib"]

FAMILIES = [
    ("AF_UNIX", socket.AF_UNIX, socket.SOCK_DGRAM),
    ("AF_INET", socket.AF_INET, socket.SOCK_DGRAM),
    ("AF_INET6", socket.AF_INET6, socket.SOCK_DGRAM),
    ("AF_NETLINK", socket.AF_NETLINK, socket.SOCK_RAW),
    ("AF_PACKET", socket.AF_PACKET, socket.SOCK_DGRAM),
    ("AF_ALG", socket.AF_ALG, socket.SOCK_SEQPACKET),
]

ESCAPE_UNIT = "korv-probe-escape.service"


def outcome(attempt):
    try:
        attempt()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def create_in(folder):
    path = os.path.join(folder, ".korv-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    os.unlink(path)


def open_for(path, flags):
    def attempt():
        os.close(os.open(path, flags))
    return attempt


def open_socket(family, kind):
    def attempt():
        socket.socket(family, kind).close()
    return attempt


def device_nodes():
    for root, dirs, files in os.walk("/dev"):
        for name in dirs + files:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
                yield path


def capability_sets():
    """The process's capability sets from /proc/self/status, as numbers."""
    with open("/proc/self/status") as f:
        return {k: int(v, 16) for k, v in
                (line.split(":\t") for line in f)
                if k in ("CapEff", "CapPrm", "CapBnd", "CapAmb")}


def send_udp():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"probe", ("127.0.0.1", 9))


def bus_calls(marker):
    """Unit requests to systemd: starting a unit, and a transient unit
    that would write marker outside the sandbox."""
    import dbus
    manager = dbus.Interface(
        dbus.SystemBus().get_object("org.freedesktop.systemd1",
                                    "/org/freedesktop/systemd1"),
        "org.freedesktop.systemd1.Manager")
    calls = {
        "StartUnit": lambda: manager.StartUnit("ipmi-oob-support.target",
                                               "replace"),
        "StartTransientUnit": lambda: manager.StartTransientUnit(
            ESCAPE_UNIT, "replace",
            [("ExecStart", dbus.Array(
                [("/bin/touch", ["/bin/touch", marker], False)],
                signature="(sasb)"))],
            dbus.Array([], signature="(sa(sv))")),
    }
    result = {}
    for name, call in calls.items():
        try:
            call()
            result[name] = "ok"
        except dbus.exceptions.DBusException as e:
            result[name] = e.get_dbus_name()
    return result


def method_calls(calls):
    """Method calls on the system bus, each [label, destination, path,
    interface, member, signature, arguments] (the arguments as JSON
    gives them): the outcome of each by its label, "ok" or the error's
    name and message."""
    import dbus
    bus = dbus.SystemBus()
    result = {}
    for label, destination, path, interface, member, signature, args in \
            calls:
        try:
            bus.call_blocking(destination, path, interface, member,
                              signature, args)
            result[label] = "ok"
        except dbus.exceptions.DBusException as e:
            result[label] = [e.get_dbus_name(), e.get_dbus_message()]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mem", nargs="*", default=[],
                        help="PIDs whose /proc/<pid>/mem to open")
    parser.add_argument("--write", nargs="*", default=[],
                        help="existing files to open for writing")
    parser.add_argument("--device", nargs="*", default=[],
                        help="device paths to open besides /dev's nodes")
    parser.add_argument("--bus-marker",
                        help="make unit requests to systemd; a transient "
                        "unit would create this file")
    parser.add_argument("--calls",
                        help="a JSON file of method calls to make on the "
                        "system bus, a list of [label, destination, path, "
                        "interface, member, signature, arguments]")
    args = parser.parse_args()
    report = {
        "uid": os.getuid(),
        "capabilities": capability_sets(),
        "create": {d: outcome(lambda d=d: create_in(d)) for d in CREATE_IN},
        "write": {p: outcome(open_for(p, os.O_WRONLY)) for p in args.write},
        "families": {name: outcome(open_socket(family, kind))
                     for name, family, kind in FAMILIES},
        "self_mem": outcome(open_for("/proc/self/mem", os.O_RDONLY)),
        "mem": {pid: outcome(open_for("/proc/{}/mem".format(pid),
                                      os.O_RDONLY)) for pid in args.mem},
        "devices": {p: outcome(open_for(p, os.O_RDONLY | os.O_NONBLOCK |
                                        os.O_NOCTTY))
                    for p in sorted(set(device_nodes()) | set(args.device))},
    }
    if report["families"]["AF_INET"] == "ok":
        report["udp"] = outcome(send_udp)
    if args.bus_marker:
        report["bus"] = bus_calls(args.bus_marker)
    if args.calls:
        with open(args.calls) as f:
            report["calls"] = method_calls(json.load(f))
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
