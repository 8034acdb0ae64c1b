// SPDX-License-Identifier: Apache-2.0
#include "startup.hpp"

#include "bus_calls.hpp"
#include "firewall.hpp"
#include "handlers.hpp"
#include "journal.hpp"
#include "sdbus.hpp"
#include "watchdog_unit.hpp"

namespace korv::policy
{

namespace
{

void logStartupFailure(const char* message, const char* error)
{
    // The agent is still useful without this step: say so and go on.
    dbus::journalLog(3, message, "ERROR=%s", error);
}

void applyIpmiSupportSetting()
{
    dbus::Result<bool> functional = queryIpmiSupport();
    dbus::Result<void> applied = functional.has_value()
                                     ? applyIpmiSupport(*functional)
                                     : functional.error();
    if (!applied)
    {
        logStartupFailure("Applying the IPMI support setting at start-up "
                          "failed",
                          applied.error().what());
    }
}

/** The firewall as the remote-access settings stand: the settings service
 *  announces only changes and, when it starts, settings that differ from
 *  their defaults, so an agent that starts after it would otherwise leave
 *  a disabled service's port open. A setting that cannot be read is left
 *  to the service's announcement when it starts. */
void applyServiceSettings()
{
    for (const ServicePort& service : servicePorts)
    {
        QueryResult<std::string> state = queryServiceState(service.path);
        if (!state.has_value())
        {
            if (!state.error().logged())
            {
                logStartupFailure("Reading a service setting at start-up "
                                  "failed",
                                  state.error().what());
            }
            continue;
        }
        if (auto gate = portGate(service.path, "Functional", *state))
        {
            applyPortGate(*gate);
        }
    }
}

/** The watchdog command as the settings stand, so that it runs with the
 *  current timeouts after a restart of the agent, or is stopped when
 *  disabled. Without readable timeouts the unit is left as it is: the
 *  settings service announces them when it starts. The converger looks at
 *  the unit from the loop; without systemd's signals it still gets there,
 *  later, by its timer. */
void applyWatchdogSettings(WatchdogConverger& watchdog)
{
    if (auto subscribed = subscribeToUnitSignals(); !subscribed)
    {
        logStartupFailure("Subscribing to systemd's unit signals failed",
                          subscribed.error().what());
    }
    QueryResult<WatchdogTimeouts> timeouts = queryWatchdogTimeouts();
    if (!timeouts.has_value())
    {
        if (!timeouts.error().logged())
        {
            logStartupFailure("Reading the watchdog settings at start-up "
                              "failed",
                              timeouts.error().what());
        }
        return;
    }
    watchdogTimeouts() = *timeouts;
    dbus::Result<bool> enabled = queryWatchdogEnabled();
    if (!enabled.has_value())
    {
        logStartupFailure("Applying the watchdog settings at start-up failed",
                          enabled.error().what());
        return;
    }
    serveWatchdog(watchdog, *enabled);
}

} // namespace

void runStartupAction(WatchdogConverger& watchdog)
{
    applyIpmiSupportSetting();
    applyServiceSettings();
    applyWatchdogSettings(watchdog);
}

} // namespace korv::policy
