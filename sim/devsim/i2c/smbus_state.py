# SPDX-License-Identifier: Apache-2.0
"""The simulated I2C bus 4 seen from a test or a scene: its register file,
its transfer log and its settings, all under the simulator's state folder.

Registers are keyed (address, page, register); page is None for the PAGE
register itself and for devices without pages.
"""

import os

REGISTERS = "i2c-4.regs"
LOG = "i2c-4.log"
SETTINGS = "i2c-4.conf"

# The devices on the bus: address -> (chip, pages, {register: is_word}).
# Pages are empty for a device without a PAGE register.
DEVICES = {
    0x38: ("pxe1610c", (0x00, 0x01, 0x2F, 0x3F),
           {0x13: True, 0x27: True, 0x39: True}),
    0x56: ("pxe1110c", (0x00, 0x01, 0x2F, 0x3F),
           {0x11: True, 0x12: True, 0x27: True, 0x35: True, 0x37: True}),
    0x10: ("ir38163", (), {0x38: False, 0x39: False}),
}
PAGE = 0x00


def cells():
    """Every register of the bus as (address, page, register, is_word)."""
    for addr, (_, pages, regs) in DEVICES.items():
        if pages:
            yield addr, None, PAGE, False
        for page in pages or (None,):
            for reg, word in sorted(regs.items()):
                yield addr, page, reg, word


def write_registers(state_dir, registers):
    with open(os.path.join(state_dir, REGISTERS), "w") as f:
        for (addr, page, reg), value in sorted(
                registers.items(), key=lambda kv: _order(kv[0])):
            f.write("0x{:02x} {} 0x{:02x} 0x{:04x}\n".format(
                addr, "-" if page is None else "0x{:02x}".format(page), reg,
                value))


def read_registers(state_dir):
    registers = {}
    with open(os.path.join(state_dir, REGISTERS)) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 4 or fields[0].startswith("#"):
                continue
            addr, page, reg, value = fields
            registers[(int(addr, 16), None if page == "-" else int(page, 16),
                       int(reg, 16))] = int(value, 16)
    return registers


def read_log(state_dir):
    """The transfers of the runs so far, one text per transfer."""
    path = os.path.join(state_dir, LOG)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def write_settings(state_dir, settings):
    with open(os.path.join(state_dir, SETTINGS), "w") as f:
        for key, value in settings.items():
            f.write("{}={}\n".format(key, value))


def _order(key):
    addr, page, reg = key
    return addr, -1 if page is None else page, reg
