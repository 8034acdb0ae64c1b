# SPDX-License-Identifier: Apache-2.0
"""journalLog's entries as a real journald stores them."""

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


if __name__ == "__main__":
    boardtest.main()
