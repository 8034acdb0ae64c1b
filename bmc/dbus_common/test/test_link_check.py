# SPDX-License-Identifier: Apache-2.0
"""The D-Bus daemons' link-time check (bmc/dbus_common/no_exception_runtime.ld)
in a real build: each daemon's own link command, with the object of its
main source swapped for a small source compiled with the daemon's own
compile command, fails with a message naming the exception run-time's
symbol when that source brings the run-time back, and links when it does
not.

    test_link_check.py BUILD

BUILD is a configured and built meson build folder: native or cross, any
compiler, with or without tests (the run-time probe is checked where the
build has it), not under the sanitizers (whose builds go without the
check).
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SOURCES = os.path.join(HERE, "link_check")

# (executable, the source whose object is swapped)
EXECUTABLES = [
    ("bmc/policy_agent/policy_agent", "bmc/policy_agent/main.cpp"),
    ("bmc/fault_led_monitor/fault_led_monitor",
     "bmc/fault_led_monitor/main.cpp"),
    ("bmc/dbus_common/test/runtime_probe",
     "bmc/dbus_common/test/runtime_probe.cpp"),
]

# The check, as the daemons' link commands name it.
LINK_CHECK = "bmc/dbus_common/no_exception_runtime.ld"

# The start of every message of the check.
CHECK_MESSAGE = "C++ exception run-time linked in"

# (what the source does, source, flags added to the daemon's compile
# command, symbols the failed link must name; none: it must link)
CASES = [
    ("a throw", "throw.cpp", ["-fexceptions"],
     ["__cxa_throw", "__gxx_personality_v0"]),
    ("clean-up code, built without -fno-exceptions", "cleanup.cpp",
     ["-fexceptions"], ["__gxx_personality_v0", "_Unwind_Resume"]),
    ("a string stream", "string_stream.cpp", [], ["__cxa_throw"]),
    ("a container of an over-aligned type", "aligned.cpp", [], []),
    ("text, with the library's members declared prebuilt (C++17)",
     "text.cpp", ["-std=c++17"], []),
]


def drop_dependency_flags(args):
    """The compile arguments without -MD, -MQ <x> and -MF <x>."""
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-MQ", "-MF"):
            skip = True
        elif arg != "-MD":
            kept.append(arg)
    return kept


def replaced(args, old, new):
    """args with the one argument old replaced by new."""
    if args.count(old) != 1:
        raise AssertionError(f"{old} is not once in {shlex.join(args)}")
    return [new if a == old else a for a in args]


def output_of(args):
    return args[args.index("-o") + 1]


class Build:
    """The compile and link commands of a build's daemons."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        with open(os.path.join(self.folder, "compile_commands.json")) as f:
            self.compiles = json.load(f)

    def compile_command(self, executable, source):
        """The argument list that compiles source into executable."""
        wanted = os.path.join(TOP, source)
        for entry in self.compiles:
            path = os.path.normpath(os.path.join(entry["directory"],
                                                 entry["file"]))
            if path == wanted and entry["output"].startswith(
                    executable + ".p/"):
                return shlex.split(entry["command"])
        return None

    def link_command(self, executable):
        out = subprocess.run(["ninja", "-C", self.folder, "-t", "commands",
                              executable], check=True, capture_output=True,
                             text=True).stdout
        return shlex.split(out.strip().splitlines()[-1])

    def run(self, args):
        return subprocess.run(args, cwd=self.folder, capture_output=True,
                              text=True)


class LinkCheckTest(unittest.TestCase):
    build = None  # set from the command line

    def setUp(self):
        self.present = [(exe, src) for exe, src in EXECUTABLES
                        if self.build.compile_command(exe, src)]
        if not self.present:
            self.skipTest("no D-Bus daemon in this build")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def compile(self, case_source, flags):
        """The case's source compiled as the first daemon's main source
        is, with flags added; the object's path."""
        exe, src = self.present[0]
        args = drop_dependency_flags(self.build.compile_command(exe, src))
        obj = os.path.join(self.scratch, case_source + ".o")
        args = replaced(args, output_of(args), obj)
        args = replaced(args, args[args.index("-c") + 1],
                        os.path.join(SOURCES, case_source))
        r = self.build.run(args + flags)
        self.assertEqual(r.returncode, 0, r.stderr)
        return obj

    def link(self, exe, src, obj):
        """The executable's link command with the object of src swapped
        for obj; the linker's result."""
        args = self.build.link_command(exe)
        main_obj = output_of(drop_dependency_flags(
            self.build.compile_command(exe, src)))
        args = replaced(args, output_of(args),
                        os.path.join(self.scratch, "linked"))
        return self.build.run(replaced(args, main_obj, obj))

    def test_unchanged_link_commands_link(self):
        # The commands as the build runs them, with the check, so that a
        # failure below is the check's and not the harness's.
        for exe, src in self.present:
            with self.subTest(exe):
                self.assertTrue(any(
                    a.endswith("/" + LINK_CHECK)
                    for a in self.build.link_command(exe)))
                r = self.link(exe, src, output_of(drop_dependency_flags(
                    self.build.compile_command(exe, src))))
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_exception_run_time_fails_the_link(self):
        for what, source, flags, symbols in CASES:
            obj = self.compile(source, flags)
            for exe, src in self.present:
                with self.subTest(exe=exe, source=what):
                    r = self.link(exe, src, obj)
                    if not symbols:
                        self.assertEqual(r.returncode, 0, r.stderr)
                        continue
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(CHECK_MESSAGE, r.stderr)
                    # Nothing else fails first and hides the cause.
                    self.assertNotIn("multiple definition", r.stderr)
                    for symbol in symbols:
                        self.assertIn(symbol, r.stderr)


if __name__ == "__main__":
    LinkCheckTest.build = Build(sys.argv.pop(1))
    unittest.main()
