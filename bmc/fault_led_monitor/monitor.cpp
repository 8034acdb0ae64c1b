// SPDX-License-Identifier: Apache-2.0
#include "monitor.hpp"

#include "journal.hpp"
#include "property_map.hpp"
#include "standing.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <syslog.h>

namespace korv::faultled
{

namespace
{

constexpr std::string_view alarmLow = "CriticalAlarmLow";
constexpr std::string_view alarmHigh = "CriticalAlarmHigh";
constexpr std::string_view present = "Present";

/** The common steps of both handlers. A signal from a path outside table is
 *  left unread. Otherwise the smallest-named changed property is logged and
 *  handed to decide(index, name, value), index being the path's place in
 *  table; a signal that changes nothing is dropped quietly, and one whose
 *  body cannot be decoded is logged as an error under handlerName and
 *  dropped, so that the daemon carries on. */
template <std::size_t N, typename Decide>
void handleChange(sd_bus_message* raw,
                  const std::array<std::string_view, N>& table,
                  const char* handlerName, Effects& effects, Decide decide)
{
    const dbus::Message msg(raw);
    const auto index = tableIndex(table, msg.path());
    if (!index)
    {
        return;
    }
    auto changed = dbus::readFirstChange(msg.get());
    if (!changed)
    {
        effects.log(LOG_ERR, handlerName, {"ERROR", changed.error().what()});
        return;
    }
    if (!changed->first)
    {
        return;
    }
    const auto& [name, value] = *changed->first;
    effects.log(LOG_INFO, name.c_str());
    decide(*index, name, value.boolean());
}

} // namespace

void SystemEffects::writeEntry(int priority, const char* message,
                               EntryField first, EntryField second)
{
    if (first.name == nullptr)
    {
        dbus::journalLog(priority, message);
    }
    else if (second.name == nullptr)
    {
        dbus::journalLog(priority, message, "%s=%s", first.name, first.value);
    }
    else
    {
        dbus::journalLog(priority, message, "%s=%s", first.name, first.value,
                         "%s=%s", second.name, second.value);
    }
}

void SystemEffects::runCommand(const char* commandLine)
{
    // A missing or failing script changes nothing here: the count stays.
    static_cast<void>(std::system(commandLine));
}

std::optional<int32_t> nextErrorCount(int32_t current, bool cleared)
{
    if (cleared)
    {
        if (current <= 0)
        {
            return std::nullopt;
        }
        return current - 1;
    }
    if (current == std::numeric_limits<int32_t>::max())
    {
        return std::nullopt;
    }
    return current + 1;
}

dbus::SenderIdentity SystemEffects::identifySender(sd_bus_message* msg)
{
    return dbus::identifySender(dbus::Message(msg));
}

void SystemEffects::logIgnoredSender(const dbus::SenderIdentity& who)
{
    dbus::logIgnoredSender(who);
}

void FaultLedMonitor::updateErrorCount(bool cleared)
{
    const auto next = nextErrorCount(error_cnt, cleared);
    if (!next.has_value())
    {
        return;
    }
    error_cnt = *next;
    effects.log(LOG_INFO, countChangedMessage);
    if (readingStanding)
    {
        return; // set once, when the read ends
    }
    // Only the new value matters: falling from 2 to 1 lights the LED again.
    if (error_cnt == 1)
    {
        effects.runCommand(ledOnCommand);
    }
    else if (error_cnt == 0)
    {
        effects.runCommand(ledOffCommand);
    }
}

void FaultLedMonitor::reportFromSender(sd_bus_message* msg, std::size_t source,
                                       bool fault)
{
    // A report that changes nothing needs no sender, and costs no call: a
    // sensor service that restarts announces its raised alarms again.
    if (inFault[source] == fault)
    {
        return;
    }
    const dbus::SenderIdentity who = effects.identifySender(msg);
    if (!who.isRoot())
    {
        effects.logIgnoredSender(who);
        return;
    }
    inFault[source] = fault;
    updateErrorCount(!fault);
}

void FaultLedMonitor::beginStandingRead()
{
    readingStanding = true;
}

void FaultLedMonitor::standingReported(sd_bus_message* reply,
                                       std::size_t object,
                                       const StandingProperties& props)
{
    if (object < criticalSensorPaths.size())
    {
        if (props.alarmLow)
        {
            reportFromSender(reply, alarmSource(object, false),
                             *props.alarmLow);
        }
        if (props.alarmHigh)
        {
            reportFromSender(reply, alarmSource(object, true),
                             *props.alarmHigh);
        }
        return;
    }
    const std::size_t fan = object - criticalSensorPaths.size();
    if (fan < fanInventoryPaths.size() && props.present)
    {
        reportFromSender(reply, fanSource(fan), !*props.present);
    }
}

void FaultLedMonitor::endStandingRead()
{
    readingStanding = false;
    effects.runCommand(error_cnt > 0 ? ledOnCommand : ledOffCommand);
    // After the script: the entry says the LED shows what stands.
    effects.log(LOG_INFO, standingReadMessage);
}

void FaultLedMonitor::standingFailed(const char* path, const char* error)
{
    effects.log(LOG_WARNING, standingFailedMessage, {"OBJECT_PATH", path},
                {"ERROR", error});
}

void FaultLedMonitor::criticalThresholdChanged(sd_bus_message* msg)
{
    handleChange(
        msg, criticalSensorPaths, "onCriticalThresholdChanged", effects,
        [this, msg](std::size_t sensor, const std::string& name, bool alarm) {
            if (name == alarmLow || name == alarmHigh)
            {
                reportFromSender(msg, alarmSource(sensor, name == alarmHigh),
                                 alarm);
            }
        });
}

void FaultLedMonitor::inventoryItemChanged(sd_bus_message* msg)
{
    handleChange(
        msg, fanInventoryPaths, "onInventoryItemChanged", effects,
        [this, msg](std::size_t fan, const std::string& name, bool isPresent) {
            if (name == present)
            {
                reportFromSender(msg, fanSource(fan), !isPresent);
            }
        });
}

int onCriticalThresholdChanged(sd_bus_message* msg, void* userData,
                               sd_bus_error*)
{
    static_cast<FaultLedMonitor*>(userData)->criticalThresholdChanged(msg);
    return 0;
}

int onInventoryItemChanged(sd_bus_message* msg, void* userData, sd_bus_error*)
{
    static_cast<FaultLedMonitor*>(userData)->inventoryItemChanged(msg);
    return 0;
}

const std::array<MonitorMatch, 4> monitorMatches = {{
    {criticalThresholdRule, onCriticalThresholdChanged, true},
    {inventoryItemRule, onInventoryItemChanged, true},
    {introspectionCompleteRule, onIntrospectionComplete, false},
    {interfacesAddedRule, onInterfacesAdded, false},
}};

dbus::Result<std::array<dbus::Slot, 4>, RefusedMatch>
addMatches(dbus::Bus& bus, FaultLedMonitor& monitor, StandingReader& reader)
{
    std::array<dbus::Slot, 4> slots;
    for (std::size_t i = 0; i < monitorMatches.size(); ++i)
    {
        const MonitorMatch& match = monitorMatches[i];
        void* userData = match.toMonitor ? static_cast<void*>(&monitor)
                                         : static_cast<void*>(&reader);
        dbus::Result<dbus::Slot> slot =
            bus.addMatch(match.rule, match.handler, userData);
        if (!slot)
        {
            return RefusedMatch{match.rule, slot.error()};
        }
        slots[i] = std::move(*slot);
    }
    return slots;
}

} // namespace korv::faultled
