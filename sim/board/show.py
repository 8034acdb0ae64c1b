# SPDX-License-Identifier: Apache-2.0
"""Readable output for the virtual board's scenario."""

import sys

BOLD = "\033[1m" if sys.stdout.isatty() else ""
DIM = "\033[2m" if sys.stdout.isatty() else ""
RESET = "\033[0m" if sys.stdout.isatty() else ""

PRIORITY_NAMES = {"3": "err", "6": "info", "7": "debug"}


def section(title):
    print()
    print(BOLD + "== " + title + " " + "=" * max(0, 70 - len(title)) + RESET)


def step(text):
    print(BOLD + "-> " + RESET + text)


def lines(text, indent="     "):
    for line in str(text).rstrip("\n").splitlines():
        print(indent + line)


def journal(entries, extra_fields=()):
    """One line per entry: priority, message and named extra fields."""
    for e in entries:
        prio = PRIORITY_NAMES.get(e.get("PRIORITY"), e.get("PRIORITY"))
        msg = str(e.get("MESSAGE", "")).rstrip("\n")
        extras = ["{}={}".format(f, e[f]) for f in extra_fields if f in e]
        if "ERROR" in e and "ERROR" not in extra_fields:
            extras.append("ERROR=" + e["ERROR"])
        print("     {}[{:5}]{} {}{}".format(
            DIM, prio, RESET, msg,
            ("   " + " ".join(extras)) if extras else ""))
