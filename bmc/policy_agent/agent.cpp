// SPDX-License-Identifier: Apache-2.0
#include "agent.hpp"

#include "handlers.hpp"

#include <cstddef>

namespace korv::policy
{

// The subscriptions, in registration order. The last two are systemd's
// news of the watchdog unit (sent once the agent has subscribed): its
// state changed, or it was unloaded. The unit's object path is its name
// escaped as systemd escapes it.
const std::array<SignalMatch, 7> signalMatches = {{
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
    {"type='signal',sender='org.freedesktop.systemd1',"
     "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
     "path='/org/freedesktop/systemd1/unit/korv_2dbmc_2dwatchdog_2eservice',"
     "arg0='org.freedesktop.systemd1.Unit'",
     onWatchdogUnitChanged},
    {"type='signal',sender='org.freedesktop.systemd1',"
     "interface='org.freedesktop.systemd1.Manager',member='UnitRemoved',"
     "path='/org/freedesktop/systemd1',arg0='korv-bmc-watchdog.service'",
     onWatchdogUnitChanged},
}};

// An index loop, rather than a range loop, is used so that the slot for signalMatches[i] lands in
// subscriptions[i], keeping the two arrays in step. Every handler gets the same Agent pointer as
// its user data, which is how the stateless handlers in the table reach the converger, timeouts
// and latch.
bool registerMatches(dbus::Bus& bus, Agent& agent)
{
    for (std::size_t i = 0; i < signalMatches.size(); ++i)
    {
        const SignalMatch& match = signalMatches[i];
        dbus::Result<dbus::Slot> slot =
            bus.addMatch(match.rule, match.handler, &agent);
        if (!slot)
        {
            // The entry carries the refused rule text and the bus error, so the failing
            // subscription can be told from the others.
            agent.effects.log(
                3,
                "Subscribing to a signal failed, policy_agent "
                "exits",
                {{"RULE", match.rule}, {"ERROR", slot.error().what()}});
            // Subscriptions already registered stay in the agent; those after the refused one are
            // never attempted.
            return false;
        }
        // The slot is moved into the agent so that the match stays registered after this local
        // goes out of scope.
        agent.subscriptions[i] = std::move(*slot);
    }
    return true;
}

} // namespace korv::policy
