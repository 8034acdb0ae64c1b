# SPDX-License-Identifier: Apache-2.0
"""cpu_regview after a host crash: the operator lists the Xeon's package
registers over PECI, then dumps its machine-check banks and finds the
memory error that stopped the host. The processor is a simulated package
behind /dev/peci-0 (sim/devsim/peci)."""

import os
import shutil
import tempfile

import show
import vbmc

TITLE = "cpu_regview: CPU registers and a machine-check dump over PECI"

TOOL = "bmc/cpu_regview/cpu_regview"

# An uncorrected memory read error on channel 1 of the first memory
# controller, logged in bank 13 for the whole package; four threads.
CRASHED_PACKAGE = {
    "threads": "4",
    "pkg.2.255": "0xfa40",  # package 23.00 degrees below Tcontrol
    "msr.0x435": "0xbe00000000800091",
    "msr.0x436": "0x0000001f2e3d4c40",
    "msr.0x437": "0x00000000000001c6",
}

STATUS_BITS = [(63, "valid"), (61, "uncorrected"), (60, "enabled"),
               (59, "misc valid"), (58, "address valid"),
               (57, "processor context corrupt")]


def configure(state, settings):
    with open(os.path.join(state, "peci.conf"), "w") as f:
        for key, value in settings.items():
            f.write("{}={}\n".format(key, value))
    log = os.path.join(state, "peci.log")
    if os.path.exists(log):
        os.remove(log)


def transcript(state):
    try:
        with open(os.path.join(state, "peci.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def regview(args, state):
    show.step("$ cpu_regview " + " ".join(args))
    return vbmc.run_tool(TOOL, args, state_dir=state)


def banks_with_errors(dump):
    """(bank header, status line) of every bank whose status holds a valid
    error (bit 63) for some thread."""
    found = []
    header = None
    for line in dump.splitlines():
        if not line.startswith(" "):
            header = line
        elif "_status" in line:
            values = [v.split(":", 1)[1] for v in line.split()
                      if v.startswith("Id_")]
            if any(v.startswith("0x") and int(v, 16) >> 63 for v in values):
                found.append((header, values[0]))
    return found


def describe_status(text):
    value = int(text, 16)
    bits = [name for bit, name in STATUS_BITS if value >> bit & 1]
    return "{}: {}; MCA error code 0x{:04x}".format(text, ", ".join(bits),
                                               value & 0xFFFF)


def play(state):
    configure(state, CRASHED_PACKAGE)
    show.lines("The host stopped. PECI bus 0 reaches its Xeon package "
               "(4 threads).")

    listing = regview(["-r"], state)
    show.lines(listing.stdout)
    show.lines("status {}; rows the package rejects (0x90) are left out "
               "without -A".format(listing.returncode))

    dump = regview(["-m"], state)
    lines = dump.stdout.splitlines()
    show.lines("\n".join(lines[:8]))
    show.lines("... ({} lines in all, status {})".format(len(lines),
                                                       dump.returncode))
    for header, status in banks_with_errors(dump.stdout):
        show.step("machine check logged in " + header.rstrip(":"))
        show.lines(describe_status(status))
        start = lines.index(header)
        show.lines("\n".join(lines[start:start + 6]))

    show.step("the package is busy: it answers 0x80 to its temperature")
    busy = dict(CRASHED_PACKAGE)
    busy["pkg.2.255.busy"] = "-1"
    configure(state, busy)
    result = regview(["-r"], state)
    show.lines([line for line in result.stdout.splitlines()
                if line.startswith("Processor package temperature")][0])
    tries = [line for line in transcript(state) if "index=2 param=255" in line]
    show.lines("{} transfers, the retry bit set from the second on:".format(
        len(tries)))
    show.lines("\n".join(tries[:2] + ["..."] + tries[-1:]))

    show.step("a bus without a PECI node")
    result = regview(["-p", "1", "-m"], state)
    show.lines(result.stderr + "status {}".format(result.returncode))


def run(board):
    # The tool needs no bus: only the simulated PECI device and its state.
    state = tempfile.mkdtemp(prefix="peci-scene-")
    try:
        play(state)
    finally:
        shutil.rmtree(state, ignore_errors=True)
