# SPDX-License-Identifier: Apache-2.0
"""journalLog's entries as a real journald stores them."""

import os
import signal
import subprocess

import boardtest
import vbmc

boardtest.enter()


class JournalTest(boardtest.BoardTestCase):
    def test_entries_arrive_with_their_fields(self):
        probe = subprocess.run(
            [vbmc.built("bmc/dbus_common/test/journal_probe")], check=True)
        self.assertEqual(probe.returncode, 0)
        entries = self.board.wait_journal(
            lambda es: len([e for e in es
                            if e.get("MESSAGE", "").startswith("probe")]) == 4,
            "SYSLOG_IDENTIFIER=journal_probe")
        by_message = {e["MESSAGE"]: e for e in entries}

        ids = {e["TRANSACTION_ID"] for e in entries}
        self.assertEqual(len(ids), 1, ids)
        self.assertTrue(1 <= int(ids.pop()) <= 4294967295)
        for e in entries:
            self.assertEqual(e["CODE_FUNC"], "journalLog")
            self.assertTrue(e["CODE_FILE"].endswith("journal.hpp"))

        plain = by_message["probe plain"]
        self.assertEqual(plain["PRIORITY"], "6")
        self.assertNotIn("ERROR", plain)

        cap = by_message["probe cap"]
        self.assertEqual(cap["PRIORITY"], "7")
        self.assertEqual(cap["CAP"], "1PCAP=200PSTATE=3")
        self.assertNotIn("PCAP", cap)

        # The library strips trailing whitespace of formatted fields, so the
        # stored message has lost the newline our code passed on.
        newline = by_message["probe newline"]
        self.assertEqual(newline["TOTALPWR"], "250 PCAP=200")

        order = by_message["probe order"]
        self.assertEqual((order["PRIORITY"], order["ERROR"], order["SECOND"]),
                         ("3", "first", "second"))

    def test_logging_without_a_journal_is_silent(self):
        subprocess.run(["umount", "-l", "/run"], check=True)
        self.board.mounts.remove("/run")
        probe = subprocess.run(
            [vbmc.built("bmc/dbus_common/test/journal_probe")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(probe.returncode, 0)
        self.assertEqual((probe.stdout, probe.stderr), (b"", b""))


class RuntimeTest(boardtest.BoardTestCase):
    """The daemons' stand-in for the C++ run-time: the library's errors
    end the process with SIGABRT after an entry naming them."""

    # (argument, start of the ERROR field)
    FATAL = [
        ("length", "basic_string::_M_create"),
        ("range", "basic_string::substr: __pos (which is 6) > this->size() "
                  "(which is 5)"),
        ("memory", "out of memory"),
    ]

    def probe(self, which):
        env = dict(os.environ)
        # Under AddressSanitizer an impossible allocation must fail as it
        # does on the BMC, not end the process from inside the sanitizer.
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS"),
                          "allocator_may_return_null=1"]))
        return subprocess.run(
            [vbmc.built("bmc/dbus_common/test/runtime_probe"), which],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            check=False)

    def test_text_and_allocation_work(self):
        r = self.probe("fine")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(int(r.stdout), 5740)
        r = self.probe("aligned")
        self.assertEqual((r.returncode, r.stdout), (0, b"aligned\n"),
                         r.stderr)

    def test_library_errors_are_reported_and_end_the_process(self):
        for which, error in self.FATAL:
            with self.subTest(which):
                r = self.probe(which)
                self.assertEqual(r.returncode, -signal.SIGABRT, r.stderr)
                entries = self.board.wait_journal(
                    lambda es: any(e.get("ERROR", "").startswith(error)
                                   for e in es),
                    "SYSLOG_IDENTIFIER=runtime_probe",
                    "MESSAGE=Fatal C++ library error")
                self.assertTrue(all(e["PRIORITY"] == "3" for e in entries))

    def test_value_of_an_error_is_reported_and_ends_the_process(self):
        r = self.probe("result")
        self.assertEqual(r.returncode, -signal.SIGABRT, r.stderr)
        entries = self.board.wait_journal(
            bool, "SYSLOG_IDENTIFIER=runtime_probe",
            "MESSAGE=Result misused")
        self.assertEqual(entries[-1]["PRIORITY"], "3")
        self.assertEqual(entries[-1]["ERROR"],
                         "value() of an error: probe step: "
                         "org.freedesktop.DBus.Error.IOError: "
                         "Input/output error")


if __name__ == "__main__":
    boardtest.main()
