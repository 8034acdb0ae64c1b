# SPDX-License-Identifier: Apache-2.0
"""unittest support for tests that run our programs on the virtual BMC.

A test module starts with:

    import boardtest  # after putting sim/harness on sys.path
    boardtest.enter()

and derives its cases from boardtest.BoardTestCase, which gives every test
a fresh private journal and bus in self.board.
"""

import os
import subprocess
import sys
import time
import unittest

import vbmc


def enter():
    vbmc.enter_namespaces()


def main():
    unittest.main(verbosity=2)


class BoardTestCase(unittest.TestCase):
    def setUp(self):
        self.board = vbmc.VirtualBmc()
        self.board.start()
        self.addCleanup(self.board.stop)

    def start_daemon(self, relpath, **kwargs):
        """Starts a built program unmodified on the board."""
        return self.board.spawn([vbmc.built(relpath)], **kwargs)

    def entries_of(self, proc):
        return self.board.journal("_PID={}".format(proc.pid))

    def wait_entries(self, proc, predicate, timeout=5.0):
        return self.board.wait_journal(predicate, "_PID={}".format(proc.pid),
                                       timeout=timeout)

    def wait_message(self, proc, message, timeout=5.0):
        """Waits for an entry of proc with MESSAGE message; returns all of
        proc's entries so far."""
        return self.wait_entries(
            proc, lambda es: any(e.get("MESSAGE") == message for e in es),
            timeout)

    def wait_exit(self, proc, timeout=5.0):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("{} did not end within {} s".format(proc.args, timeout))

    @staticmethod
    def messages(entries):
        return [e.get("MESSAGE") for e in entries]
