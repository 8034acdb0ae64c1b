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
    dbus::Result<bool> functional = queryIpmiSupport();
    dbus::Result<void> applied = functional.has_value()
                                     ? applyIpmiSupport(*functional)
                                     : functional.error();
    if (!applied)
    {
        // The agent is still useful without the IPMI target switched:
        // say so and go on to serve the signals.
        dbus::journalLog(3,
                         "Applying the IPMI support setting at start-up "
                         "failed",
                         "ERROR=%s", applied.error().what());
    }
}

} // namespace korv::policy
