// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korv::policy
{

/** Shell commands are formatted into buffers of this size (truncating). */
inline constexpr std::size_t commandBufferSize = 512;

/** A remote-access service: its settings object and its port. */
struct ServicePort
{
    const char* path;
    const char* port;
};

inline constexpr std::array<ServicePort, 2> servicePorts = {{
    {"/xyz/openbmc_project/control/service/ssh", "22"},
    {"/xyz/openbmc_project/control/service/https", "443"},
}};

/** What a remote-access service setting asks of the firewall: the
 *  service's port, and whether its DROP rule is to be there. */
struct PortGate
{
    const char* port;
    bool closed;
};

/** The port gate for a remote-access service setting: "Functional" on the
 *  ssh or https settings object set to the disabled state closes the
 *  service's port, the enabled state opens it. Nothing for any other
 *  property, object or value; the value is compared, never copied. */
std::optional<PortGate> portGate(std::string_view path,
                                 std::string_view property,
                                 std::string_view value);

/** "iptables OPTION INPUT -p tcp --dport PORT -j DROP" for the option -A
 *  (append), -D (delete) or -C (check) and a port text of the gate table;
 *  built only from constant texts. */
std::string dropRuleCommand(std::string_view option, const char* port);

/** The firewall command of a port gate taken as it stands: -A closes the
 *  port, -D opens it. Nothing where portGate gives nothing. */
std::optional<std::string> firewallCommand(std::string_view path,
                                           std::string_view property,
                                           std::string_view value);

/** The watchdog command's timeouts, kept for the life of the process. */
struct WatchdogTimeouts
{
    uint64_t refresh = 1;
    uint64_t reboot = 15;
};

/** Stores value as the refresh or reboot timeout when property names one
 *  of them; any other property stores nothing. */
void storeWatchdogTimeout(WatchdogTimeouts& timeouts, std::string_view property,
                          uint64_t value);

/** The watchdog command for the stored timeouts, or nothing when the
 *  watchdog is disabled or either timeout is 0. */
std::optional<std::string> watchdogCommand(const WatchdogTimeouts& timeouts,
                                           bool enabled);

/** The description of the unit that serves command. It names the command:
 *  systemd keeps it for as long as the unit is loaded, so that an agent
 *  that starts afresh can tell what is being served. */
std::string watchdogDescription(const std::string& command);

/** What the unit's shell runs for command: the command with the daemon's
 *  -F before the device, so that it stays in the foreground and the unit's
 *  state follows it, and exec'd, so that it is the unit's main process.
 *  The flag goes last so that the command's own text stays whole. */
std::string watchdogExecLine(const std::string& command);

/** A total-power reading (microwatts) in whole watts: divided by 1 000 000,
 *  truncated toward zero, low 32 bits as a signed value. */
int32_t totalPowerWatts(int64_t reading);

/** A total-power reading published in watts, truncated toward zero;
 *  nothing when it is not finite or its whole watts do not fit in a
 *  signed 32-bit value. */
std::optional<int32_t> totalPowerFromWatts(double watts);

/** Remembers a raised power-cap alarm until the total falls below the cap
 *  or the cap is disabled, so that one excursion raises one alarm.
 *
 *  The cap is compared as the unsigned value it travels as: OpenBMC's
 *  unset cap is the largest value, which no total reaches. */
class PowerCapLatch
{
public:
    /** Compares one total with the cap; true when the alarm is to be
     *  raised now, which sets the latch. */
    bool alarmDue(int32_t totalWatts, uint32_t capWatts, bool capEnabled);

    /** Whether alarmDue with these values would raise the alarm or clear
     *  the latch; it changes nothing itself. */
    bool wouldChange(int32_t totalWatts, uint32_t capWatts,
                     bool capEnabled) const noexcept;

    bool exceeded() const noexcept
    {
        return exceeded_;
    }

private:
    bool exceeded_ = false;
};

/** The alarm sent to the logging service when the power cap is reached. */
extern const char* const powerCapAlarmCommand;

/** Text as printf formats it, up to 63 bytes, held by value: a journal
 *  field's value with numbers keeps the text the entry has always had,
 *  and no heap text is made for it. */
struct Printed
{
    std::array<char, 64> text{};

    operator std::string_view() const noexcept
    {
        return text.data();
    }
};

[[nodiscard]] Printed printed(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

} // namespace korv::policy
