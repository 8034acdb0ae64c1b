// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "actions.hpp"
#include "effects.hpp"
#include "sdbus.hpp"
#include "watchdog_unit.hpp"

#include <array>
#include <cstddef>
#include <systemd/sd-bus.h>

namespace korv::policy
{

/** One subscription: its match rule, and the handler for the messages it
 *  selects. */
struct SignalMatch
{
    const char* rule;
    sd_bus_message_handler_t handler;
};

extern const std::array<SignalMatch, 7> signalMatches;

/** The agent: what it keeps between signals, and the effects through which
 *  it does everything outside itself. main creates the one of the daemon,
 *  and each test a fresh one; it is the user data of every handler. */
struct Agent
{
    explicit Agent(AgentEffects& effects) noexcept :
        effects(effects), watchdog(effects)
    {}
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    AgentEffects& effects;
    /** Keeps the watchdog unit at the settings. */
    WatchdogConverger watchdog;
    /** The watchdog timeouts: read at start-up, then changed by the
     *  settings signals. */
    WatchdogTimeouts timeouts;
    /** One power-cap alarm per excursion. */
    PowerCapLatch powerCap;
    /** The subscriptions, in signalMatches' order: they must outlive every
     *  dispatch. */
    std::array<dbus::Slot, signalMatches.size()> subscriptions;
};

/** Registers every subscription in table order on bus, each handler with
 *  agent as its user data, and keeps the slots in the agent. Stops at the
 *  first refused subscription, with a priority-3 entry naming its rule and
 *  the error, and yields false: an agent that cannot hear its signals is of
 *  no use. */
[[nodiscard]] bool registerMatches(dbus::Bus& bus, Agent& agent);

} // namespace korv::policy
