// SPDX-License-Identifier: Apache-2.0
#include "handlers.hpp"

#include "actions.hpp"
#include "firewall.hpp"
#include "property_map.hpp"
#include "sender.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korv::policy
{

namespace
{

using dbus::Message;

/** What a handler body yields: success, or the error that ends it. */
using Done = dbus::Result<void>;

constexpr const char* criticalAlarmHighName = "CriticalAlarmHigh";
constexpr const char* totalPowerName = "Value";
constexpr const char* ipmiSupportName = "Functional";

constexpr const char* ipmiTarget = "ipmi-oob-support.target";
// OpenBMC's target that powers the host off; real systemd refuses a name
// that is not a unit name, such as an address.
constexpr const char* hostShutdownTarget = "obmc-host-shutdown@0.target";

/** Whether a handler writes the signal's object path to the journal. */
enum class LogPath
{
    yes,
    no
};

/** How a handler ends: an error is written at priority 3 with the
 *  handler's name as the message, and the signal is dropped, so that one
 *  bad message never ends the daemon. Always 0, so that other matches
 *  still run. Out of the template: one copy for every handler. */
int ended(Agent& agent, const char* handlerName, const Done& done) noexcept
{
    if (!done)
    {
        agent.effects.log(3, handlerName, {{"ERROR", done.error().what()}});
    }
    return 0;
}

/** Runs a handler body on the agent that is the handler's user data; the
 *  body yields success or the error of the step that failed. */
template <typename Body>
int guarded(const char* handlerName, void* userData, Body&& body) noexcept
{
    Agent& agent = *static_cast<Agent*>(userData);
    return ended(agent, handlerName, body(agent));
}

/** A signal's smallest-named changed property, of whichever type it was
 *  sent with: each handler takes the type it acts on, and a value of any
 *  other type counts as that type's default. */
struct Change
{
    std::string path;
    std::string name;
    dbus::VariantValue value;

    uint64_t unsignedValue() const noexcept
    {
        return value.type == SD_BUS_TYPE_UINT64 ? value.number : 0;
    }
    /** A text only when sent as a string. */
    std::string_view text() const noexcept
    {
        return value.type == SD_BUS_TYPE_STRING ? std::string_view(value.text)
                                                : std::string_view();
    }
    /** A signed 64-bit integer or a double; Kind::other for the rest. */
    dbus::SensorValue sensorValue() const noexcept
    {
        dbus::SensorValue sensor;
        if (value.type == SD_BUS_TYPE_INT64)
        {
            sensor.kind = dbus::SensorValue::Kind::integer;
            sensor.integer = static_cast<int64_t>(value.number);
        }
        else if (value.type == SD_BUS_TYPE_DOUBLE)
        {
            sensor.kind = dbus::SensorValue::Kind::real;
            sensor.real = value.real;
        }
        return sensor;
    }
};

/** The common beginning of every PropertiesChanged handler: logs the
 *  object path (priority 6) unless told not to, and reads the first change,
 *  or nothing when the signal carries no changed property. One reader for
 *  every handler, whatever the type it acts on: no map of the changes, and
 *  no decoding per value type. Decoding errors are handed back. */
dbus::Result<std::optional<Change>>
firstChange(AgentEffects& effects, const Message& msg, LogPath logPath)
{
    std::string path = msg.path();
    if (logPath == LogPath::yes)
    {
        effects.log(6, path.c_str());
    }
    dbus::Result<dbus::FirstChange> change = dbus::readFirstChange(msg.get());
    if (!change)
    {
        return change.error();
    }
    if (!change->first)
    {
        return std::optional<Change>();
    }
    return std::optional<Change>(Change{std::move(path),
                                        std::move(change->first->first),
                                        std::move(change->first->second)});
}

/** How a handler ends after a query without an answer: with the error
 *  of a call that could not be built, or quietly after a failed call,
 *  which the query has logged. */
Done endAfter(const QueryError& failure)
{
    if (failure.logged())
    {
        return {};
    }
    return failure.unbuilt();
}

/** Settings signals change the firewall, the watchdog and the IPMI target,
 *  so they are acted on only when the settings service itself sent them:
 *  any process on the bus can emit a signal with a settings object's
 *  path. Every other sender's signal gets the "ignored" entry, whether or
 *  not it would have acted, so that forgeries show in the journal. */
bool sentBySettingsService(AgentEffects& effects, const Message& msg)
{
    const char* sender = sd_bus_message_get_sender(msg.get());
    const std::string owner = effects.settingsServiceOwner();
    if (sender != nullptr && !owner.empty() && owner == sender)
    {
        return true;
    }
    effects.log(3, "Ignored a settings signal not sent by the settings service",
                {{"SENDER", sender != nullptr ? sender : ""}});
    return false;
}

/** The entry of a signal not acted on because its sender is not root, as
 *  the D-Bus layer's daemons write it: SENDER, UID (empty when unknown)
 *  and, when the lookup failed, ERROR. */
void logIgnoredSender(AgentEffects& effects, const dbus::SenderIdentity& who)
{
    const Printed uid =
        who.uid.has_value() ? printed("%u", *who.uid) : Printed();
    const dbus::JournalField fields[] = {
        {"SENDER", who.sender}, {"UID", uid}, {"ERROR", who.error}};
    effects.writeEntry(3, dbus::ignoredSenderMessage,
                       std::span(fields).first(who.error.empty() ? 2 : 3));
}

/** Sensor signals shut the host down or raise the power-cap alarm, and
 *  any process on the bus can emit one with a sensor's path, so a signal
 *  that would act is acted on only when the bus daemon says its sender
 *  runs as root. Asked only when the signal would act, so that the
 *  sensors' steady stream of readings costs no extra call. */
bool sentByRoot(AgentEffects& effects, const Message& msg)
{
    const dbus::SenderIdentity who = effects.identifySender(msg);
    if (who.isRoot())
    {
        return true;
    }
    logIgnoredSender(effects, who);
    return false;
}

/** The total power in whole watts: microwatts as a signed 64-bit value,
 *  watts as a double (nothing when that is not finite or out of range),
 *  0 for a value of any other type. */
std::optional<int32_t> totalPower(const dbus::SensorValue& value)
{
    switch (value.kind)
    {
        case dbus::SensorValue::Kind::integer:
            return totalPowerWatts(value.integer);
        case dbus::SensorValue::Kind::real:
            return totalPowerFromWatts(value.real);
        case dbus::SensorValue::Kind::other:
            break;
    }
    return 0;
}

} // namespace

void serveWatchdog(Agent& agent, bool enabled)
{
    // The command runs in a unit of its own, out of the agent's control
    // group, so that the device stays served across the agent's restarts.
    agent.watchdog.serve(watchdogCommand(agent.timeouts, enabled));
}

dbus::Result<void> applyIpmiSupport(AgentEffects& effects, bool functional)
{
    return effects.controlUnit(ipmiTarget,
                               functional ? UnitJob::start : UnitJob::stop);
}

int onPciTemperatureCritical(sd_bus_message* msg, void* agent, sd_bus_error*)
{
    return guarded("onPciTemperatureCritical", agent, [msg](Agent& a) -> Done {
        Message ref(msg);
        auto first = firstChange(a.effects, ref, LogPath::yes);
        if (!first)
        {
            return first.error();
        }
        if (*first && (*first)->name == criticalAlarmHighName &&
            (*first)->value.boolean() && sentByRoot(a.effects, ref))
        {
            return a.effects.controlUnit(hostShutdownTarget, UnitJob::start);
        }
        return {};
    });
}

int onTotalPowerChanged(sd_bus_message* msg, void* agent, sd_bus_error*)
{
    return guarded("onTotalPowerChanged", agent, [msg](Agent& a) -> Done {
        Message ref(msg);
        auto first = firstChange(a.effects, ref, LogPath::no);
        if (!first)
        {
            return first.error();
        }
        if (!*first || (*first)->name != totalPowerName)
        {
            return {};
        }
        const dbus::SensorValue value = (*first)->sensorValue();
        const std::optional<int32_t> total = totalPower(value);
        if (!total.has_value())
        {
            a.effects.log(3, "Ignored a total power reading out of range",
                          {{"VALUE", printed("%g", value.real)}});
            return {};
        }
        const QueryResult<int32_t> powerState = a.effects.queryPowerState();
        if (!powerState.has_value() && !powerState.error().logged())
        {
            return powerState.error().unbuilt();
        }
        // A failed call (logged by the query) or a negative state: the
        // signal is skipped.
        if (!powerState.has_value() || *powerState < 0)
        {
            a.effects.log(3, "Error while get_power_state");
            return {};
        }
        const QueryResult<PowerCap> powerCap = a.effects.queryPowerCap();
        if (!powerCap.has_value())
        {
            // Without both settings there is nothing sound to compare; a
            // failed call is logged by the query.
            return endAfter(powerCap.error());
        }
        const uint32_t cap = powerCap->watts;
        const bool capEnabled = powerCap->enabled;
        // A cap up to the largest signed value prints as it always has; an
        // unset OpenBMC cap prints as the unsigned value it is.
        // One field, CAP, holds the rest: the entry has always read so.
        a.effects.log(7, "Total Power Signal",
                      {{"CAP", printed("%dPCAP=%uPSTATE=%d", capEnabled ? 1 : 0,
                                       cap, *powerState)}});
        // Clearing the latch counts as acting too: it lets the next reading
        // above the cap raise the alarm again.
        if (a.powerCap.wouldChange(*total, cap, capEnabled) &&
            !sentByRoot(a.effects, ref))
        {
            return {};
        }
        if (a.powerCap.alarmDue(*total, cap, capEnabled))
        {
            a.effects.log(6,
                          "Power consumption has exceeded power cap value "
                          "Please shutdown the OS\n",
                          {{"TOTALPWR", printed("%d PCAP=%u", *total, cap)}});
            a.effects.runShellCommand(powerCapAlarmCommand);
        }
        return {};
    });
}

int onServiceAttributesChanged(sd_bus_message* msg, void* agent, sd_bus_error*)
{
    return guarded(
        "onServiceAttributesChanged", agent, [msg](Agent& a) -> Done {
            Message ref(msg);
            auto first = firstChange(a.effects, ref, LogPath::yes);
            if (!first)
            {
                return first.error();
            }
            if (!sentBySettingsService(a.effects, ref) || !*first)
            {
                return {};
            }
            const auto& property = **first;
            if (auto gate =
                    portGate(property.path, property.name, property.value.text))
            {
                applyPortGate(a.effects, *gate);
            }
            return {};
        });
}

int onBmcWatchdogChanged(sd_bus_message* msg, void* agent, sd_bus_error*)
{
    return guarded("onBmcWatchdogChanged", agent, [msg](Agent& a) -> Done {
        Message ref(msg);
        auto first = firstChange(a.effects, ref, LogPath::yes);
        if (!first)
        {
            return first.error();
        }
        if (!sentBySettingsService(a.effects, ref))
        {
            return {};
        }
        // An empty change set stores nothing, like a first entry of
        // another name, and the rest runs as for any change.
        if (*first)
        {
            storeWatchdogTimeout(a.timeouts, (*first)->name,
                                 (*first)->unsignedValue());
        }
        // The service's own timeouts, when it answers: it announces one
        // property a signal when it starts, and the command is to serve
        // all of them, not the first one with the others still old. What
        // the signal said serves when they cannot be read.
        const QueryResult<WatchdogTimeouts> current =
            a.effects.queryWatchdogTimeouts();
        if (current.has_value())
        {
            a.timeouts = *current;
        }
        else if (!current.error().logged())
        {
            return current.error().unbuilt();
        }
        const dbus::Result<bool> enabled = a.effects.queryWatchdogEnabled();
        if (!enabled.has_value())
        {
            return enabled.error();
        }
        serveWatchdog(a, *enabled);
        return {};
    });
}

int onIpmiSupportChanged(sd_bus_message* msg, void* agent, sd_bus_error*)
{
    return guarded("onIpmiSupportChanged", agent, [msg](Agent& a) -> Done {
        Message ref(msg);
        auto first = firstChange(a.effects, ref, LogPath::yes);
        if (!first)
        {
            return first.error();
        }
        if (!sentBySettingsService(a.effects, ref))
        {
            return {};
        }
        if (*first && (*first)->name == ipmiSupportName)
        {
            return applyIpmiSupport(a.effects, (*first)->value.boolean());
        }
        return {};
    });
}

int onWatchdogUnitChanged(sd_bus_message*, void* agent, sd_bus_error*)
{
    static_cast<Agent*>(agent)->watchdog.unitChanged();
    return 0;
}

} // namespace korv::policy
