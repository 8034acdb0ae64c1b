// SPDX-License-Identifier: Apache-2.0
#include "agent.hpp"
#include "startup.hpp"
#include "system_effects.hpp"

#include <cstdlib>
#include <malloc.h>
#include <sys/prctl.h>

int main()
{
    using namespace korv;
    policy::SystemEffects effects;
    // Not dumpable: a process of the same user without CAP_SYS_PTRACE (the
    // other root daemon, a compromised neighbour) cannot open this one's
    // /proc/<pid>/mem or attach to it. Without that the daemon does not run.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    {
        effects.log(3, "Could not make policy_agent non-dumpable");
        return EXIT_FAILURE;
    }
    policy::Agent agent(effects);
    dbus::Result<dbus::Bus> bus = dbus::Bus::connectDefault();
    if (!bus)
    {
        effects.log(3, "No bus connection, policy_agent exits",
                    {{"ERROR", bus.error().what()}});
        return EXIT_FAILURE;
    }
    // A subscription that fails (the bus daemon's limits, a lost
    // connection) would leave the agent running deaf: end instead, so
    // that the service manager restarts it.
    if (!policy::registerMatches(*bus, agent))
    {
        return EXIT_FAILURE;
    }
    policy::runStartupAction(agent);
    // Start-up's calls leave freed heap pages behind; give them back before
    // the agent settles down to wait.
    malloc_trim(0);
    const dbus::SdBusError failed =
        bus->processForever({&agent.watchdog.timer()});
    // The bus is gone: say so and end with a failure status, so that the
    // service manager restarts the agent.
    effects.log(3, "Bus processing failed, policy_agent exits",
                {{"ERROR", failed.what()}});
    return EXIT_FAILURE;
}
