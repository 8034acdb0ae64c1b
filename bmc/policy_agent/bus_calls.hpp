// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <cstdint>
#include <string>

namespace korv::policy
{

/** Asks systemd's manager to start or stop unit with job mode "replace"
 *  and waits for its reply; method is "StartUnit" or "StopUnit". Fails
 *  with SdBusError ("sd_bus_message_new_method_call", "sd_bus_call
 *  noreply"). */
dbus::Result<void> controlUnit(const std::string& unit,
                               const std::string& method);

/** The unit the BMC watchdog command runs in: a unit of its own, so that
 *  the command outlives a crash, restart or bus loss of the agent. */
inline constexpr const char* watchdogUnit = "korv-bmc-watchdog.service";

/** Runs command through the shell in watchdogUnit, a transient unit of
 *  systemd's, in place of the command running there: the running one is
 *  stopped and gone before the new one starts, since the watchdog device
 *  opens only once. Fails with the SdBusError of the first failing call
 *  ("sd_bus_call noreply", "StartTransientUnit properties"), or
 *  "GetUnit wait" when the stopped unit does not go. */
dbus::Result<void> replaceWatchdogUnit(const std::string& command);

// The queries below turn a failed call into their fallback value. A call
// that cannot even be built is not a failed query: its error
// ("sd_bus_message_new_method_call", "sd_bus_message_append_basic string")
// is handed back.

/** The host power state from the power-control service, or -1 (after a
 *  priority-3 "Error in ActiveState Get" entry) when the call failed. */
dbus::Result<int32_t> queryPowerState();

/** The settings service's "Functional" IPMI support setting; true when it
 *  cannot be read (after a priority-3 "Error in GetAll" entry), false when
 *  it holds another type than boolean. */
dbus::Result<bool> queryIpmiSupport();

/** The settings service's "Enabled" BMC watchdog setting; same fallbacks
 *  as queryIpmiSupport. */
dbus::Result<bool> queryWatchdogEnabled();

/** Reads "PowerCap" (watts, unsigned as published) into cap and then
 *  "PowerCapEnable" into enabled.
 *  Yields 0, or -1 after a priority-3 "Error in GetAll" entry as soon as
 *  one of the two reads fails; outputs from the failed read on are left
 *  as they were. */
dbus::Result<int32_t> queryPowerCap(uint32_t& cap, bool& enabled);

/** The unique bus name that currently owns the settings service name, or
 *  the empty text when nobody owns it or the bus cannot say. */
std::string settingsServiceOwner();

} // namespace korv::policy
