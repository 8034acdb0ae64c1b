// SPDX-License-Identifier: Apache-2.0
#include "agent.hpp"
#include "journal.hpp"
#include "startup.hpp"

#include <cstdlib>

int main()
{
    using namespace korv;
    policy::agentConstants();
    auto bus = dbus::Bus::openDefault();
    policy::registerMatches(bus);
    policy::runStartupAction();
    try
    {
        policy::runLoop(bus);
    }
    catch (const dbus::SdBusError& e)
    {
        // The bus is gone: say so and end with a failure status, so that
        // the service manager restarts the agent.
        dbus::journalLog(3, "Bus processing failed, policy_agent exits",
                         "ERROR=%s", e.what());
    }
    return EXIT_FAILURE;
}
