# SPDX-License-Identifier: Apache-2.0
"""Stand-in for the host power-control service: org.openbmc.control.Power.

Answers getPowerState on /org/openbmc/control/power0 with the state given
on the command line (a signed 32-bit integer).
"""

import argparse

import dbus
import dbus.service

import standin

NAME = "org.openbmc.control.Power"
PATH = "/org/openbmc/control/power0"
INTERFACE = "org.openbmc.control.Power"


class Power(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, PATH)
        self.state = state

    @dbus.service.method(INTERFACE, in_signature="", out_signature="i")
    def getPowerState(self):
        return dbus.Int32(self.state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state", type=int, default=1,
                        help="the power state to report (default 1, on)")
    args = parser.parse_args()
    bus = standin.connect()
    power = Power(bus, args.state)
    standin.serve(bus, NAME)
    del power


if __name__ == "__main__":
    main()
