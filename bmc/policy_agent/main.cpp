// SPDX-License-Identifier: Apache-2.0
#include "agent.hpp"
#include "journal.hpp"
#include "startup.hpp"
#include "watchdog_unit.hpp"

#include <cstdlib>
#include <malloc.h>
#include <sys/prctl.h>

int main()
{
    using namespace korv;
    // Not dumpable: a process of the same user without CAP_SYS_PTRACE (the
    // other root daemon, a compromised neighbour) cannot open this one's
    // /proc/<pid>/mem or attach to it. Without that the daemon does not run.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    {
        dbus::journalLog(3, "Could not make policy_agent non-dumpable");
        return EXIT_FAILURE;
    }
    policy::agentConstants();
    policy::WatchdogConverger watchdog;
    dbus::Result<dbus::Bus> bus = dbus::Bus::connectDefault();
    if (!bus)
    {
        dbus::journalLog(3, "No bus connection, policy_agent exits", "ERROR=%s",
                         bus.error().what());
        return EXIT_FAILURE;
    }
    // A subscription that fails (the bus daemon's limits, a lost
    // connection) would leave the agent running deaf: end instead, so
    // that the service manager restarts it.
    if (!policy::registerMatches(*bus, watchdog))
    {
        return EXIT_FAILURE;
    }
    policy::runStartupAction(watchdog);
    // Start-up's calls leave freed heap pages behind; give them back before
    // the agent settles down to wait.
    malloc_trim(0);
    const dbus::SdBusError failed = bus->processForever({&watchdog.timer()});
    // The bus is gone: say so and end with a failure status, so that the
    // service manager restarts the agent.
    dbus::journalLog(3, "Bus processing failed, policy_agent exits", "ERROR=%s",
                     failed.what());
    return EXIT_FAILURE;
}
