// SPDX-License-Identifier: Apache-2.0
// The daemon's effects on the system bus: systemd's manager, the settings
// and power-control services and the bus daemon.
#include "journal.hpp"
#include "property_map.hpp"
#include "sdbus.hpp"
#include "system_effects.hpp"
#include "watchdog_unit.hpp"

#include <cstdarg>
#include <cstdint>
#include <systemd/sd-bus.h>
#include <utility>

namespace korv::policy
{

namespace
{

using dbus::appendText;
using dbus::Bus;
using dbus::Message;
using dbus::SdBusError;

constexpr const char* settingsService = "xyz.openbmc_project.Settings";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* jobMode = "replace";

constexpr const char* noSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";

/** The watchdog unit's stop timeout, the pause before systemd starts its
 *  command again after it ended, and how long the agent gives the
 *  manager to answer one of the unit's calls. */
constexpr uint64_t watchdogStopTimeoutUsec = 5000000;
constexpr uint64_t watchdogRestartUsec = 1000000;
constexpr uint64_t watchdogCallTimeoutUsec = 10000000;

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

/** The priority-3 entry of a query whose call failed. */
void logQueryError(const char* message, const SdBusError& e)
{
    const dbus::JournalField error[] = {{"ERROR", e.what()}};
    dbus::journalLogFields(3, message, error);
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
        logQueryError("Error in GetAll", value.error());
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

/** The error of an error reply, named after the call. */
SdBusError replyError(sd_bus_message* reply, const char* step)
{
    return SdBusError(sd_bus_message_get_errno(reply),
                      *sd_bus_message_get_error(reply), step);
}

WatchdogConverger& converger(void* userData)
{
    return *static_cast<WatchdogConverger*>(userData);
}

/** The one entry of a ListUnitsByPatterns answer, if any: name,
 *  description, load, active and sub state, followed unit, object path,
 *  job id, type and path. */
dbus::Result<WatchdogUnitView> readUnitList(sd_bus_message* reply)
{
    if (sd_bus_message_is_method_error(reply, nullptr) != 0)
    {
        return replyError(reply, "ListUnitsByPatterns");
    }
    const char* text[9] = {};
    uint32_t job = 0;
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY,
                                           "(ssssssouso)");
    if (r >= 0)
    {
        r = sd_bus_message_read(reply, "(ssssssouso)", &text[0], &text[1],
                                &text[2], &text[3], &text[4], &text[5],
                                &text[6], &job, &text[7], &text[8]);
    }
    if (r < 0)
    {
        return SdBusError(r, "ListUnitsByPatterns answer");
    }
    if (r == 0)
    {
        return WatchdogUnitView{};
    }
    return WatchdogUnitView{true, text[3], text[4], text[1]};
}

int onUnitListed(sd_bus_message* reply, void* userData, sd_bus_error*)
{
    converger(userData).unitListed(readUnitList(reply));
    return 0;
}

/** A stop of a unit that is not loaded has nothing to do: done. */
int onUnitStopped(sd_bus_message* reply, void* userData, sd_bus_error*)
{
    dbus::Result<void> done;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0 &&
        sd_bus_message_is_method_error(reply, noSuchUnitError) == 0)
    {
        done = replyError(reply, "StopUnit");
    }
    converger(userData).callAnswered(std::move(done));
    return 0;
}

int onUnitStarted(sd_bus_message* reply, void* userData, sd_bus_error*)
{
    dbus::Result<void> done;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0)
    {
        done = replyError(reply, "StartTransientUnit");
    }
    converger(userData).callAnswered(std::move(done));
    return 0;
}

/** A manager call on watchdogUnit with the arguments of types (as
 *  sd_bus_message_append takes them), sent without waiting. */
dbus::Result<dbus::Slot> callOnWatchdogUnit(const char* method,
                                            sd_bus_message_handler_t handler,
                                            WatchdogConverger& converger,
                                            const char* types, ...)
{
    Bus bus = Bus::openDefault();
    dbus::Result<Message> msg = newMethodCall(bus, systemdManager, method);
    if (!msg)
    {
        return msg.error();
    }
    va_list args;
    va_start(args, types);
    const int r = sd_bus_message_appendv(msg->get(), types, args);
    va_end(args);
    if (r < 0)
    {
        return SdBusError(r, method);
    }
    return bus.callAsync(*msg, handler, &converger, watchdogCallTimeoutUsec);
}

} // namespace

dbus::Result<dbus::Slot>
SystemEffects::listWatchdogUnit(WatchdogConverger& converger)
{
    return callOnWatchdogUnit("ListUnitsByPatterns", onUnitListed, converger,
                              "asas", 0U, 1U, watchdogUnit);
}

dbus::Result<dbus::Slot>
SystemEffects::stopWatchdogUnit(WatchdogConverger& converger)
{
    return callOnWatchdogUnit("StopUnit", onUnitStopped, converger, "ss",
                              watchdogUnit, jobMode);
}

dbus::Result<dbus::Slot>
SystemEffects::startWatchdogUnit(WatchdogConverger& converger,
                                 const std::string& command)
{
    // One property a line: name, type, value. No RemainAfterExit: the unit
    // is active exactly while its process runs.
    // clang-format off
    return callOnWatchdogUnit(
        "StartTransientUnit", onUnitStarted, converger, "ssa(sv)a(sa(sv))",
        watchdogUnit, jobMode, 7U,
        "Description", "s", watchdogDescription(command).c_str(),
        "ExecStart", "a(sasb)", 1U, "/bin/sh", 3U, "/bin/sh", "-c",
            watchdogExecLine(command).c_str(), 0,
        "Type", "s", "simple",
        "Restart", "s", "always",
        "RestartUSec", "t", watchdogRestartUsec,
        "CollectMode", "s", "inactive-or-failed",
        "TimeoutStopUSec", "t", watchdogStopTimeoutUsec,
        0U);
    // clang-format on
}

dbus::Result<void> SystemEffects::subscribeToUnitSignals()
{
    Bus bus = Bus::openDefault();
    dbus::Result<Message> msg = newMethodCall(bus, systemdManager, "Subscribe");
    if (!msg)
    {
        return msg.error();
    }
    if (auto reply = bus.call(*msg, unitCallStep); !reply)
    {
        return reply.error();
    }
    return {};
}

dbus::Result<void> SystemEffects::controlUnit(const char* unit, UnitJob job)
{
    Bus bus = Bus::openDefault();
    dbus::Result<Message> msg = newMethodCall(
        bus, systemdManager, job == UnitJob::start ? "StartUnit" : "StopUnit");
    if (!msg)
    {
        return msg.error();
    }
    for (const char* text : {unit, jobMode})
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

QueryResult<int32_t> SystemEffects::queryPowerState()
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
        logQueryError("Error in ActiveState Get", state.error());
        return QueryError::failedCall();
    }
    return *state;
}

dbus::Result<bool> SystemEffects::queryIpmiSupport()
{
    return querySwitchSetting(ipmiSupportSetting);
}

dbus::Result<bool> SystemEffects::queryWatchdogEnabled()
{
    return querySwitchSetting(watchdogEnabledSetting);
}

QueryResult<std::string> SystemEffects::queryServiceState(const char* path)
{
    Bus bus = Bus::openDefault();
    return querySetting<std::string>(
        bus, Setting{path, serviceAttributesInterface, serviceStateProperty});
}

QueryResult<WatchdogTimeouts> SystemEffects::queryWatchdogTimeouts()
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

QueryResult<PowerCap> SystemEffects::queryPowerCap()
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

std::string SystemEffects::settingsServiceOwner()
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
