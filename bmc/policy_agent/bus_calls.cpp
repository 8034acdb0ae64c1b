// SPDX-License-Identifier: Apache-2.0
#include "bus_calls.hpp"

#include "journal.hpp"
#include "property_map.hpp"
#include "sdbus.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <systemd/sd-bus.h>
#include <utility>

namespace korv::policy
{

namespace
{

using dbus::appendText;
using dbus::Bus;
using dbus::journalLog;
using dbus::Message;
using dbus::SdBusError;

constexpr const char* settingsService = "xyz.openbmc_project.Settings";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* jobMode = "replace";

constexpr const char* noSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";

/** The watchdog unit's stop timeout, and how long and how often the agent
 *  looks for the stopped unit to be gone: systemd unloads a transient
 *  unit once it is inactive. */
constexpr uint64_t watchdogStopTimeoutUsec = 5000000;
constexpr int unloadPolls = 300;
constexpr long unloadPollNsec = 20000000;

/** Text naming a failed query call; the unit call has its own. */
constexpr const char* queryCallStep = "sd_bus_call";
constexpr const char* unitCallStep = "sd_bus_call noreply";

struct MethodTarget
{
    const char* destination;
    const char* path;
    const char* interface;
};

constexpr MethodTarget systemdManager{"org.freedesktop.systemd1",
                                      "/org/freedesktop/systemd1",
                                      "org.freedesktop.systemd1.Manager"};
constexpr MethodTarget powerControl{"org.openbmc.control.Power",
                                    "/org/openbmc/control/power0",
                                    "org.openbmc.control.Power"};
constexpr MethodTarget busDriver{
    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

/** One property of a settings object. */
struct Setting
{
    const char* path;
    const char* interface;
    const char* property;
};

constexpr Setting ipmiSupportSetting{
    "/xyz/openbmc_project/ipmi/support",
    "xyz.openbmc_project.State.Decorator.OperationalStatus", "Functional"};
constexpr Setting watchdogEnabledSetting{
    "/xyz/openbmc_project/control/state/watchdog/bmc",
    "xyz.openbmc_project.State.BmcWatchdog", "Enabled"};
constexpr Setting refreshTimeoutSetting{
    "/xyz/openbmc_project/control/state/watchdog/bmc",
    "xyz.openbmc_project.State.BmcWatchdog", "RefreshTimeout"};
constexpr Setting rebootTimeoutSetting{
    "/xyz/openbmc_project/control/state/watchdog/bmc",
    "xyz.openbmc_project.State.BmcWatchdog", "RebootTimeout"};
constexpr const char* serviceAttributesInterface =
    "xyz.openbmc_project.Control.Service.Attributes";
constexpr const char* serviceStateProperty = "Functional";
constexpr Setting powerCapSetting{
    "/xyz/openbmc_project/control/host0/power_cap",
    "xyz.openbmc_project.Control.Power.Cap", "PowerCap"};
constexpr Setting powerCapEnableSetting{
    "/xyz/openbmc_project/control/host0/power_cap",
    "xyz.openbmc_project.Control.Power.Cap", "PowerCapEnable"};

dbus::Result<Message> newMethodCall(Bus& bus, const MethodTarget& target,
                                    const char* member)
{
    return bus.newMethodCall(target.destination, target.path, target.interface,
                             member);
}

dbus::Result<Message> newSettingGet(Bus& bus, const Setting& setting)
{
    dbus::Result<Message> msg = bus.newMethodCall(settingsService, setting.path,
                                                  propertiesInterface, "Get");
    if (!msg)
    {
        return msg;
    }
    for (const char* text : {setting.interface, setting.property})
    {
        if (auto appended = appendText(*msg, text); !appended)
        {
            return appended.error();
        }
    }
    return msg;
}

/** Makes the prepared Get and reads its variant as T (T's default when
 *  the setting holds another type). */
template <typename T>
dbus::Result<T> readSetting(Bus& bus, const Message& get)
{
    dbus::Result<Message> reply = bus.call(get, queryCallStep);
    if (!reply)
    {
        return reply.error();
    }
    return dbus::readVariantValue<T>(reply->get());
}

void logSettingsError(const SdBusError& e)
{
    journalLog(3, "Error in GetAll", "ERROR=%s", e.what());
}

/** One setting read as T; a failed call is logged as "Error in GetAll". */
template <typename T>
QueryResult<T> querySetting(Bus& bus, const Setting& setting)
{
    dbus::Result<Message> get = newSettingGet(bus, setting);
    if (!get)
    {
        return QueryError(get.error());
    }
    dbus::Result<T> value = readSetting<T>(bus, *get);
    if (!value.has_value())
    {
        logSettingsError(value.error());
        return QueryError::failedCall();
    }
    return std::move(*value);
}

/** A boolean setting, counted as true when it cannot be read. */
dbus::Result<bool> querySwitchSetting(const Setting& setting)
{
    Bus bus = Bus::openDefault();
    QueryResult<bool> value = querySetting<bool>(bus, setting);
    if (value.has_value())
    {
        return *value;
    }
    if (value.error().logged())
    {
        return true;
    }
    return value.error().unbuilt();
}

bool isNoSuchUnit(const SdBusError& e)
{
    return e.name() == noSuchUnitError;
}

/** A manager call on watchdogUnit: StopUnit or GetUnit with its mode, if
 *  any. */
dbus::Result<Message> callOnWatchdogUnit(Bus& bus, const char* method,
                                         const char* mode)
{
    dbus::Result<Message> msg = newMethodCall(bus, systemdManager, method);
    if (!msg)
    {
        return msg;
    }
    for (const char* text : {watchdogUnit, mode})
    {
        if (text == nullptr)
        {
            break;
        }
        if (auto appended = appendText(*msg, text); !appended)
        {
            return appended.error();
        }
    }
    return bus.call(*msg, unitCallStep);
}

/** Stops the running watchdog unit, if there is one, and waits until
 *  systemd has unloaded it: only then is its name free for the next. */
dbus::Result<void> stopWatchdogUnit(Bus& bus)
{
    if (auto stopped = callOnWatchdogUnit(bus, "StopUnit", jobMode); !stopped)
    {
        return isNoSuchUnit(stopped.error()) ? dbus::Result<void>()
                                             : stopped.error();
    }
    for (int poll = 0; poll < unloadPolls; ++poll)
    {
        auto unit = callOnWatchdogUnit(bus, "GetUnit", nullptr);
        if (!unit)
        {
            return isNoSuchUnit(unit.error()) ? dbus::Result<void>()
                                              : unit.error();
        }
        const timespec pause{0, unloadPollNsec};
        nanosleep(&pause, nullptr);
    }
    return SdBusError(ETIMEDOUT, "GetUnit wait");
}

/** The watchdog unit's description names the command it serves: systemd
 *  keeps it for as long as the unit is loaded, so an agent that starts
 *  afresh can tell what is being served. */
std::string watchdogDescription(const std::string& command)
{
    std::string description = "BMC hardware watchdog (started by "
                              "policy_agent): ";
    description += command;
    return description;
}

/** One text property of the unit object at unitPath. */
dbus::Result<std::string> unitText(Bus& bus, const char* unitPath,
                                   const char* property)
{
    dbus::Result<Message> get = bus.newMethodCall(
        systemdManager.destination, unitPath, propertiesInterface, "Get");
    if (!get)
    {
        return get.error();
    }
    for (const char* text : {"org.freedesktop.systemd1.Unit", property})
    {
        if (auto appended = appendText(*get, text); !appended)
        {
            return appended.error();
        }
    }
    return readSetting<std::string>(bus, *get);
}

/** Whether watchdogUnit is loaded, active and described as serving
 *  command. */
dbus::Result<bool> watchdogUnitServes(Bus& bus, const std::string& command)
{
    dbus::Result<Message> unit = callOnWatchdogUnit(bus, "GetUnit", nullptr);
    if (!unit)
    {
        if (isNoSuchUnit(unit.error()))
        {
            return false;
        }
        return unit.error();
    }
    const char* unitPath = nullptr;
    if (auto read = dbus::check(
            sd_bus_message_read(unit->get(), "o", &unitPath), "GetUnit reply");
        !read.has_value())
    {
        return read.error();
    }
    const std::string description = watchdogDescription(command);
    const std::pair<const char*, const char*> wanted[] = {
        {"ActiveState", "active"},
        {"Description", description.c_str()},
    };
    for (const auto& [property, value] : wanted)
    {
        dbus::Result<std::string> text = unitText(bus, unitPath, property);
        if (!text)
        {
            return text.error();
        }
        if (*text != value)
        {
            return false;
        }
    }
    return true;
}

/** The transient unit's name, job mode and properties: the command through
 *  the shell, kept active when the command leaves a daemon behind and
 *  returns, and unloaded once stopped, even after a failure. */
dbus::Result<void> appendWatchdogUnit(const Message& msg,
                                      const std::string& command)
{
    // One property a line: name, type, value.
    // clang-format off
    const int r = sd_bus_message_append(
        msg.get(), "ssa(sv)a(sa(sv))", watchdogUnit, jobMode, 5U,
        "Description", "s", watchdogDescription(command).c_str(),
        "ExecStart", "a(sasb)", 1U, "/bin/sh", 3U, "/bin/sh", "-c",
            command.c_str(), 0,
        "RemainAfterExit", "b", 1,
        "CollectMode", "s", "inactive-or-failed",
        "TimeoutStopUSec", "t", watchdogStopTimeoutUsec,
        0U);
    // clang-format on
    if (auto checked = dbus::check(r, "StartTransientUnit properties");
        !checked.has_value())
    {
        return checked.error();
    }
    return {};
}

} // namespace

dbus::Result<void> replaceWatchdogUnit(const std::string& command)
{
    Bus bus = Bus::openDefault();
    if (auto stopped = stopWatchdogUnit(bus); !stopped)
    {
        return stopped;
    }
    dbus::Result<Message> msg =
        newMethodCall(bus, systemdManager, "StartTransientUnit");
    if (!msg)
    {
        return msg.error();
    }
    if (auto appended = appendWatchdogUnit(*msg, command); !appended)
    {
        return appended;
    }
    if (auto reply = bus.call(*msg, unitCallStep); !reply)
    {
        return reply.error();
    }
    return {};
}

dbus::Result<WatchdogService> serveWatchdogCommand(const std::string& command)
{
    Bus bus = Bus::openDefault();
    dbus::Result<bool> serving = watchdogUnitServes(bus, command);
    if (!serving.has_value())
    {
        return serving.error();
    }
    if (*serving)
    {
        return WatchdogService::unchanged;
    }
    if (auto replaced = replaceWatchdogUnit(command); !replaced)
    {
        return replaced.error();
    }
    return WatchdogService::started;
}

dbus::Result<void> controlUnit(const std::string& unit,
                               const std::string& method)
{
    Bus bus = Bus::openDefault();
    dbus::Result<Message> msg =
        newMethodCall(bus, systemdManager, method.c_str());
    if (!msg)
    {
        return msg.error();
    }
    for (const char* text : {unit.c_str(), jobMode})
    {
        if (auto appended = appendText(*msg, text); !appended)
        {
            return appended;
        }
    }
    // The job path in the reply is of no interest.
    if (auto reply = bus.call(*msg, unitCallStep); !reply)
    {
        return reply.error();
    }
    return {};
}

QueryResult<int32_t> queryPowerState()
{
    Bus bus = Bus::openDefault();
    dbus::Result<Message> msg =
        newMethodCall(bus, powerControl, "getPowerState");
    if (!msg)
    {
        return QueryError(msg.error());
    }
    dbus::Result<Message> reply = bus.call(*msg, queryCallStep);
    dbus::Result<int32_t> state = reply ? dbus::readBasic<int32_t>(reply->get())
                                        : dbus::Result<int32_t>(reply.error());
    if (!state.has_value())
    {
        journalLog(3, "Error in ActiveState Get", "ERROR=%s",
                   state.error().what());
        return QueryError::failedCall();
    }
    return *state;
}

dbus::Result<bool> queryIpmiSupport()
{
    return querySwitchSetting(ipmiSupportSetting);
}

dbus::Result<bool> queryWatchdogEnabled()
{
    return querySwitchSetting(watchdogEnabledSetting);
}

QueryResult<std::string> queryServiceState(const char* path)
{
    Bus bus = Bus::openDefault();
    return querySetting<std::string>(
        bus, Setting{path, serviceAttributesInterface, serviceStateProperty});
}

QueryResult<WatchdogTimeouts> queryWatchdogTimeouts()
{
    Bus bus = Bus::openDefault();
    QueryResult<uint64_t> refresh =
        querySetting<uint64_t>(bus, refreshTimeoutSetting);
    if (!refresh.has_value())
    {
        return refresh.error();
    }
    QueryResult<uint64_t> reboot =
        querySetting<uint64_t>(bus, rebootTimeoutSetting);
    if (!reboot.has_value())
    {
        return reboot.error();
    }
    return WatchdogTimeouts{*refresh, *reboot};
}

QueryResult<PowerCap> queryPowerCap()
{
    Bus bus = Bus::openDefault();
    QueryResult<uint32_t> watts = querySetting<uint32_t>(bus, powerCapSetting);
    if (!watts.has_value())
    {
        return watts.error();
    }
    QueryResult<bool> enabled = querySetting<bool>(bus, powerCapEnableSetting);
    if (!enabled.has_value())
    {
        return enabled.error();
    }
    return PowerCap{*watts, *enabled};
}

std::string settingsServiceOwner()
{
    // Nobody owns the name (NameHasNoOwner) or the bus cannot tell: no
    // sender is the settings service then.
    Bus bus = Bus::openDefault();
    dbus::Result<Message> msg = newMethodCall(bus, busDriver, "GetNameOwner");
    if (!msg || !appendText(*msg, settingsService))
    {
        return {};
    }
    dbus::Result<Message> reply = bus.call(*msg, queryCallStep);
    if (!reply)
    {
        return {};
    }
    dbus::Result<std::string> owner =
        dbus::readBasic<std::string>(reply->get());
    return owner ? std::move(*owner) : std::string();
}

} // namespace korv::policy
