// SPDX-License-Identifier: Apache-2.0
#include "startup.hpp"

#include "agent.hpp"
#include "firewall.hpp"
#include "handlers.hpp"
#include "sdbus.hpp"

namespace korv::policy
{

namespace
{

void logStartupFailure(AgentEffects& effects, const char* message,
                       const char* error)
{
    // The agent is still useful without this step: say so and go on.
    effects.log(3, message, {{"ERROR", error}});
}

void applyIpmiSupportSetting(AgentEffects& effects)
{
    dbus::Result<bool> functional = effects.queryIpmiSupport();
    dbus::Result<void> applied = functional.has_value()
                                     ? applyIpmiSupport(effects, *functional)
                                     : functional.error();
    if (!applied)
    {
        logStartupFailure(effects,
                          "Applying the IPMI support setting at start-up "
                          "failed",
                          applied.error().what());
    }
}

/** The firewall as the remote-access settings stand: the settings service
 *  announces only changes and, when it starts, settings that differ from
 *  their defaults, so an agent that starts after it would otherwise leave
 *  a disabled service's port open. A setting that cannot be read is left
 *  to the service's announcement when it starts. */
void applyServiceSettings(AgentEffects& effects)
{
    for (const ServicePort& service : servicePorts)
    {
        QueryResult<std::string> state =
            effects.queryServiceState(service.path);
        if (!state.has_value())
        {
            if (!state.error().logged())
            {
                logStartupFailure(effects,
                                  "Reading a service setting at start-up "
                                  "failed",
                                  state.error().what());
            }
            continue;
        }
        if (auto gate = portGate(service.path, "Functional", *state))
        {
            applyPortGate(effects, *gate);
        }
    }
}

/** The watchdog command as the settings stand, so that it runs with the
 *  current timeouts after a restart of the agent, or is stopped when
 *  disabled. Without readable timeouts the unit is left as it is: the
 *  settings service announces them when it starts. The converger looks at
 *  the unit from the loop; without systemd's signals it still gets there,
 *  later, by its timer. */
void applyWatchdogSettings(Agent& agent)
{
    AgentEffects& effects = agent.effects;
    if (auto subscribed = effects.subscribeToUnitSignals(); !subscribed)
    {
        logStartupFailure(effects,
                          "Subscribing to systemd's unit signals failed",
                          subscribed.error().what());
    }
    QueryResult<WatchdogTimeouts> timeouts = effects.queryWatchdogTimeouts();
    if (!timeouts.has_value())
    {
        if (!timeouts.error().logged())
        {
            logStartupFailure(effects,
                              "Reading the watchdog settings at start-up "
                              "failed",
                              timeouts.error().what());
        }
        return;
    }
    agent.timeouts = *timeouts;
    dbus::Result<bool> enabled = effects.queryWatchdogEnabled();
    if (!enabled.has_value())
    {
        logStartupFailure(effects,
                          "Applying the watchdog settings at start-up failed",
                          enabled.error().what());
        return;
    }
    serveWatchdog(agent, *enabled);
}

} // namespace

void runStartupAction(Agent& agent)
{
    applyIpmiSupportSetting(agent.effects);
    applyServiceSettings(agent.effects);
    applyWatchdogSettings(agent);
}

} // namespace korv::policy
