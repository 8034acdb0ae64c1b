// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "actions.hpp"
#include "journal.hpp"
#include "sdbus.hpp"
#include "sender.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace korv::policy
{

class WatchdogConverger;

/** The unit the BMC watchdog command runs in: a unit of its own, so that
 *  the command outlives a crash, restart or bus loss of the agent. */
inline constexpr const char* watchdogUnit = "korv-bmc-watchdog.service";

/** What is asked of systemd for a unit. */
enum class UnitJob : uint8_t
{
    start,
    stop,
};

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

/** The power cap settings. */
struct PowerCap
{
    /** "PowerCap": watts, unsigned as published. */
    uint32_t watts = 0;
    /** "PowerCapEnable". */
    bool enabled = false;
};

/** Everything the agent does outside itself, for its handlers, its
 *  start-up action, its firewall code and its watchdog converger alike:
 *  the journal, systemd, the settings and power-control services, the bus
 *  daemon and the shell. The daemon's implementation (SystemEffects) makes
 *  the calls; the tests and the fuzz target record them and answer from a
 *  model of the system. */
class AgentEffects
{
public:
    AgentEffects() = default;
    AgentEffects(const AgentEffects&) = delete;
    AgentEffects& operator=(const AgentEffects&) = delete;

    /** One journal entry: its priority, its message and its extra fields
     *  in order. Logging never fails the caller. */
    virtual void writeEntry(int priority, const char* message,
                            std::span<const dbus::JournalField> fields) = 0;

    /** writeEntry with the fields written out at the call. */
    void log(int priority, const char* message,
             std::initializer_list<dbus::JournalField> fields = {})
    {
        writeEntry(priority, message, {fields.begin(), fields.size()});
    }

    // systemd's manager.

    /** Starts or stops unit with job mode "replace" and waits for the
     *  reply. Fails with SdBusError ("sd_bus_message_new_method_call",
     *  "sd_bus_call noreply"). */
    virtual dbus::Result<void> controlUnit(const char* unit, UnitJob job) = 0;

    /** Asks for systemd's unit signals (UnitRemoved, the units'
     *  PropertiesChanged), which it sends only while someone has asked;
     *  waits for the reply. */
    virtual dbus::Result<void> subscribeToUnitSignals() = 0;

    // The watchdog unit's calls, made without waiting: the answer comes
    // from the loop to converger (unitListed, callAnswered), within 10 s,
    // or as a timeout error. The slot owns the pending call. Each fails
    // when its call cannot be built or sent.

    /** Lists watchdogUnit (ListUnitsByPatterns, which leaves a unit that
     *  is not loaded unloaded). */
    virtual dbus::Result<dbus::Slot>
    listWatchdogUnit(WatchdogConverger& converger) = 0;

    /** Stops watchdogUnit with job mode "replace". */
    virtual dbus::Result<dbus::Slot>
    stopWatchdogUnit(WatchdogConverger& converger) = 0;

    /** Starts command in watchdogUnit, a transient unit of systemd's: the
     *  command's exec line (watchdogExecLine) through the shell as the
     *  unit's main process, restarted by systemd 1 s after it ends,
     *  stopped with a 5 s timeout and unloaded once stopped, even after a
     *  failure; its description names command (watchdogDescription). */
    virtual dbus::Result<dbus::Slot>
    startWatchdogUnit(WatchdogConverger& converger,
                      const std::string& command) = 0;

    // The settings service and the power control. A query whose call
    // fails writes a priority-3 entry itself ("Error in GetAll", or
    // "Error in ActiveState Get" for the power state) and says so
    // (QueryError::failedCall).

    /** The host power state. */
    virtual QueryResult<int32_t> queryPowerState() = 0;

    /** Reads "PowerCap" and then "PowerCapEnable" (each 0 or false when
     *  it holds another type); the second is not read after a failed
     *  first. */
    virtual QueryResult<PowerCap> queryPowerCap() = 0;

    // The switch settings have an answer when they cannot be read: a
    // failed call counts as true, after its entry, so their only error is
    // a call that could not be built.

    /** The "Functional" IPMI support setting; false when it holds another
     *  type than boolean. */
    virtual dbus::Result<bool> queryIpmiSupport() = 0;

    /** The "Enabled" BMC watchdog setting; same rules. */
    virtual dbus::Result<bool> queryWatchdogEnabled() = 0;

    /** The BMC watchdog's "RefreshTimeout" and "RebootTimeout" settings
     *  (each 0 when it holds another type); the second is not read after a
     *  failed first. */
    virtual QueryResult<WatchdogTimeouts> queryWatchdogTimeouts() = 0;

    /** The "Functional" state text of a remote-access service's settings
     *  object at path (empty when it holds another type). */
    virtual QueryResult<std::string> queryServiceState(const char* path) = 0;

    // The bus daemon.

    /** The unique bus name that owns the settings service name now, or
     *  the empty text when nobody owns it or the bus cannot say. */
    [[nodiscard]] virtual std::string settingsServiceOwner() = 0;

    /** Who sent msg, as the bus daemon knows it (dbus::identifySender). */
    [[nodiscard]] virtual dbus::SenderIdentity
    identifySender(const dbus::Message& msg) = 0;

    // The shell.

    /** Runs command through the system shell and waits for it. Yields the
     *  shell's exit status, or -1 when the shell could not be run or did
     *  not exit normally. */
    virtual int runShellCommand(const std::string& command) = 0;

protected:
    // Never deleted through this interface: no virtual destructor, and no
    // deleting destructor in the daemon.
    ~AgentEffects() = default;
};

} // namespace korv::policy
