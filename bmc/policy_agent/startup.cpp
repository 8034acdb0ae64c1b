// SPDX-License-Identifier: Apache-2.0
#include "startup.hpp"

#include "bus_calls.hpp"
#include "handlers.hpp"
#include "journal.hpp"
#include "sdbus.hpp"

namespace korv::policy
{

void runStartupAction()
{
    try
    {
        applyIpmiSupport(queryIpmiSupport());
    }
    catch (const dbus::SdBusError& e)
    {
        // The agent is still useful without the IPMI target switched:
        // say so and go on to serve the signals.
        dbus::journalLog(3,
                         "Applying the IPMI support setting at start-up "
                         "failed",
                         "ERROR=%s", e.what());
    }
}

} // namespace korv::policy
