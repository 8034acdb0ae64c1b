// SPDX-License-Identifier: Apache-2.0
#include "actions.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace korv::policy
{

namespace
{

// The one property name portGate acts on; any other property yields no gate, whatever its value.
constexpr std::string_view servicePropertyName = "Functional";

// Pairs a service-state text with whether that state closes the service's port.
struct GateState
{
    std::string_view state;
    bool closed;
};

// Only these two texts are recognised: the enabled state opens the port (closed false) and the
// disabled state closes it (closed true); any other value finds no entry and yields no gate.
constexpr std::array<GateState, 2> gateStates = {{
    {"xyz.openbmc_project.Control.Service.Attributes.SupportedStates.enabled",
     false},
    {"xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
     "disabled",
     true},
}};

constexpr std::string_view refreshTimeoutName = "RefreshTimeout";
constexpr std::string_view rebootTimeoutName = "RebootTimeout";

// Total-power readings arrive in microwatts, so dividing by this gives watts.
constexpr int64_t microwattsPerWatt = 1000000;

} // namespace

// Filters in order: property name, then settings object path, then state text. The returned port
// points into the constant servicePorts table. For example, path
// "/xyz/openbmc_project/control/service/ssh", property "Functional" and the disabled state give
// {"22", true}.
std::optional<PortGate> portGate(std::string_view path,
                                 std::string_view property,
                                 std::string_view value)
{
    if (property != servicePropertyName)
    {
        return std::nullopt;
    }
    const auto* port =
        std::ranges::find_if(servicePorts, [path](const ServicePort& service) {
            return service.path == path;
        });
    if (port == servicePorts.end())
    {
        return std::nullopt;
    }
    const auto* state = std::ranges::find(gateStates, value, &GateState::state);
    if (state == gateStates.end())
    {
        return std::nullopt;
    }
    return PortGate{port->port, state->closed};
}

// The option is a string_view, which need not be NUL-terminated, so it is printed with %.*s and an
// explicit length. snprintf stops at commandBufferSize - 1 bytes and always terminates, so the
// string is cut at that length. Example: "-A" and "22" give "iptables -A INPUT -p tcp --dport 22
// -j DROP".
std::string dropRuleCommand(std::string_view option, const char* port)
{
    std::array<char, commandBufferSize> buffer{};
    std::snprintf(buffer.data(), buffer.size(),
                  "iptables %.*s INPUT -p tcp --dport %s -j DROP",
                  static_cast<int>(option.size()), option.data(), port);
    return std::string(buffer.data());
}

std::optional<std::string> firewallCommand(std::string_view path,
                                           std::string_view property,
                                           std::string_view value)
{
    const std::optional<PortGate> gate = portGate(path, property, value);
    if (!gate)
    {
        return std::nullopt;
    }
    // A closed gate appends the DROP rule and an open gate deletes it.
    return dropRuleCommand(gate->closed ? "-A" : "-D", gate->port);
}

// A value of 0 is stored as given; watchdogCommand then yields no command until a nonzero value
// replaces it.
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
    // With a zero timeout in either field there is no command at all, rather than a command
    // carrying the zero.
    if (!enabled || timeouts.refresh == 0 || timeouts.reboot == 0)
    {
        return std::nullopt;
    }
    std::array<char, commandBufferSize> buffer{};
    // The casts make the uint64_t values match %llu. With the defaults refresh 1 and reboot 15,
    // this gives "watchdog -t 1 -T 15 /dev/watchdog1".
    std::snprintf(buffer.data(), buffer.size(),
                  "watchdog -t %llu -T %llu /dev/watchdog1",
                  static_cast<unsigned long long>(timeouts.refresh),
                  static_cast<unsigned long long>(timeouts.reboot));
    return std::string(buffer.data());
}

std::string watchdogDescription(const std::string& command)
{
    return "BMC hardware watchdog (started by policy_agent): " + command;
}

std::string watchdogExecLine(const std::string& command)
{
    // The device is the last word.
    const std::size_t device = command.rfind(' ');
    std::string line = "exec " + command;
    // The space's index in command is shifted by the length of the "exec " prefix; sizeof counts
    // the terminator, hence the - 1. For "watchdog -t 1 -T 15 /dev/watchdog1" the space is at 19,
    // the insert goes at 24, and the result is "exec watchdog -t 1 -T 15 -F /dev/watchdog1". With
    // no space, the flag goes at the end.
    line.insert(device == std::string::npos ? line.size()
                                            : device + sizeof("exec ") - 1,
                " -F");
    return line;
}

// For example, 2 500 000 gives 2 and -1 500 000 gives -1.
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
    // 2147483647.9 passes and becomes 2147483647, while 2147483648.0 fails; likewise -2147483648.9
    // becomes -2147483648.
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
    // Widening both sides first keeps a negative total from being converted to unsigned, where -1
    // would become 4294967295 and reach every cap. Total 500 reaches cap 400; no total reaches cap
    // 4294967295.
    return static_cast<int64_t>(totalWatts) >= static_cast<int64_t>(capWatts);
}

} // namespace

// A disabled cap or a total below it clears the latch. The first reaching call sets it and returns
// true, and later reaching calls return false until a clear. With cap 400, totals 450, 460, 300,
// 470 give true, false, false, true.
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

Printed printed(const char* format, ...)
{
    Printed out;
    va_list args;
    va_start(args, format);
    // The array starts zeroed and vsnprintf stops at 63 bytes plus the terminator, so the text is
    // always terminated.
    std::vsnprintf(out.text.data(), out.text.size(), format, args);
    va_end(args);
    return out;
}

} // namespace korv::policy
