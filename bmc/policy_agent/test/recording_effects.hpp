// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording stand-in for everything policy_agent's handlers do outside
// themselves, for their table tests and their fuzz target: the systemd unit
// calls and the settings and power queries (bus_calls), the sender lookups (the
// bus daemon), the shell and the journal. Linked in place of the agent's own
// bus_calls.cpp and shell.cpp and the D-Bus layer's sender.cpp; the journal's
// send function is interposed. It answers as world says and keeps, in order,
// what the handlers did that matters: units started or stopped, commands run,
// the command the watchdog unit is to serve, senders ignored and entries
// of priority 3 or more urgent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
};

extern World world;

/** What outlives one signal, as the shell and systemd would keep it: the
 *  DROP rules by port (iptables -A, -D and -C act on these counts), and
 *  the command the watchdog unit serves (empty: none). */
struct Machine
{
    std::map<std::string, int> dropRules;
    std::string watchdogCommand;
};

extern Machine machine;

/** "start UNIT", "stop UNIT", "run COMMAND", "watchdog COMMAND" (the
 *  command the watchdog unit is to serve, when it was not serving it),
 *  "ignored sender" and "error MESSAGE" (priority 3 or lower), in
 *  order. */
extern std::vector<std::string> events;

} // namespace standin
