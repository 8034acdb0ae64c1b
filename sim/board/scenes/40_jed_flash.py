# SPDX-License-Identifier: Apache-2.0
"""jed_flash updating the board's MachXO2 CPLD over the BMC's JTAG master:
the sample design programmed and verified in a second run, then a
verification that finds a flash cell gone bad."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import show
import vbmc

sys.path.insert(0, os.path.join(vbmc.repo_root(), "bmc", "jed_flash", "test"))
import jed_board  # noqa: E402

TITLE = "jed_flash: CPLD update over JTAG"

INDENT = "     "


def run_live(state, *args):
    """Runs jed_flash; on a terminal its progress is redrawn in place as it
    comes. Returns (status, output, seconds)."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = vbmc.devsim_library()
    env["DEVSIM_STATE_DIR"] = state
    show.step("jed_flash " + " ".join(args))
    start = time.monotonic()
    proc = subprocess.Popen([vbmc.built(jed_board.TOOL)] + list(args),
                            env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    live = sys.stdout.isatty()
    output = b""
    if live:
        sys.stdout.write(INDENT)
    while True:
        chunk = proc.stdout.read1(4096)
        if not chunk:
            break
        output += chunk
        if live:
            sys.stdout.write(chunk.decode("latin-1")
                             .replace("\r", "\r" + INDENT)
                             .replace("\n", "\n" + INDENT))
            sys.stdout.flush()
    status = proc.wait()
    proc.stdout.close()
    seconds = time.monotonic() - start
    text = output.decode("latin-1")
    if live:
        sys.stdout.write("\r")
    else:
        show.lines(jed_board.screen(text))
    show.lines("(exit status {}, {:.1f} s)".format(status, seconds))
    return status, text, seconds


def redraws(text, label):
    """How a progress line was redrawn: the count and the values shown."""
    for line in text.split("\n"):
        frames = [f[len(label):] for f in line.split("\r")
                  if f.startswith(label)]
        if len(frames) > 1:
            values = [v for i, v in enumerate(frames)
                      if i == 0 or v != frames[i - 1]]
            return "{}redrawn {} times: {} ... {}".format(
                label, len(frames), " ".join(values[:4]),
                " ".join(values[-3:]))
    return label + "not shown"


def run(board):
    del board  # the JTAG master needs no bus or journal
    state = tempfile.mkdtemp(prefix="jed-scene-")
    try:
        play(state)
    finally:
        shutil.rmtree(state, ignore_errors=True)


def play(state):
    expected = jed_board.jedec_rows(jed_board.SAMPLE)
    old = ["0011" * 32 if r % 5 == 0 else "0" * 128 for r in range(600)]
    jed_board.write_flash(state, old)
    show.step("the CPLD (ID 0x{:08X}) holds an older design; the new one: "
              "{} ({} fuses set in its {} rows)".format(
                  jed_board.IDCODE, os.path.basename(jed_board.SAMPLE),
                  sum(row.count("1") for row in expected),
                  jed_board.WRITTEN_ROWS))

    status, text, _ = run_live(state, "-p", jed_board.SAMPLE)
    show.lines(redraws(text, "Erasing the Flash... "))
    show.lines(redraws(text, "Programming CFG Flash... "))
    flash = jed_board.read_flash(state)
    same = flash[:jed_board.WRITTEN_ROWS] == expected
    regs = jed_board.registers(state)
    show.step("the simulated flash {} the file's first {} rows bit for bit; "
              "DONE={}, feature bits 0x{:04x}, out of configuration mode: {}"
              .format("equals" if same else "DIFFERS FROM",
                      jed_board.WRITTEN_ROWS, regs["done"],
                      int(regs["feabits"], 16),
                      "yes" if regs["enabled"] == "0" else "no"))

    run_live(state, "-v", jed_board.SAMPLE)

    row = flash[123]
    flash[123] = row[:40] + ("0" if row[40] == "1" else "1") + row[41:]
    jed_board.write_flash(state, flash)
    show.step("a flash cell of row 123 flips (fuse 40); verify again:")
    run_live(state, "-v", jed_board.SAMPLE)
