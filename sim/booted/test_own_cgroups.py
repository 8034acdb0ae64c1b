# SPDX-License-Identifier: Apache-2.0
"""The booted BMC's own cgroups (booted.OwnCgroups): each container starts
in cgroups of its own, so that two runs side by side do not share their
units' cgroups; where it cannot, the run says so in one line, and a
second run that could not leave the same cgroup fails before its
container starts, instead of stopping the first one's units.

A process stands in for systemd-nspawn; a folder outside the cgroup file
systems stands in for a hierarchy whose cgroup cannot be made or entered.
"""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "harness"))

import booted  # noqa: E402

STAND_IN = ["sleep", "infinity"]


def not_made(hierarchy, machine):
    """The container's folder is there already: mkdir fails."""
    os.mkdir(os.path.join(hierarchy, machine))


def not_entered(hierarchy, machine):
    """The folder is made, but its cgroup.procs cannot be written."""
    os.mkdir(os.path.join(hierarchy, machine, "cgroup.procs"))


class OwnCgroupsTest(unittest.TestCase):
    def spawn(self, cgroups):
        """The stand-in started by cgroups.popen(), ended with the case;
        returns it and what the run said on standard error."""
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            proc = cgroups.popen(STAND_IN, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc, said.getvalue()

    def start(self, machine, hierarchies=None):
        """A stand-in container started in its own cgroups."""
        cgroups = booted.OwnCgroups(machine, hierarchies)
        self.addCleanup(cgroups.close)
        return self.spawn(cgroups)

    @staticmethod
    def cgroups_of(pid):
        with open("/proc/{}/cgroup".format(pid)) as f:
            return f.read().splitlines()

    def test_side_by_side_in_cgroups_of_their_own(self):
        hierarchies = booted._systemd_hierarchies()
        self.assertTrue(hierarchies, "no cgroup hierarchy of systemd's")
        machines = ["korv-test-" + uuid.uuid4().hex[:8] for _ in range(2)]
        for machine in machines:
            with self.subTest(machine=machine):
                proc, said = self.start(machine)
                self.assertEqual(said, "")
                own = [line for line in self.cgroups_of(proc.pid)
                       if line.split(":")[1] in ("", "name=systemd")]
                self.assertEqual(len(own), len(hierarchies), own)
                for line in own:
                    self.assertTrue(line.endswith("/" + machine), line)

    def test_a_run_left_in_the_callers_cgroup(self):
        # (what fails, how, what the run says of it)
        cases = [
            ("its cgroup cannot be made", not_made, "File exists"),
            ("its cgroup cannot be entered", not_entered, "Is a directory"),
        ]
        for what, fault, reason in cases:
            with self.subTest(what):
                hierarchy = tempfile.mkdtemp(prefix="korv-cgroup-")
                self.addCleanup(subprocess.run, ["rm", "-rf", hierarchy])

                def left(machine):
                    """A run whose cgroup the fault keeps it from."""
                    if fault is not_made:
                        fault(hierarchy, machine)
                    cgroups = booted.OwnCgroups(machine, [(hierarchy, "/")])
                    if fault is not_entered:
                        fault(hierarchy, machine)
                    return cgroups
                first, second, third = ("korv-test-" + uuid.uuid4().hex[:8]
                                        for _ in range(3))
                cgroups = left(first)
                self.addCleanup(cgroups.close)
                proc, said = self.spawn(cgroups)
                lines = said.splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(first, lines[0])
                self.assertIn(reason, lines[0])
                # A second run that cannot leave that cgroup either fails
                # before its program runs.
                beside = left(second)
                self.addCleanup(beside.close)
                with self.assertRaisesRegex(
                        booted.BootError,
                        "another booted BMC runs from " + hierarchy):
                    self.spawn(beside)
                # Once the first run is over, the cgroup is free again.
                proc.kill()
                proc.wait()
                cgroups.close()
                again = left(third)
                self.addCleanup(again.close)
                self.spawn(again)


if __name__ == "__main__":
    unittest.main(verbosity=2)
