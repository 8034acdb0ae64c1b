// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "actions.hpp"
#include "sdbus.hpp"
#include "watchdog_unit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// The watchdog unit's calls to systemd's manager, made without waiting: the
// answer comes from the loop to the converger (unitListed, callAnswered),
// within 10 s, or as a timeout error. The slot owns the pending call. Each
// fails when its call cannot be built or sent.

/** Lists watchdogUnit (ListUnitsByPatterns, which leaves a unit that is not
 *  loaded unloaded). */
dbus::Result<dbus::Slot> listWatchdogUnit(WatchdogConverger& converger);

/** Stops watchdogUnit with job mode "replace". */
dbus::Result<dbus::Slot> stopWatchdogUnit(WatchdogConverger& converger);

/** Starts command in watchdogUnit, a transient unit of systemd's: the
 *  command's exec line (watchdogExecLine) through the shell as the unit's
 *  main process, restarted by systemd 1 s after it ends, stopped with a
 *  5 s timeout and unloaded once stopped, even after a failure; its
 *  description names command (watchdogDescription). */
dbus::Result<dbus::Slot> startWatchdogUnit(WatchdogConverger& converger,
                                           const std::string& command);

/** Asks systemd's manager to send its unit signals (UnitRemoved, the
 *  units' PropertiesChanged), which it sends only while someone has asked;
 *  waits for the reply. */
dbus::Result<void> subscribeToUnitSignals();

/** Why a query yields no value: its call could not even be built (the
 *  error is handed on unlogged, as the unit call's is), or the call was
 *  made and failed, which the query has already written to the journal. */
class QueryError
{
public:
    /** The call was made and failed; its entry is written. */
    static QueryError failedCall()
    {
        return QueryError();
    }
    /** The call could not be built. */
    QueryError(dbus::SdBusError unbuilt) : unbuilt_(std::move(unbuilt))
    {}

    /** Whether the query has logged the failure itself. */
    bool logged() const noexcept
    {
        return !unbuilt_.has_value();
    }
    /** The error of the call that could not be built; only when not
     *  logged(). */
    const dbus::SdBusError& unbuilt() const noexcept
    {
        return *unbuilt_;
    }
    const char* what() const noexcept
    {
        return unbuilt_ ? unbuilt_->what() : "the query's call failed";
    }

private:
    QueryError() = default;

    std::optional<dbus::SdBusError> unbuilt_;
};

/** A query's answer, or why there is none. */
template <typename T>
using QueryResult = dbus::Result<T, QueryError>;

/** The host power state from the power-control service. A failed call is
 *  logged at priority 3 as "Error in ActiveState Get". */
QueryResult<int32_t> queryPowerState();

// The switch settings have an answer when they cannot be read: a failed
// call counts as true (after a priority-3 "Error in GetAll" entry), so
// their only error is a call that could not be built.

/** The settings service's "Functional" IPMI support setting; false when
 *  it holds another type than boolean. */
dbus::Result<bool> queryIpmiSupport();

/** The settings service's "Enabled" BMC watchdog setting; same rules as
 *  queryIpmiSupport. */
dbus::Result<bool> queryWatchdogEnabled();

/** The "Functional" state text of a remote-access service's settings
 *  object at path (empty when it holds another type). A failed call is
 *  logged at priority 3 as "Error in GetAll". */
QueryResult<std::string> queryServiceState(const char* path);

/** The BMC watchdog's "RefreshTimeout" and "RebootTimeout" settings (each
 *  0 when it holds another type). The first failed call is logged at
 *  priority 3 as "Error in GetAll"; the second Get is not made after a
 *  failed first. */
QueryResult<WatchdogTimeouts> queryWatchdogTimeouts();

/** The power cap settings. */
struct PowerCap
{
    /** "PowerCap": watts, unsigned as published. */
    uint32_t watts = 0;
    /** "PowerCapEnable". */
    bool enabled = false;
};

/** Reads "PowerCap" and then "PowerCapEnable" (each 0 or false when it
 *  holds another type). The first failed call is logged at priority 3 as
 *  "Error in GetAll", and the second Get is not made after a failed
 *  first. */
QueryResult<PowerCap> queryPowerCap();

/** The unique bus name that currently owns the settings service name, or
 *  the empty text when nobody owns it or the bus cannot say. */
[[nodiscard]] std::string settingsServiceOwner();

} // namespace korv::policy
