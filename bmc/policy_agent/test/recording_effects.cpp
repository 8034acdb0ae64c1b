// SPDX-License-Identifier: Apache-2.0
#include "recording_effects.hpp"

#include "watchdog_unit.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace standin
{

using korv::dbus::Result;
using korv::dbus::SdBusError;
using korv::dbus::Slot;
using korv::policy::QueryError;
using korv::policy::QueryResult;
using korv::policy::WatchdogConverger;

namespace
{

// The error for a query whose call could not even be built: -ENOMEM naming
// sd_bus_message_new_method_call. It is handed back by queried and by the two bool queries for
// Answer::notBuilt.
SdBusError notBuilt()
{
    return SdBusError(-ENOMEM, "sd_bus_message_new_method_call");
}

// An -EIO error naming the call. It is used for refused watchdog unit calls and for a failed
// signal subscription.
SdBusError refusal(const char* call)
{
    return SdBusError(-EIO, call);
}

// A stop changes only a loaded unit that is not already deactivating or inactive. A stop on any
// other unit is still answered as done, but moves nothing and sends no signal.
bool stoppable(const WatchdogUnit& unit)
{
    return unit.loaded && unit.activeState != "deactivating" &&
           unit.activeState != "inactive";
}

/** A query's answer as world says: the value, a failed call (whose entry
 *  is the query's own, not the agent's) or a call not built. */
template <typename T>
QueryResult<T> queried(Answer answer, T value)
{
    if (answer == Answer::notBuilt)
    {
        return QueryError(notBuilt());
    }
    // A failed call yields the query's fallback error, whose journal entry is the query's own
    // rather than one the agent writes.
    if (answer == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return value;
}

} // namespace

std::string JournalEntry::shown() const
{
    // For example, priority 3 with message "x" gives "3 x".
    return std::to_string(priority) + " " + message;
}

WatchdogUnit runningUnit(const std::string& command)
{
    // Rounds start at 0 and the sub state is "running", so systemdRound leaves this unit alone
    // until it is stopped.
    return WatchdogUnit{true, command, "active", "running", 0};
}

/** The exit status of an iptables command on the DROP rule of one port,
 *  acting on machine's rules; 2 (a parameter problem) for any other
 *  command line. */
int RecordingEffects::iptables(const std::string& command)
{
    constexpr std::string_view head = "iptables -";
    constexpr std::string_view middle = " INPUT -p tcp --dport ";
    constexpr std::string_view quiet = " 2>/dev/null";
    std::string_view rest = command;
    // The accepted shape is "iptables -X INPUT -p tcp --dport PORT -j DROP", with an optional "
    // 2>/dev/null" after it. The size check makes sure the option character exists before it is
    // read.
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
    // The redirection is stripped before the " -j DROP" check, so it is accepted only at the very
    // end.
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
    // iptables' status for a resource problem, such as a lock it could not
    // take.
    constexpr int resourceProblem = 4;
    // Whatever lies between "--dport " and " -j DROP" is the key. For example, "iptables -A INPUT
    // -p tcp --dport 22 -j DROP" counts under "22". A port seen for the first time gets a count of
    // 0.
    int& copies = machine.dropRules[std::string(rest)];
    switch (option)
    {
        case 'A':
            if (world.firewallChangeFails)
            {
                return resourceProblem;
            }
            // Each append adds a copy, so two appends need two deletions before -C reports the
            // rule absent.
            ++copies;
            return 0;
        case 'D':
            if (world.firewallChangeFails)
            {
                return resourceProblem;
            }
            if (copies == 0)
            {
                // Deleting with no copy left gives 1, the same status -C uses for an absent rule.
                return 1;
            }
            // With dropRulesComeBack set, the deletion reports success but the count stays, so a
            // following -C still finds the rule.
            copies -= world.dropRulesComeBack ? 0 : 1;
            return 0;
        case 'C':
            return world.firewallCheckFails ? resourceProblem
                   : copies > 0             ? 0
                                            : 1;
        default:
            return 2;
    }
}

/** Whether this call on the watchdog unit is refused. */
bool RecordingEffects::refused(UnitCall::Kind kind)
{
    // With refusals = 2 and refusedCall = stop, the next two stops are refused while lists and
    // starts are answered. unitCallFails refuses every kind and does not use up refusals.
    const bool refuses = world.unitCallFails ||
                         (world.refusals > 0 &&
                          (world.refusedCall < 0 || world.refusedCall == kind));
    if (refuses)
    {
        world.refusals -= world.unitCallFails ? 0 : 1;
        ++machine.refusedCalls;
    }
    return refuses;
}

void RecordingEffects::unitSignal(WatchdogConverger& converger)
{
    // With unitSignals off, the converger can learn of a change only from its own timer.
    if (world.unitSignals)
    {
        converger.unitChanged();
    }
}

/** The answer to call, then the signals of what it changed, as systemd
 *  sends them. */
void RecordingEffects::answer(const UnitCall& call,
                              WatchdogConverger& converger)
{
    WatchdogUnit& unit = machine.watchdog;
    // A refused call changes no unit. It gets an -EIO naming it, through unitListed for a list and
    // callAnswered otherwise.
    if (refused(call.kind))
    {
        // The names are indexed by Kind, so their order must stay list, stop, start.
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
            // The description is derived from the unit's command by watchdogDescription, which is
            // what nextUnitStep compares with the goal's. An unloaded unit lists as an empty view.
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
            // This is recorded even when the unit is not stoppable.
            events.emplace_back("stop korv-bmc-watchdog.service");
            const bool stops = stoppable(unit);
            if (stops)
            {
                unit.activeState = "deactivating";
                unit.subState = "stop-sigterm";
                unit.rounds = world.stopRounds;
            }
            // The answer comes before the signal. callAnswered sends a list, and the signal then
            // arrives while that list is out, so the converger sets lookAgain_ and lists again.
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
                // A loaded unit refuses the start with -EEXIST and stays untouched. Such starts
                // are counted for the tests.
                ++machine.startsOverLoadedUnit;
                converger.callAnswered(
                    SdBusError(-EEXIST, "StartTransientUnit: unit exists"));
                return;
            }
            events.push_back("watchdog " + call.command);
            unit = runningUnit(call.command);
            converger.callAnswered({});
            unitSignal(converger);
            return;
    }
}

bool RecordingEffects::systemdRound(WatchdogConverger& converger)
{
    WatchdogUnit& unit = machine.watchdog;
    bool did = false;
    const bool stopping = unit.activeState == "deactivating";
    // Only stopping or auto-restart units advance; a running unit is left as it is.
    if (unit.loaded && (stopping || unit.subState == "auto-restart"))
    {
        did = true;
        // Rounds count down first. With stopRounds 2, a unit whose stop was answered in one round
        // goes on the third round after it.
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
    // The unit moves before the oldest call is answered, so a list in the same round sees the new
    // state. At most one call is answered per round.
    if (!machine.calls.empty())
    {
        did = true;
        const UnitCall call = machine.calls.front();
        machine.calls.pop_front();
        answer(call, converger);
    }
    return did;
}

int RecordingEffects::settle(WatchdogConverger& converger, int rounds)
{
    int fired = 0;
    for (int round = 0; round < rounds; ++round)
    {
        // While systemd has work, the timer is not fired.
        if (systemdRound(converger))
        {
            continue;
        }
        // This stops once idle and either settled or with no timer armed. A settled converger's
        // armed 30 s watch is therefore not fired.
        if (converger.settled() || !converger.timer().armed())
        {
            break;
        }
        // Whenever it is due: the model has no clock.
        converger.timer().fireIfDue(UINT64_MAX - 1);
        // Any armed delay, the 1 s retry or the 30 s watch, counts as one firing.
        ++fired;
    }
    // If the round limit is used up, this returns without the converger being settled; callers can
    // check settled().
    return fired;
}

void RecordingEffects::writeEntry(
    int priority, const char* message,
    std::span<const korv::dbus::JournalField> fields)
{
    JournalEntry entry{priority, message, {}};
    for (const korv::dbus::JournalField& field : fields)
    {
        entry.fields.emplace_back(field.name, field.value);
    }
    // Warnings and errors are among what the agent did, with their
    // priority, so that an error written at another priority shows.
    if (priority <= 4)
    {
        events.push_back(entry.shown());
    }
    journal.push_back(std::move(entry));
}

Result<void> RecordingEffects::controlUnit(const char* unit,
                                           korv::policy::UnitJob job)
{
    // This is recorded before the failure check, so failed calls still show among the events.
    events.push_back(
        (job == korv::policy::UnitJob::start ? "start " : "stop ") +
        std::string(unit));
    if (world.unitCallFails)
    {
        return SdBusError(-EIO, "sd_bus_call noreply");
    }
    return {};
}

Result<void> RecordingEffects::subscribeToUnitSignals()
{
    if (world.unitSubscriptionFails)
    {
        return refusal("sd_bus_call noreply");
    }
    return {};
}

Result<Slot> RecordingEffects::listWatchdogUnit(WatchdogConverger&)
{
    // Each watchdog call only queues; systemdRound answers it in a later round. The empty Slot
    // stands as sent.
    machine.calls.push_back({UnitCall::list, {}});
    return Slot();
}

Result<Slot> RecordingEffects::stopWatchdogUnit(WatchdogConverger&)
{
    machine.calls.push_back({UnitCall::stop, {}});
    return Slot();
}

Result<Slot> RecordingEffects::startWatchdogUnit(WatchdogConverger&,
                                                 const std::string& command)
{
    machine.calls.push_back({UnitCall::start, command});
    return Slot();
}

QueryResult<int32_t> RecordingEffects::queryPowerState()
{
    return queried(world.powerState, world.powerStateValue);
}

QueryResult<korv::policy::PowerCap> RecordingEffects::queryPowerCap()
{
    return queried(world.powerCap,
                   korv::policy::PowerCap{world.cap, world.capEnabled});
}

Result<bool> RecordingEffects::queryIpmiSupport()
{
    // A failed read yields the value true rather than an error.
    if (world.ipmiSupport == Answer::notBuilt)
    {
        return notBuilt();
    }
    // A failed read falls back to true.
    return world.ipmiSupport == Answer::failed || world.ipmiSupportValue;
}

Result<bool> RecordingEffects::queryWatchdogEnabled()
{
    if (world.watchdogEnabled == Answer::notBuilt)
    {
        return notBuilt();
    }
    // Same as the IPMI query: notBuilt is an error, and failed reads as enabled.
    return world.watchdogEnabled == Answer::failed ||
           world.watchdogEnabledValue;
}

QueryResult<korv::policy::WatchdogTimeouts>
RecordingEffects::queryWatchdogTimeouts()
{
    return queried(world.watchdogTimeouts,
                   korv::policy::WatchdogTimeouts{world.refresh, world.reboot});
}

QueryResult<std::string> RecordingEffects::queryServiceState(const char*)
{
    // The path is ignored: every service reads the same state.
    return queried(world.serviceStates, world.serviceState);
}

std::string RecordingEffects::settingsServiceOwner()
{
    return world.settingsOwner;
}

korv::dbus::SenderIdentity
RecordingEffects::identifySender(const korv::dbus::Message& msg)
{
    const char* sender = sd_bus_message_get_sender(msg.get());
    // A null sender becomes an empty name. An empty senderUid carries the text "lookup failed".
    return {sender != nullptr ? sender : "", world.senderUid,
            world.senderUid ? "" : "lookup failed"};
}

int RecordingEffects::runShellCommand(const std::string& command)
{
    events.push_back("run " + command);
    // Any command other than iptables succeeds with 0.
    return command.starts_with("iptables ") ? iptables(command) : 0;
}

} // namespace standin
