// SPDX-License-Identifier: Apache-2.0
#include "recording_effects.hpp"

#include "actions.hpp"
#include "bus_calls.hpp"
#include "sender.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <systemd/sd-journal.h>

namespace standin
{

World world;
Machine machine;
std::vector<std::string> events;

namespace
{

korv::dbus::SdBusError notBuilt()
{
    return korv::dbus::SdBusError(-ENOMEM, "sd_bus_message_new_method_call");
}

/** The exit status of an iptables command on the DROP rule of one port,
 *  acting on machine's rules; 2 (a parameter problem) for any other
 *  command line. */
int iptables(const std::string& command)
{
    constexpr std::string_view head = "iptables -";
    constexpr std::string_view middle = " INPUT -p tcp --dport ";
    constexpr std::string_view quiet = " 2>/dev/null";
    std::string_view rest = command;
    if (!rest.starts_with(head) || rest.size() < head.size() + 1)
    {
        return 2;
    }
    const char option = rest[head.size()];
    rest.remove_prefix(head.size() + 1);
    if (!rest.starts_with(middle))
    {
        return 2;
    }
    rest.remove_prefix(middle.size());
    if (rest.ends_with(quiet))
    {
        rest.remove_suffix(quiet.size());
    }
    constexpr std::string_view tail = " -j DROP";
    if (!rest.ends_with(tail))
    {
        return 2;
    }
    rest.remove_suffix(tail.size());
    int& copies = machine.dropRules[std::string(rest)];
    switch (option)
    {
        case 'A':
            ++copies;
            return 0;
        case 'D':
            return copies > 0 ? (--copies, 0) : 1;
        case 'C':
            return world.firewallCheckFails ? 4 : copies > 0 ? 0 : 1;
        default:
            return 2;
    }
}

} // namespace

} // namespace standin

using standin::Answer;
using standin::events;
using standin::machine;
using standin::world;

namespace korv::policy
{

dbus::Result<void> controlUnit(const std::string& unit,
                               const std::string& method)
{
    events.push_back((method == "StartUnit"  ? "start "
                      : method == "StopUnit" ? "stop "
                                             : method + " ") +
                     unit);
    if (world.unitCallFails)
    {
        return dbus::SdBusError(-EIO, "sd_bus_call noreply");
    }
    return {};
}

dbus::Result<WatchdogService> serveWatchdogCommand(const std::string& command)
{
    if (machine.watchdogCommand == command)
    {
        return WatchdogService::unchanged;
    }
    events.push_back("watchdog " + command);
    if (world.unitCallFails)
    {
        return dbus::SdBusError(-EIO, "sd_bus_call noreply");
    }
    machine.watchdogCommand = command;
    return WatchdogService::started;
}

QueryResult<int32_t> queryPowerState()
{
    if (world.powerState == Answer::notBuilt)
    {
        return QueryError(standin::notBuilt());
    }
    if (world.powerState == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return world.powerStateValue;
}

dbus::Result<bool> queryIpmiSupport()
{
    return true;
}

dbus::Result<bool> queryWatchdogEnabled()
{
    if (world.watchdogEnabled == Answer::notBuilt)
    {
        return standin::notBuilt();
    }
    // A failed read falls back to true.
    return world.watchdogEnabled == Answer::failed ||
           world.watchdogEnabledValue;
}

QueryResult<WatchdogTimeouts> queryWatchdogTimeouts()
{
    if (world.watchdogTimeouts == Answer::notBuilt)
    {
        return QueryError(standin::notBuilt());
    }
    if (world.watchdogTimeouts == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return WatchdogTimeouts{world.refresh, world.reboot};
}

QueryResult<PowerCap> queryPowerCap()
{
    if (world.powerCap == Answer::notBuilt)
    {
        return QueryError(standin::notBuilt());
    }
    if (world.powerCap == Answer::failed)
    {
        return QueryError::failedCall();
    }
    return PowerCap{world.cap, world.capEnabled};
}

std::string settingsServiceOwner()
{
    return world.settingsOwner;
}

int runShellCommand(const std::string& command)
{
    events.push_back("run " + command);
    return command.starts_with("iptables ") ? standin::iptables(command) : 0;
}

} // namespace korv::policy

namespace korv::dbus
{

SenderIdentity identifySender(const Message& msg)
{
    const char* sender = sd_bus_message_get_sender(msg.get());
    return {sender != nullptr ? sender : "", world.senderUid,
            world.senderUid ? "" : "lookup failed"};
}

void logIgnoredSender(const SenderIdentity&)
{
    events.emplace_back("ignored sender");
}

} // namespace korv::dbus

// The journal: every entry the D-Bus layer sends starts with its priority
// and its message.
extern "C" int sd_journal_send_with_location(const char*, const char*,
                                             const char*, const char* format,
                                             ...)
{
    va_list args;
    va_start(args, format);
    if (std::strcmp(format, "PRIORITY=%d") == 0)
    {
        const int priority = va_arg(args, int);
        const char* messageFormat = va_arg(args, const char*);
        const char* message = va_arg(args, const char*);
        if (std::strcmp(messageFormat, "MESSAGE=%s") == 0 && priority <= 3)
        {
            events.push_back(std::string("error ") + message);
        }
    }
    va_end(args);
    return 0;
}
