// SPDX-License-Identifier: Apache-2.0
// Writes a fixed set of entries through journalLog, for the test that reads
// them back from a real journald.

#include "journal.hpp"

int main()
{
    using korv::dbus::journalLog;
    journalLog(6, "probe plain");
    journalLog(7, "probe cap", "CAP=%dPCAP=%dPSTATE=%d", 1, 200, 3);
    journalLog(6, "probe newline\n", "TOTALPWR=%d PCAP=%d", 250, 200);
    journalLog(3, "probe order", "ERROR=%s", "first", "SECOND=%s", "second");
    return 0;
}
