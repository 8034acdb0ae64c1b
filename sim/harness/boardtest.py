# SPDX-License-Identifier: Apache-2.0
"""unittest support for tests that run our programs on the virtual BMC.

A test module starts with:

    import boardtest  # after putting sim/harness on sys.path
    boardtest.enter()

and derives its cases from boardtest.BoardTestCase, which gives every test
a fresh private journal and bus in self.board. The virtual board's scenes
start the daemons with daemon_program() and wait_served() too.
"""

import subprocess
import unittest

import bmclib
import vbmc


def enter():
    vbmc.enter_namespaces()


def main():
    unittest.main(verbosity=2)


def daemon_program(daemon):
    """A daemon's program in the build, as vbmc.built() takes it."""
    return "bmc/{0}/{0}".format(daemon)


def wait_served(board, pid, path, interface, timeout=10.0, patience=0.3):
    """Sends PropertiesChanged with nothing changed on path until the
    daemon pid logs the path: it subscribes only once it has started, and
    a signal sent before that reaches nobody. Each signal is given
    patience seconds before the next one goes."""
    match = "_PID={}".format(pid)

    def served():
        board.emit_properties_changed(path, interface, [])
        try:
            board.wait_journal(
                lambda es: any(e.get("MESSAGE") == path for e in es),
                match, timeout=patience)
        except TimeoutError:
            return False
        return True
    bmclib.wait_until(served, "pid {} to log {}".format(pid, path), timeout,
                      interval=0)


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

    def wait_served(self, proc, path, interface, timeout=10.0,
                    patience=0.3):
        """wait_served() for the daemon proc."""
        wait_served(self.board, proc.pid, path, interface, timeout, patience)

    def wait_exit(self, proc, timeout=5.0):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("{} did not end within {} s".format(proc.args, timeout))

    messages = staticmethod(bmclib.messages)
