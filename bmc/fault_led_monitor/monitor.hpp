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

/** Whether path equals an entry of table byte for byte: no prefix, case or
 *  trailing-slash folding, so objects below a sensor are not that sensor. */
template <std::size_t N>
constexpr bool inTable(const std::array<std::string_view, N>& table,
                       std::string_view path)
{
    for (std::string_view entry : table)
    {
        if (entry == path)
        {
            return true;
        }
    }
    return false;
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

/** The fault LED script: argument 0 lights the fault indication, 1 clears
 *  it. */
inline constexpr const char* ledOnCommand = "/usr/bin/ctrl-error-led.sh 0";
inline constexpr const char* ledOffCommand = "/usr/bin/ctrl-error-led.sh 1";

/** What the monitor does outside itself. */
class Effects
{
public:
    Effects() = default;
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;
    virtual ~Effects() = default;

    /** An informational (priority 6) journal entry with no extra fields. */
    virtual void logInfo(const char* message) = 0;
    /** An error (priority 3) journal entry carrying the error's text. */
    virtual void logError(const char* message, const char* error) = 0;
    /** Runs commandLine through the shell and waits for it to end; its exit
     *  status does not matter. */
    virtual void runCommand(const char* commandLine) = 0;
    /** Who sent msg, as the bus daemon knows it. */
    [[nodiscard]] virtual dbus::SenderIdentity
    identifySender(sd_bus_message* msg) = 0;
    /** The error (priority 3) entry for a signal not acted on because its
     *  sender is not root. */
    virtual void logIgnoredSender(const dbus::SenderIdentity& who) = 0;
};

/** The daemon's effects: the systemd journal and the system shell. */
class SystemEffects : public Effects
{
public:
    void logInfo(const char* message) override;
    void logError(const char* message, const char* error) override;
    void runCommand(const char* commandLine) override;
    [[nodiscard]] dbus::SenderIdentity
    identifySender(sd_bus_message* msg) override;
    void logIgnoredSender(const dbus::SenderIdentity& who) override;
};

/** The fault counter after one report, or nothing when the report leaves
 *  it as it is: a clearing report at 0 (the count never goes below 0), or
 *  a fault at the largest 32-bit value, where one more would wrap the
 *  count negative. */
std::optional<int32_t> nextErrorCount(int32_t current, bool cleared);

/** One count of the faults reported while the daemon runs, over every
 *  watched sensor and fan together, and the LED switched when the count
 *  leaves zero or returns to it. */
class FaultLedMonitor
{
public:
    explicit FaultLedMonitor(Effects& effects) : effects(effects)
    {}

    int32_t errorCount() const
    {
        return error_cnt;
    }

    /** Counts a fault (cleared false) or a fault gone (cleared true), then
     *  runs the LED script when the count has just become 1 or 0. */
    void updateErrorCount(bool cleared);

    /** A critical-threshold PropertiesChanged signal: a sensor of the table
     *  whose smallest-named changed property is CriticalAlarmHigh or
     *  CriticalAlarmLow raises (true) or clears (false) one fault, when its
     *  sender runs as root (see reportFromSender). */
    void criticalThresholdChanged(sd_bus_message* msg);

    /** An inventory-item PropertiesChanged signal: a fan of the table whose
     *  smallest-named changed property is Present clears (true) or raises
     *  (false) one fault, when its sender runs as root. */
    void inventoryItemChanged(sd_bus_message* msg);

private:
    /** updateErrorCount for a report carried by msg, when it would change
     *  the count: any process on the bus can emit a signal with a sensor's
     *  or fan's path, so the count follows only senders that run as root;
     *  another sender's report is logged as ignored. */
    void reportFromSender(sd_bus_message* msg, bool cleared);

    Effects& effects;
    int32_t error_cnt = 0;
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

/** Adds the critical-threshold match, then the inventory-item match, with
 *  monitor as user data. Fails at the first refused match: a monitor whose
 *  signals never arrive would keep the LED wrong while it seems to run.
 *  The slots keep the matches installed for as long as they live. */
dbus::Result<std::array<dbus::Slot, 2>, RefusedMatch>
addMatches(dbus::Bus& bus, FaultLedMonitor& monitor);

} // namespace korv::faultled
