// SPDX-License-Identifier: Apache-2.0
#include "bus_calls.hpp"

#include "journal.hpp"
#include "property_map.hpp"
#include "sdbus.hpp"

#include <systemd/sd-bus.h>

namespace korv::policy
{

namespace
{

using dbus::Bus;
using dbus::check;
using dbus::journalLog;
using dbus::Message;
using dbus::SdBusError;

constexpr const char* settingsService = "xyz.openbmc_project.Settings";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* jobMode = "replace";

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
constexpr Setting powerCapSetting{
    "/xyz/openbmc_project/control/host0/power_cap",
    "xyz.openbmc_project.Control.Power.Cap", "PowerCap"};
constexpr Setting powerCapEnableSetting{
    "/xyz/openbmc_project/control/host0/power_cap",
    "xyz.openbmc_project.Control.Power.Cap", "PowerCapEnable"};

Message newMethodCall(Bus& bus, const MethodTarget& target, const char* member)
{
    return bus.newMethodCall(target.destination, target.path, target.interface,
                             member);
}

void appendText(const Message& msg, const char* text)
{
    check(sd_bus_message_append_basic(msg.get(), SD_BUS_TYPE_STRING, text),
          "sd_bus_message_append_basic string");
}

Message newSettingGet(Bus& bus, const Setting& setting)
{
    Message msg = bus.newMethodCall(settingsService, setting.path,
                                    propertiesInterface, "Get");
    appendText(msg, setting.interface);
    appendText(msg, setting.property);
    return msg;
}

/** Makes the prepared Get and reads its variant as T (T's default when
 *  the setting holds another type). */
template <typename T>
T readSetting(Bus& bus, const Message& get)
{
    Message reply = bus.call(get, queryCallStep);
    return dbus::readVariantValue<T>(reply.get());
}

void logSettingsError(const SdBusError& e)
{
    journalLog(3, "Error in GetAll", "ERROR=%s", e.what());
}

/** A boolean setting, counted as true when it cannot be read. */
bool querySwitchSetting(const Setting& setting)
{
    Bus bus = Bus::openDefault();
    // A call that cannot even be built is not a failed query: it leaves.
    Message get = newSettingGet(bus, setting);
    try
    {
        return readSetting<bool>(bus, get);
    }
    catch (const SdBusError& e)
    {
        logSettingsError(e);
        return true;
    }
}

} // namespace

void controlUnit(const std::string& unit, const std::string& method)
{
    Bus bus = Bus::openDefault();
    Message msg = newMethodCall(bus, systemdManager, method.c_str());
    appendText(msg, unit.c_str());
    appendText(msg, jobMode);
    // The job path in the reply is of no interest.
    bus.call(msg, unitCallStep);
}

int32_t queryPowerState()
{
    Bus bus = Bus::openDefault();
    Message msg = newMethodCall(bus, powerControl, "getPowerState");
    try
    {
        Message reply = bus.call(msg, queryCallStep);
        return dbus::readBasic<int32_t>(reply.get());
    }
    catch (const SdBusError& e)
    {
        journalLog(3, "Error in ActiveState Get", "ERROR=%s", e.what());
        return -1;
    }
}

bool queryIpmiSupport()
{
    return querySwitchSetting(ipmiSupportSetting);
}

bool queryWatchdogEnabled()
{
    return querySwitchSetting(watchdogEnabledSetting);
}

int32_t queryPowerCap(int32_t& cap, bool& enabled)
{
    Bus bus = Bus::openDefault();
    Message capGet = newSettingGet(bus, powerCapSetting);
    try
    {
        // The cap travels unsigned and is held and compared as signed.
        cap = static_cast<int32_t>(readSetting<uint32_t>(bus, capGet));
    }
    catch (const SdBusError& e)
    {
        logSettingsError(e);
        return -1;
    }
    Message enableGet = newSettingGet(bus, powerCapEnableSetting);
    try
    {
        enabled = readSetting<bool>(bus, enableGet);
    }
    catch (const SdBusError& e)
    {
        logSettingsError(e);
        return -1;
    }
    return 0;
}

std::string settingsServiceOwner()
{
    Bus bus = Bus::openDefault();
    try
    {
        Message msg = newMethodCall(bus, busDriver, "GetNameOwner");
        appendText(msg, settingsService);
        Message reply = bus.call(msg, queryCallStep);
        return dbus::readBasic<std::string>(reply.get());
    }
    catch (const SdBusError&)
    {
        // Nobody owns the name (NameHasNoOwner) or the bus cannot tell:
        // no sender is the settings service then.
        return {};
    }
}

} // namespace korv::policy
