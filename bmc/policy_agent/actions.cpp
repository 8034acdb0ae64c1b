// SPDX-License-Identifier: Apache-2.0
#include "actions.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace korv::policy
{

namespace
{

constexpr std::string_view servicePropertyName = "Functional";

struct ServicePort
{
    std::string_view path;
    const char* port;
};

constexpr std::array<ServicePort, 2> servicePorts = {{
    {"/xyz/openbmc_project/control/service/ssh", "22"},
    {"/xyz/openbmc_project/control/service/https", "443"},
}};

struct FirewallRule
{
    std::string_view state;
    const char* format;
};

constexpr std::array<FirewallRule, 2> firewallRules = {{
    {"xyz.openbmc_project.Control.Service.Attributes.SupportedStates.enabled",
     "iptables -D INPUT -p tcp --dport %s -j DROP"},
    {"xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
     "disabled",
     "iptables -A INPUT -p tcp --dport %s -j DROP"},
}};

constexpr std::string_view refreshTimeoutName = "RefreshTimeout";
constexpr std::string_view rebootTimeoutName = "RebootTimeout";

constexpr int64_t microwattsPerWatt = 1000000;

} // namespace

std::optional<std::string> firewallCommand(std::string_view path,
                                           std::string_view property,
                                           std::string_view value)
{
    if (property != servicePropertyName)
    {
        return std::nullopt;
    }
    const auto* port =
        std::ranges::find(servicePorts, path, &ServicePort::path);
    if (port == servicePorts.end())
    {
        return std::nullopt;
    }
    const auto* rule =
        std::ranges::find(firewallRules, value, &FirewallRule::state);
    if (rule == firewallRules.end())
    {
        return std::nullopt;
    }
    std::array<char, commandBufferSize> buffer{};
    std::snprintf(buffer.data(), buffer.size(), rule->format, port->port);
    return std::string(buffer.data());
}

void storeWatchdogTimeout(WatchdogTimeouts& timeouts, std::string_view property,
                          uint64_t value)
{
    if (property == refreshTimeoutName)
    {
        timeouts.refresh = value;
    }
    else if (property == rebootTimeoutName)
    {
        timeouts.reboot = value;
    }
}

std::optional<std::string> watchdogCommand(const WatchdogTimeouts& timeouts,
                                           bool enabled)
{
    if (!enabled || timeouts.refresh == 0 || timeouts.reboot == 0)
    {
        return std::nullopt;
    }
    std::array<char, commandBufferSize> buffer{};
    std::snprintf(buffer.data(), buffer.size(),
                  "watchdog -t %llu -T %llu /dev/watchdog1",
                  static_cast<unsigned long long>(timeouts.refresh),
                  static_cast<unsigned long long>(timeouts.reboot));
    return std::string(buffer.data());
}

int32_t totalPowerWatts(int64_t reading)
{
    // Integer division truncates toward zero; the conversion keeps the low
    // 32 bits.
    return static_cast<int32_t>(reading / microwattsPerWatt);
}

std::optional<int32_t> totalPowerFromWatts(double watts)
{
    // The conversion truncates toward zero, so exactly the values strictly
    // between these bounds have whole watts that fit. NaN fails both
    // comparisons and the infinities one each. Compared rather than
    // rounded with trunc(), which would bring in the maths library.
    constexpr double below = -2147483649.0;
    constexpr double above = 2147483648.0;
    if (!(watts > below && watts < above))
    {
        return std::nullopt;
    }
    return static_cast<int32_t>(watts);
}

namespace
{

/** Whether a total reaches the cap, both compared as what they are: a
 *  negative total reaches no cap, and no total reaches a cap above the
 *  largest signed 32-bit value. */
bool reachesCap(int32_t totalWatts, uint32_t capWatts)
{
    return static_cast<int64_t>(totalWatts) >= static_cast<int64_t>(capWatts);
}

} // namespace

bool PowerCapLatch::alarmDue(int32_t totalWatts, uint32_t capWatts,
                             bool capEnabled)
{
    if (!capEnabled || !reachesCap(totalWatts, capWatts))
    {
        exceeded_ = false;
        return false;
    }
    if (exceeded_)
    {
        return false;
    }
    exceeded_ = true;
    return true;
}

bool PowerCapLatch::wouldChange(int32_t totalWatts, uint32_t capWatts,
                                bool capEnabled) const noexcept
{
    // After alarmDue the latch holds exactly "enabled and reached".
    return (capEnabled && reachesCap(totalWatts, capWatts)) != exceeded_;
}

const char* const powerCapAlarmCommand =
    "busctl call  xyz.openbmc_project.Logging "
    "/xyz/openbmc_project/logging/internal/manager "
    "xyz.openbmc_project.Logging.Internal.Manager Commit  ts 123 "
    "\"Power consumption has exceeded power cap value Please Shut down the "
    "OS\"";

void runShellCommand(const std::string& command)
{
    // A failing command is not detected by design: the caller logs the
    // command all the same.
    [[maybe_unused]] int status = std::system(command.c_str());
}

} // namespace korv::policy
