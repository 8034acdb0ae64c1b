// SPDX-License-Identifier: Apache-2.0
#include "agent.hpp"

#include "handlers.hpp"

#include <vector>

namespace korv::policy
{

// The subscriptions, in registration order.
const std::array<SignalMatch, 5> signalMatches = {{
    {"type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/sensors/temperature/temp_pci',"
     "arg0namespace='xyz.openbmc_project.Sensor.Threshold.Critical'",
     onPciTemperatureCritical},
    {"type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/sensors/power/total_power',"
     "arg0namespace='xyz.openbmc_project.Sensor.Value'",
     onTotalPowerChanged},
    {"type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/control/service',"
     "arg0namespace='xyz.openbmc_project.Control.Service.Attributes'",
     onServiceAttributesChanged},
    {"type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/control/state/watchdog/bmc',"
     "arg0namespace='xyz.openbmc_project.State.BmcWatchdog'",
     onBmcWatchdogChanged},
    {"type='signal',interface='org.freedesktop.DBus.Properties',"
     "member='PropertiesChanged',"
     "path_namespace='/xyz/openbmc_project/ipmi/support',"
     "arg0namespace='xyz.openbmc_project.State.Decorator.OperationalStatus'",
     onIpmiSupportChanged},
}};

const AgentConstants& agentConstants()
{
    static const AgentConstants constants;
    return constants;
}

dbus::Result<void, RefusedMatch> registerMatches(dbus::Bus& bus)
{
    // The slots must outlive every dispatch, so they live as long as the
    // process does.
    static std::vector<dbus::Slot> slots;
    for (const auto& match : signalMatches)
    {
        dbus::Result<dbus::Slot> slot = bus.addMatch(match.rule, match.handler);
        if (!slot)
        {
            return RefusedMatch{match.rule, slot.error()};
        }
        slots.push_back(std::move(*slot));
    }
    return {};
}

} // namespace korv::policy
