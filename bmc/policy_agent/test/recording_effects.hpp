// SPDX-License-Identifier: Apache-2.0
#pragma once

// The recording implementation of policy_agent's effects, for its unit
// tests and its fuzz target alike: the systemd unit calls, the settings and
// power queries, the sender lookups, the shell and the journal. It answers
// as its world says and keeps, in order, what the agent did that matters:
// units started or stopped, commands run, watchdog units stopped and
// started, and the entries of priority 4 or more urgent; and every journal
// entry whole.
//
// The watchdog unit's calls are answered by a model of systemd that the
// test runs round by round (systemdRound, settle): a call is answered in a
// later round than it was made, as the loop would, a stopped unit goes only
// after world.stopRounds further rounds, and its signals reach the
// converger only when world.unitSignals says so.

#include "effects.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin
{

/** How a query or call ends. */
enum class Answer
{
    value,    // it answers (the values below)
    failed,   // the call failed: the query's fallback, its entry its own
    notBuilt, // the call could not even be built: an error handed back
};

struct World
{
    /** The unique name owning the settings service; empty: nobody. */
    std::string settingsOwner;
    /** The Unix user of a signal's sender; nothing: the lookup failed. */
    std::optional<uint32_t> senderUid;
    bool unitCallFails = false;
    bool unitSubscriptionFails = false;
    Answer powerState = Answer::value;
    int32_t powerStateValue = 1;
    Answer powerCap = Answer::value;
    uint32_t cap = 0;
    bool capEnabled = false;
    Answer ipmiSupport = Answer::value;
    bool ipmiSupportValue = true;
    Answer watchdogEnabled = Answer::value;
    bool watchdogEnabledValue = true;
    /** The watchdog's timeouts as the settings service reads them. */
    Answer watchdogTimeouts = Answer::failed;
    uint64_t refresh = 0;
    uint64_t reboot = 0;
    /** iptables' checks fail otherwise than with "no such rule". */
    bool firewallCheckFails = false;
    /** iptables' appends and deletions fail, changing nothing. */
    bool firewallChangeFails = false;
    /** A deleted DROP rule is back at once, as if another hand added it. */
    bool dropRulesComeBack = false;
    /** The remote-access services' settings as read at start-up. */
    Answer serviceStates = Answer::value;
    std::string serviceState =
        "xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
        "enabled";
    /** The next so many calls on the watchdog unit of the kind refusedCall
     *  (a UnitCall::Kind, or -1 for any kind) are refused; so are all
     *  while unitCallFails. */
    int refusals = 0;
    int refusedCall = -1;
    /** Rounds of systemd a stopped watchdog unit takes to go. */
    int stopRounds = 0;
    /** systemd's signals about the watchdog unit reach the converger. */
    bool unitSignals = true;
};

/** The watchdog unit as the model of systemd keeps it. */
struct WatchdogUnit
{
    bool loaded = false;
    /** The command its description names. */
    std::string command;
    std::string activeState;
    std::string subState;
    /** Rounds left until a stopping unit is gone, or a process that ended
     *  runs again (sub state "auto-restart"). */
    int rounds = 0;
};

/** A unit serving command with its process running. */
WatchdogUnit runningUnit(const std::string& command);

/** A call on the watchdog unit, not answered yet. */
struct UnitCall
{
    enum Kind
    {
        list,
        stop,
        start,
    } kind;
    std::string command;
};

/** What outlives one signal, as the shell and systemd would keep it: the
 *  DROP rules by port (iptables -A, -D and -C act on these counts), the
 *  watchdog unit and the calls on it not answered yet. */
struct Machine
{
    std::map<std::string, int> dropRules;
    WatchdogUnit watchdog;
    std::deque<UnitCall> calls;
    /** Starts refused because the unit was still loaded: two commands at
     *  once, had systemd allowed it. */
    int startsOverLoadedUnit = 0;
    /** Calls on the watchdog unit refused so far. */
    int refusedCalls = 0;
};

/** One journal entry as the agent wrote it. */
struct JournalEntry
{
    int priority;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    /** "PRIORITY MESSAGE". */
    std::string shown() const;
};

class RecordingEffects final : public korv::policy::AgentEffects
{
public:
    World world;
    Machine machine;
    /** "start UNIT", "stop UNIT", "run COMMAND", "watchdog COMMAND" (a
     *  watchdog unit started with the command), "stop
     *  korv-bmc-watchdog.service" (as for any unit), and each entry of
     *  priority 4 or lower as "PRIORITY MESSAGE", in order. */
    std::vector<std::string> events;
    /** Every journal entry, in order. */
    std::vector<JournalEntry> journal;

    /** One round of systemd: a stopping unit comes one round nearer its
     *  end, a unit whose process ended runs it again, and the oldest call
     *  is answered. Whether there was anything to do. */
    bool systemdRound(korv::policy::WatchdogConverger& converger);

    /** Rounds of systemd, and the converger's timer when systemd has
     *  nothing to do, until the converger is settled or rounds have
     *  passed; yields the times the timer fired. */
    int settle(korv::policy::WatchdogConverger& converger, int rounds = 64);

    void writeEntry(int priority, const char* message,
                    std::span<const korv::dbus::JournalField> fields) override;
    korv::dbus::Result<void> controlUnit(const char* unit,
                                         korv::policy::UnitJob job) override;
    korv::dbus::Result<void> subscribeToUnitSignals() override;
    korv::dbus::Result<korv::dbus::Slot>
    listWatchdogUnit(korv::policy::WatchdogConverger& converger) override;
    korv::dbus::Result<korv::dbus::Slot>
    stopWatchdogUnit(korv::policy::WatchdogConverger& converger) override;
    korv::dbus::Result<korv::dbus::Slot>
    startWatchdogUnit(korv::policy::WatchdogConverger& converger,
                      const std::string& command) override;
    korv::policy::QueryResult<int32_t> queryPowerState() override;
    korv::policy::QueryResult<korv::policy::PowerCap> queryPowerCap() override;
    korv::dbus::Result<bool> queryIpmiSupport() override;
    korv::dbus::Result<bool> queryWatchdogEnabled() override;
    korv::policy::QueryResult<korv::policy::WatchdogTimeouts>
    queryWatchdogTimeouts() override;
    korv::policy::QueryResult<std::string>
    queryServiceState(const char* path) override;
    std::string settingsServiceOwner() override;
    korv::dbus::SenderIdentity
    identifySender(const korv::dbus::Message& msg) override;
    int runShellCommand(const std::string& command) override;

private:
    int iptables(const std::string& command);
    bool refused(UnitCall::Kind kind);
    void answer(const UnitCall& call,
                korv::policy::WatchdogConverger& converger);
    void unitSignal(korv::policy::WatchdogConverger& converger);
};

} // namespace standin
