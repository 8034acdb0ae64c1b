// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <systemd/sd-bus.h>

namespace korv::policy
{

/** One subscription: a NUL-terminated match rule in a fixed 1024-byte
 *  field, and the handler for the messages it selects. */
struct SignalMatch
{
    char rule[1024];
    sd_bus_message_handler_t handler;
};

extern const std::array<SignalMatch, 5> signalMatches;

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

/** Registers every subscription in table order on bus. The slots are kept
 *  for the life of the process. Stops at the first refused subscription,
 *  with a priority-3 entry naming its rule and the error, and yields
 *  false: an agent that cannot hear its signals is of no use. */
[[nodiscard]] bool registerMatches(dbus::Bus& bus);

} // namespace korv::policy
