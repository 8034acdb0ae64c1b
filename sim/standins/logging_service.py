# SPDX-License-Identifier: Apache-2.0
"""Stand-in for the BMC logging service: xyz.openbmc_project.Logging.

Records every Commit(transaction id, message) made on
/xyz/openbmc_project/logging/internal/manager and answers it, as the
logging service does, with the id of the entry it made (1, 2, ...).
"""

import argparse

import dbus
import dbus.service

import standin

NAME = "xyz.openbmc_project.Logging"
PATH = "/xyz/openbmc_project/logging/internal/manager"
INTERFACE = "xyz.openbmc_project.Logging.Internal.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, PATH)
        self.recorder = recorder
        self.entries = 0

    @dbus.service.method(INTERFACE, in_signature="ts", out_signature="u")
    def Commit(self, transaction, message):
        self.recorder.record(transaction=int(transaction),
                             message=str(message))
        self.entries += 1
        return dbus.UInt32(self.entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", help="file receiving the commits")
    args = parser.parse_args()
    bus = standin.connect()
    manager = Manager(bus, standin.Recorder(args.record))
    standin.serve(bus, NAME)
    del manager


if __name__ == "__main__":
    main()
