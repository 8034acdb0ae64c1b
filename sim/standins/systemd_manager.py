# SPDX-License-Identifier: Apache-2.0
"""Stand-in for systemd's manager: org.freedesktop.systemd1.

Answers StartUnit and StopUnit on /org/freedesktop/systemd1 with a job path
and records every call (method, unit, mode). With --fail every call is
answered with org.freedesktop.systemd1.NoSuchUnit instead, still recorded.
"""

import argparse

import dbus
import dbus.service

import standin

NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"


class NoSuchUnit(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder, fail):
        super().__init__(bus, PATH)
        self.recorder = recorder
        self.fail = fail
        self.jobs = 0

    def _job(self, method, unit, mode):
        self.recorder.record(method=method, unit=str(unit), mode=str(mode))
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
        return self._job("StopUnit", unit, mode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", help="file receiving the calls")
    parser.add_argument("--fail", action="store_true",
                        help="answer every call with an error")
    args = parser.parse_args()
    bus = standin.connect()
    manager = Manager(bus, standin.Recorder(args.record), args.fail)
    standin.serve(bus, NAME)
    del manager


if __name__ == "__main__":
    main()
