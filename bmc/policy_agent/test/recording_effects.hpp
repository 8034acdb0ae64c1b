// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording stand-in for everything policy_agent's handlers do outside
// themselves, for their table tests and their fuzz target: the systemd unit
// calls and the settings and power queries (bus_calls), the sender lookups (the
// bus daemon), the shell and the journal. Linked in place of the agent's own
// bus_calls.cpp and shell.cpp and the D-Bus layer's sender.cpp; the journal's
// send function is interposed. It answers as world says and keeps, in order,
// what the handlers did that matters: units started or stopped, commands run,
// watchdog units stopped and started, senders ignored and entries of
// priority 3 or more urgent.
//
// The watchdog unit's calls are answered by a model of systemd that the
// test runs round by round (systemdRound, settle): a call is answered in a
// later round than it was made, as the loop would, a stopped unit goes only
// after world.stopRounds further rounds, and its signals reach the
// converger only when world.unitSignals says so.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korv::policy
{
class WatchdogConverger;
} // namespace korv::policy

namespace standin
{

/** How a query or call ends. */
enum class Answer
{
    value,    // it answers (the values below)
    failed,   // the query failed: its fallback (-1) after its own entry
    notBuilt, // the call could not even be built: an error handed back
};

struct World
{
    /** The unique name owning the settings service; empty: nobody. */
    std::string settingsOwner;
    /** The Unix user of a signal's sender; nothing: the lookup failed. */
    std::optional<uint32_t> senderUid;
    bool unitCallFails = false;
    Answer powerState = Answer::value;
    int32_t powerStateValue = 1;
    Answer powerCap = Answer::value;
    uint32_t cap = 0;
    bool capEnabled = false;
    Answer watchdogEnabled = Answer::value;
    bool watchdogEnabledValue = true;
    /** The watchdog's timeouts as the settings service reads them. */
    Answer watchdogTimeouts = Answer::failed;
    uint64_t refresh = 0;
    uint64_t reboot = 0;
    /** iptables' checks fail otherwise than with "no such rule". */
    bool firewallCheckFails = false;
    /** The remote-access services' settings as read at start-up. */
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

extern World world;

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
};

/** A unit serving command with its process running. */
WatchdogUnit runningUnit(const std::string& command);

/** One round of systemd: a stopping unit comes one round nearer its end,
 *  a unit whose process ended runs it again, and the oldest call is
 *  answered. Whether there was anything to do. */
bool systemdRound(korv::policy::WatchdogConverger& converger);

/** Rounds of systemd, and the converger's timer when systemd has nothing
 *  to do, until the converger is settled or rounds have passed; yields
 *  the times the timer fired. */
int settle(korv::policy::WatchdogConverger& converger, int rounds = 64);

extern Machine machine;

/** "start UNIT", "stop UNIT", "run COMMAND", "watchdog COMMAND" (a
 *  watchdog unit started with the command), "stop korv-bmc-watchdog.service"
 *  (as for any unit), "ignored sender" and "error MESSAGE" (priority 3 or
 *  lower), in order. */
extern std::vector<std::string> events;

/** Every journal entry as "PRIORITY MESSAGE", in order. */
extern std::vector<std::string> journal;

} // namespace standin
