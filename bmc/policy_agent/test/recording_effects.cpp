// SPDX-License-Identifier: Apache-2.0
#include "recording_effects.hpp"

#include "actions.hpp"
#include "bus_calls.hpp"
#include "sender.hpp"
#include "watchdog_unit.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <systemd/sd-journal.h>

namespace standin
{

World world;
Machine machine;
std::vector<std::string> events;
std::vector<std::string> journal;

namespace
{

korv::dbus::SdBusError notBuilt()
{
    return korv::dbus::SdBusError(-ENOMEM, "sd_bus_message_new_method_call");
}

/** The exit status of an iptables command on the DROP rule of one port,
 *  acting on machine's rules; 2 (a parameter problem) for any other
 *  command line. */
int iptables(const std::string& command)
{
    constexpr std::string_view head = "iptables -";
    constexpr std::string_view middle = " INPUT -p tcp --dport ";
    constexpr std::string_view quiet = " 2>/dev/null";
    std::string_view rest = command;
    if (!rest.starts_with(head) || rest.size() < head.size() + 1)
    {
        return 2;
    }
    const char option = rest[head.size()];
    rest.remove_prefix(head.size() + 1);
    if (!rest.starts_with(middle))
    {
        return 2;
    }
    rest.remove_prefix(middle.size());
    if (rest.ends_with(quiet))
    {
        rest.remove_suffix(quiet.size());
    }
    constexpr std::string_view tail = " -j DROP";
    if (!rest.ends_with(tail))
    {
        return 2;
    }
    rest.remove_suffix(tail.size());
    int& copies = machine.dropRules[std::string(rest)];
    switch (option)
    {
        case 'A':
            ++copies;
            return 0;
        case 'D':
            return copies > 0 ? (--copies, 0) : 1;
        case 'C':
            return world.firewallCheckFails ? 4 : copies > 0 ? 0 : 1;
        default:
            return 2;
    }
}

using korv::policy::WatchdogConverger;

/** Whether this call on the watchdog unit is refused. */
bool refused(UnitCall::Kind kind)
{
    if (world.unitCallFails)
    {
        return true;
    }
    if (world.refusals > 0 &&
        (world.refusedCall < 0 || world.refusedCall == kind))
    {
        --world.refusals;
        return true;
    }
    return false;
}

korv::dbus::SdBusError refusal(const char* call)
{
    return korv::dbus::SdBusError(-EIO, call);
}

void unitSignal(WatchdogConverger& converger)
{
    if (world.unitSignals)
    {
        converger.unitChanged();
    }
}

bool stoppable(const WatchdogUnit& unit)
{
    return unit.loaded && unit.activeState != "deactivating" &&
           unit.activeState != "inactive";
}

/** The answer to call, then the signals of what it changed, as systemd
 *  sends them. */
void answer(const UnitCall& call, WatchdogConverger& converger)
{
    WatchdogUnit& unit = machine.watchdog;
    if (refused(call.kind))
    {
        const char* names[] = {"ListUnitsByPatterns", "StopUnit",
                               "StartTransientUnit"};
        if (call.kind == UnitCall::list)
        {
            converger.unitListed(refusal(names[call.kind]));
        }
        else
        {
            converger.callAnswered(refusal(names[call.kind]));
        }
        return;
    }
    switch (call.kind)
    {
        case UnitCall::list:
            converger.unitListed(
                unit.loaded
                    ? korv::policy::
                          WatchdogUnitView{true, unit.activeState,
                                           unit.subState,
                                           korv::policy::watchdogDescription(
                                               unit.command)}
                    : korv::policy::WatchdogUnitView{});
            return;
        case UnitCall::stop:
        {
            events.emplace_back("stop korv-bmc-watchdog.service");
            const bool stops = stoppable(unit);
            if (stops)
            {
                unit.activeState = "deactivating";
                unit.subState = "stop-sigterm";
                unit.rounds = world.stopRounds;
            }
            converger.callAnswered({});
            if (stops)
            {
                unitSignal(converger);
            }
            return;
        }
        case UnitCall::start:
            if (unit.loaded)
            {
                ++machine.startsOverLoadedUnit;
                converger.callAnswered(korv::dbus::SdBusError(
                    -EEXIST, "StartTransientUnit: unit exists"));
                return;
            }
            events.push_back("watchdog " + call.command);
            unit = runningUnit(call.command);
            converger.callAnswered({});
            unitSignal(converger);
            return;
    }
}

} // namespace

WatchdogUnit runningUnit(const std::string& command)
{
    return WatchdogUnit{true, command, "active", "running", 0};
}

bool systemdRound(WatchdogConverger& converger)
{
    WatchdogUnit& unit = machine.watchdog;
    bool did = false;
    const bool stopping = unit.activeState == "deactivating";
    if (unit.loaded && (stopping || unit.subState == "auto-restart"))
    {
        did = true;
        if (unit.rounds > 0)
        {
            --unit.rounds;
        }
        else if (stopping)
        {
            unit = WatchdogUnit{};
            unitSignal(converger);
        }
        else
        {
            // Restart=always brings the process back.
            unit.activeState = "active";
            unit.subState = "running";
            unitSignal(converger);
        }
    }
    if (!machine.calls.empty())
    {
        did = true;
        const UnitCall call = machine.calls.front();
        machine.calls.pop_front();
        answer(call, converger);
    }
    return did;
}

int settle(WatchdogConverger& converger, int rounds)
{
    int fired = 0;
    for (int round = 0; round < rounds; ++round)
    {
        if (systemdRound(converger))
        {
            continue;
        }
        if (converger.settled() || !converger.timer().armed())
        {
            break;
        }
        // Whenever it is due: the model has no clock.
        converger.timer().fireIfDue(UINT64_MAX - 1);
        ++fired;
    }
    return fired;
}

} // namespace standin

using standin::Answer;
using standin::events;
using standin::machine;
using standin::world;

namespace korv::policy
{

dbus::Result<void> controlUnit(const std::string& unit,
                               const std::string& method)
{
    events.push_back((method == "StartUnit"  ? "start "
                      : method == "StopUnit" ? "stop "
                                             : method + " ") +
                     unit);
    if (world.unitCallFails)
    {
        return dbus::SdBusError(-EIO, "sd_bus_call noreply");
    }
    return {};
}

dbus::Result<dbus::Slot> listWatchdogUnit(WatchdogConverger&)
{
    machine.calls.push_back({standin::UnitCall::list, {}});
    return dbus::Slot();
}

dbus::Result<dbus::Slot> stopWatchdogUnit(WatchdogConverger&)
{
    machine.calls.push_back({standin::UnitCall::stop, {}});
    return dbus::Slot();
}

dbus::Result<dbus::Slot> startWatchdogUnit(WatchdogConverger&,
                                           const std::string& command)
{
    machine.calls.push_back({standin::UnitCall::start, command});
    return dbus::Slot();
}

dbus::Result<void> subscribeToUnitSignals()
{
    return {};
}

QueryResult<std::string> queryServiceState(const char*)
{
    return world.serviceState;
}

QueryResult<int32_t> queryPowerState()
{
    if (world.powerState == Answer::notBuilt)
    {
        return QueryError(standin::notBuilt());
    }
    if (world.powerState == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return world.powerStateValue;
}

dbus::Result<bool> queryIpmiSupport()
{
    return true;
}

dbus::Result<bool> queryWatchdogEnabled()
{
    if (world.watchdogEnabled == Answer::notBuilt)
    {
        return standin::notBuilt();
    }
    // A failed read falls back to true.
    return world.watchdogEnabled == Answer::failed ||
           world.watchdogEnabledValue;
}

QueryResult<WatchdogTimeouts> queryWatchdogTimeouts()
{
    if (world.watchdogTimeouts == Answer::notBuilt)
    {
        return QueryError(standin::notBuilt());
    }
    if (world.watchdogTimeouts == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return WatchdogTimeouts{world.refresh, world.reboot};
}

QueryResult<PowerCap> queryPowerCap()
{
    if (world.powerCap == Answer::notBuilt)
    {
        return QueryError(standin::notBuilt());
    }
    if (world.powerCap == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return PowerCap{world.cap, world.capEnabled};
}

std::string settingsServiceOwner()
{
    return world.settingsOwner;
}

int runShellCommand(const std::string& command)
{
    events.push_back("run " + command);
    return command.starts_with("iptables ") ? standin::iptables(command) : 0;
}

} // namespace korv::policy

namespace korv::dbus
{

SenderIdentity identifySender(const Message& msg)
{
    const char* sender = sd_bus_message_get_sender(msg.get());
    return {sender != nullptr ? sender : "", world.senderUid,
            world.senderUid ? "" : "lookup failed"};
}

void logIgnoredSender(const SenderIdentity&)
{
    events.emplace_back("ignored sender");
}

} // namespace korv::dbus

// The journal: every entry the D-Bus layer sends starts with its priority
// and its message.
extern "C" int sd_journal_send_with_location(const char*, const char*,
                                             const char*, const char* format,
                                             ...)
{
    va_list args;
    va_start(args, format);
    if (std::strcmp(format, "PRIORITY=%d") == 0)
    {
        const int priority = va_arg(args, int);
        const char* messageFormat = va_arg(args, const char*);
        const char* message = va_arg(args, const char*);
        if (std::strcmp(messageFormat, "MESSAGE=%s") == 0)
        {
            standin::journal.push_back(std::to_string(priority) + " " +
                                       message);
            if (priority <= 3)
            {
                events.push_back(std::string("error ") + message);
            }
        }
    }
    va_end(args);
    return 0;
}
