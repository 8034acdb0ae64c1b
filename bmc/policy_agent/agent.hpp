// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <systemd/sd-bus.h>

namespace korv::policy
{

class WatchdogConverger;

/** One subscription: its match rule, and the handler for the messages it
 *  selects. */
struct SignalMatch
{
    const char* rule;
    sd_bus_message_handler_t handler;
};

extern const std::array<SignalMatch, 7> signalMatches;

/** The process-wide constant texts, created before start-up work. */
struct AgentConstants
{
    std::string startMethod = "StartUnit";
    std::string stopMethod = "StopUnit";
    std::string ipmiTarget = "ipmi-oob-support.target";
    // OpenBMC's target that powers the host off; real systemd refuses a
    // name that is not a unit name, such as an address.
    std::string hostShutdownTarget = "obmc-host-shutdown@0.target";
};

const AgentConstants& agentConstants();

/** Registers every subscription in table order on bus, each handler with
 *  the watchdog converger as its user data. The slots are kept for the life
 *  of the process. Stops at the first refused subscription, with a
 *  priority-3 entry naming its rule and the error, and yields false: an
 *  agent that cannot hear its signals is of no use. */
[[nodiscard]] bool registerMatches(dbus::Bus& bus, WatchdogConverger& watchdog);

} // namespace korv::policy
