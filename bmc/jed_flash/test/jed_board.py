# SPDX-License-Identifier: Apache-2.0
"""jed_flash on the simulated board: the JEDEC file read independently of
the tool, the simulated CPLD's flash and registers, and the progress output
the flows must print. Used by the board tests, the virtual-board scene and
the benchmark."""

import os
import re
import subprocess

import vbmc

TOOL = "bmc/jed_flash/jed_flash"
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                      "lcmxo2-2000hc.jed")

ROW_BITS = 128
FLASH_ROWS = 3198
WRITTEN_ROWS = 2559  # the rows the flows write and read back
DEVICE_NAME = "MachXO2-2000HC/MachXO2-1200UHC"
IDCODE = 0x012BB043


def jedec_fuses(data):
    """Every fuse of a JEDEC file (bytes), as JESD3 defines them: the L
    fields between STX and ETX over the F default, QF fuses long."""
    start = data.find(b"\x02")
    end = data.find(b"\x03", start + 1)
    body = data[start + 1:end if end >= 0 else len(data)]
    fields = body.split(b"*")[1:]  # the first is the design specification
    count = None
    default = 0
    lists = []
    for field in fields:
        field = field.strip()
        if field.startswith(b"QF"):
            count = int(field[2:])
        elif field.startswith(b"F"):
            default = int(field[1:2])
        elif field.startswith(b"L"):
            m = re.match(rb"L(\d+)\s+(.*)", field, re.S)
            lists.append((int(m.group(1)), re.sub(rb"\s", b"", m.group(2))))
    fuses = bytearray([default]) * count
    for address, states in lists:
        for i, state in enumerate(states):
            fuses[address + i] = state - ord("0")
    return fuses


def jedec_rows(path, count=WRITTEN_ROWS):
    """The file's first count rows as strings of '0'/'1'."""
    with open(path, "rb") as f:
        fuses = jedec_fuses(f.read())
    rows = []
    for r in range(count):
        chunk = fuses[r * ROW_BITS:(r + 1) * ROW_BITS]
        rows.append("".join("1" if b else "0" for b in chunk).ljust(
            ROW_BITS, "0"))
    return rows


def jedec_checksum(fuses):
    """Bytes of 8 fuses, the first in the least significant bit, summed."""
    total = 0
    for i in range(0, len(fuses), 8):
        total += sum(bit << k for k, bit in enumerate(fuses[i:i + 8]))
    return total & 0xFFFF


def read_flash(state_dir):
    """The simulated CPLD's rows as strings of '0'/'1'."""
    with open(os.path.join(state_dir, "machxo2.flash"), "rb") as f:
        data = f.read()
    rows = []
    for r in range(FLASH_ROWS):
        row = data[r * 16:(r + 1) * 16]
        rows.append("".join("1" if row[k // 8] >> (k % 8) & 1 else "0"
                            for k in range(ROW_BITS)))
    return rows


def write_flash(state_dir, rows):
    data = bytearray(FLASH_ROWS * 16)
    for r, row in enumerate(rows):
        for k, fuse in enumerate(row):
            if fuse == "1":
                data[r * 16 + k // 8] |= 1 << (k % 8)
    with open(os.path.join(state_dir, "machxo2.flash"), "wb") as f:
        f.write(bytes(data))


def registers(state_dir):
    """The simulated board's jtag.state as a dict of texts."""
    with open(os.path.join(state_dir, "jtag.state")) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines())


def configure(state_dir, **settings):
    with open(os.path.join(state_dir, "jtag.conf"), "w") as f:
        for key, value in settings.items():
            f.write("{}={}\n".format(key, value))


def transcript(state_dir):
    path = os.path.join(state_dir, "jtag.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def jed_flash(state_dir, *args, timeout=120, stdin=None):
    """Runs the built tool with the device simulator preloaded, as
    vbmc.run_tool does, but keeps the carriage returns of its output.
    stdin: what its standard input is (a file object or descriptor)."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = vbmc.devsim_library()
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS",
                                  "") + ":verify_asan_link_order=0"
    env["DEVSIM_STATE_DIR"] = state_dir
    r = subprocess.run([vbmc.built(TOOL)] + list(args), env=env, stdin=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout, check=False)
    r.stdout = r.stdout.decode("latin-1")
    r.stderr = r.stderr.decode("latin-1")
    return r


def program_progress(failing_rows=()):
    """What programming prints after its "Program : ..." line: the erase
    line counting 0 to 99 (each value for 8 polls), then the programming
    line counting row * 100 / 2559, each redrawn with a carriage return; a
    row that stays busy prints its failure instead of a percentage."""
    out = "Erasing the Flash... 0%"
    for i in range(800):
        out += "\rErasing the Flash... {}%".format(i // 8)
    out += "\rErasing the Flash... Done\nProgramming CFG Flash... 0%"
    for r in range(WRITTEN_ROWS):
        if r in failing_rows:
            out += "row {}, Fail [1] \n".format(r)
        else:
            out += "\rProgramming CFG Flash... {}%".format(
                r * 100 // WRITTEN_ROWS)
    return out + "\rProgramming CFG Flash... Done\n"


def screen(text):
    """What a terminal shows for text: each carriage return starts the
    line over."""
    lines = []
    for line in text.split("\n"):
        shown = ""
        for part in line.split("\r"):
            shown = part + shown[len(part):]
        lines.append(shown)
    return "\n".join(lines)
