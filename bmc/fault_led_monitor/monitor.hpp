// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"
#include "sender.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <systemd/sd-bus.h>

namespace korv::faultled
{

/** Board sensors whose critical threshold alarms count as faults. */
inline constexpr std::array<std::string_view, 10> criticalSensorPaths = {
    "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0",
    "/xyz/openbmc_project/sensors/voltage/pvddq_ab_cpu0",
    "/xyz/openbmc_project/sensors/voltage/pvddq_de_cpu0",
    "/xyz/openbmc_project/sensors/voltage/p1v05_pch_aux",
    "/xyz/openbmc_project/sensors/voltage/pvnn_pch_aux",
    "/xyz/openbmc_project/sensors/voltage/pvccin_cpu0",
    "/xyz/openbmc_project/sensors/voltage/pvpp_cpu0_ab",
    "/xyz/openbmc_project/sensors/voltage/pvpp_cpu0_de",
    "/xyz/openbmc_project/sensors/voltage/pvsa_cpu0",
    "/xyz/openbmc_project/sensors/temperature/temp_dimm",
};

/** Fans whose absence counts as a fault. */
inline constexpr std::array<std::string_view, 3> fanInventoryPaths = {
    "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan0_GPU",
    "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan1_CPU",
    "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan2_PSU",
};

/** The position of path in table, compared byte for byte: no prefix, case
 *  or trailing-slash folding, so objects below a sensor are not that
 *  sensor. Nothing when path is not an entry. */
template <std::size_t N>
constexpr std::optional<std::size_t>
tableIndex(const std::array<std::string_view, N>& table, std::string_view path)
{
    for (std::size_t i = 0; i < N; ++i)
    {
        if (table[i] == path)
        {
            return i;
        }
    }
    return std::nullopt;
}

/** Whether path equals an entry of table byte for byte (see tableIndex). */
template <std::size_t N>
constexpr bool inTable(const std::array<std::string_view, N>& table,
                       std::string_view path)
{
    return tableIndex(table, path).has_value();
}

/** The fault sources, each in fault or not: the low and the high critical
 *  alarm of every sensor of criticalSensorPaths (sensor i's low alarm is
 *  source 2i, its high alarm 2i + 1), then every fan of fanInventoryPaths
 *  (absent is in fault). */
inline constexpr std::size_t faultSourceCount =
    2 * criticalSensorPaths.size() + fanInventoryPaths.size();

constexpr std::size_t alarmSource(std::size_t sensor, bool high)
{
    return 2 * sensor + (high ? 1 : 0);
}

constexpr std::size_t fanSource(std::size_t fan)
{
    return 2 * criticalSensorPaths.size() + fan;
}

// The rules select by interface only: a path term names one object or a
// whole subtree, while the watched objects are single paths in several
// folders, so the handlers check the path against their tables.
inline constexpr const char* criticalThresholdRule =
    "type='signal',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',"
    "arg0namespace='xyz.openbmc_project.Sensor.Threshold.Critical'";
inline constexpr const char* inventoryItemRule =
    "type='signal',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',"
    "arg0namespace='xyz.openbmc_project.Inventory.Item'";

inline constexpr const char* addedMatchesMessage =
    "Added signal match for critical sensors and inventory";
inline constexpr const char* countChangedMessage = "status error_cnt";
inline constexpr const char* standingReadMessage =
    "Read the standing sensor alarms and fan presence";

/** The fault LED script: argument 0 lights the fault indication, 1 clears
 *  it. */
inline constexpr const char* ledOnCommand = "/usr/bin/ctrl-error-led.sh 0";
inline constexpr const char* ledOffCommand = "/usr/bin/ctrl-error-led.sh 1";

/** The state of one watched object as its owner holds it now: each
 *  property the monitor reads, when the owner has it as a boolean. */
struct StandingProperties
{
    std::optional<bool> alarmLow;
    std::optional<bool> alarmHigh;
    std::optional<bool> present;
};

/** A named field of a journal entry; one without a name is not sent. */
struct EntryField
{
    const char* name = nullptr;
    const char* value = nullptr;
};

/** What the monitor does outside itself: the journal, the LED script and
 *  the bus daemon's knowledge of senders. Everything the monitor decides,
 *  an entry's priority included, passes through here, so that a recording
 *  implementation sees it whole. */
class Effects
{
public:
    Effects() = default;
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;
    virtual ~Effects() = default;

    /** One journal entry: priority (syslog's levels), message, and the
     *  fields that have a name, in order. */
    virtual void writeEntry(int priority, const char* message, EntryField first,
                            EntryField second) = 0;
    /** Runs commandLine through the shell and waits for it to end; its exit
     *  status does not matter. */
    virtual void runCommand(const char* commandLine) = 0;
    /** Who sent msg, as the bus daemon knows it. */
    [[nodiscard]] virtual dbus::SenderIdentity
    identifySender(sd_bus_message* msg) = 0;
    /** The error (priority 3) entry for a signal not acted on because its
     *  sender is not root. */
    virtual void logIgnoredSender(const dbus::SenderIdentity& who) = 0;

    /** writeEntry, with the fields not given left out. */
    void log(int priority, const char* message, EntryField first = {},
             EntryField second = {})
    {
        writeEntry(priority, message, first, second);
    }
};

/** The daemon's effects: the systemd journal and the system shell. */
class SystemEffects : public Effects
{
public:
    void writeEntry(int priority, const char* message, EntryField first,
                    EntryField second) override;
    void runCommand(const char* commandLine) override;
    [[nodiscard]] dbus::SenderIdentity
    identifySender(sd_bus_message* msg) override;
    void logIgnoredSender(const dbus::SenderIdentity& who) override;
};

/** The fault counter after one report, or nothing when the report leaves
 *  it as it is: a clearing report at 0 (the count never goes below 0), or
 *  a fault at the largest 32-bit value, where one more would wrap the
 *  count negative. The per-source state keeps the count within 0 and
 *  faultSourceCount, so neither bound is reached by the handlers. */
std::optional<int32_t> nextErrorCount(int32_t current, bool cleared);

/** Which fault sources are in fault, and their number, over every watched
 *  sensor alarm and fan together, with the LED switched when the number
 *  leaves zero or returns to it. Each source counts once: a report that
 *  says what its source already is (an alarm announced again, as a sensor
 *  service does when it restarts during the alarm; a clear of an alarm
 *  not raised; a fan reported present that was present) changes nothing.
 *  Every source starts out of fault: no alarm raised, every fan present. */
class FaultLedMonitor
{
public:
    explicit FaultLedMonitor(Effects& effects) : effects(effects)
    {}

    /** The number of sources in fault. */
    int32_t errorCount() const
    {
        return error_cnt;
    }

    /** Whether each source is in fault, indexed as faultSourceCount says. */
    const std::array<bool, faultSourceCount>& faultSources() const
    {
        return inFault;
    }

    /** A critical-threshold PropertiesChanged signal: a sensor of the table
     *  whose smallest-named changed property is CriticalAlarmHigh or
     *  CriticalAlarmLow raises (true) or clears (false) that alarm, when
     *  the alarm was not already so and its sender runs as root (see
     *  reportFromSender). */
    void criticalThresholdChanged(sd_bus_message* msg);

    /** An inventory-item PropertiesChanged signal: a fan of the table whose
     *  smallest-named changed property is Present clears (true) or raises
     *  (false) that fan's fault, when the fan was not already so and its
     *  sender runs as root. */
    void inventoryItemChanged(sd_bus_message* msg);

    /** Opens a read of the standing state (a monitor that starts, or a
     *  service that appears, announces nothing that already stands): the
     *  LED is not switched on each change of the count, but once, when
     *  the read ends. */
    void beginStandingRead();

    /** The standing state of watched object (the sensors of
     *  criticalSensorPaths, then the fans of fanInventoryPaths) as its
     *  owner answered in reply: each alarm, or the fan's presence, that the
     *  answer holds is a report from the reply's sender, under the rules of
     *  reportFromSender, so a source counts once however often it is read
     *  or announced. */
    void standingReported(sd_bus_message* reply, std::size_t object,
                          const StandingProperties& props);

    /** Ends the read: one entry, and the LED script run as the count now
     *  stands (lit while any source is in fault, cleared when none is),
     *  whatever the LED showed before. */
    void endStandingRead();

    /** A standing read of the object at path failed otherwise than for
     *  its absence: a warning (priority 4) naming the object and error;
     *  the reader tries again later. */
    void standingFailed(const char* path, const char* error);

private:
    /** A report carried by msg that source is in fault (fault true) or not.
     *  One that says what the source already is changes nothing and needs
     *  no sender. Otherwise any process on the bus can emit a signal with a
     *  sensor's or fan's path, so only a sender that runs as root sets the
     *  source's state and moves the count (updateErrorCount); another
     *  sender's report is logged as ignored and changes nothing. */
    void reportFromSender(sd_bus_message* msg, std::size_t source, bool fault);

    /** Counts a fault (cleared false) or a fault gone (cleared true), then
     *  runs the LED script when the count has just become 1 or 0. */
    void updateErrorCount(bool cleared);

    Effects& effects;
    std::array<bool, faultSourceCount> inFault{};
    int32_t error_cnt = 0;
    bool readingStanding = false;
};

// sd-bus callbacks; userData is the FaultLedMonitor. Both always return 0,
// so other matches on the same message still run, and never let an error
// out: a signal that cannot be decoded is logged and dropped.
int onCriticalThresholdChanged(sd_bus_message* msg, void* userData,
                               sd_bus_error* retError);
int onInventoryItemChanged(sd_bus_message* msg, void* userData,
                           sd_bus_error* retError);

/** A match the bus daemon refused, and why. */
struct RefusedMatch
{
    const char* rule;
    dbus::SdBusError error;
};

class StandingReader;

/** One match: its rule, its handler, and whether the handler's user data is
 *  the monitor (or the standing reader). */
struct MonitorMatch
{
    const char* rule;
    sd_bus_message_handler_t handler;
    bool toMonitor;
};

/** The monitor's matches, in the order they are added: the changes (the
 *  critical thresholds, the inventory items), then what asks for a read
 *  of the standing state (a service the mapper has learnt, an item
 *  added). */
extern const std::array<MonitorMatch, 4> monitorMatches;

/** Adds monitorMatches in order. Fails at the first refused match: a
 *  monitor whose signals never arrive would keep the LED wrong while it
 *  seems to run. The slots keep the matches installed for as long as they
 *  live. */
dbus::Result<std::array<dbus::Slot, 4>, RefusedMatch>
addMatches(dbus::Bus& bus, FaultLedMonitor& monitor, StandingReader& reader);

} // namespace korv::faultled
