#include "bus_calls.hpp"

#include "journal.hpp"
#include "property_map.hpp"
#include "sdbus.hpp"

#include <systemd/sd-bus.h>

namespace korv::policy
{

namespace
{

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

/** A reference on the process's default connection, the one the agent's
 *  loop runs on. Dropping it only drops the reference: the connection
 *  stays open for the loop. */
class DefaultBus
{
public:
    DefaultBus()
    {
        // Not tested here: without a connection the method call fails to
        // be built and says so.
        sd_bus_default(&bus_);
    }
    DefaultBus(const DefaultBus&) = delete;
    DefaultBus& operator=(const DefaultBus&) = delete;
    ~DefaultBus()
    {
        sd_bus_unref(bus_);
    }
    sd_bus* get() const noexcept
    {
        return bus_;
    }

private:
    sd_bus* bus_ = nullptr;
};

/** Owns an sd_bus_error record for one call. */
class ErrorRecord
{
public:
    ErrorRecord() = default;
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;
    ~ErrorRecord()
    {
        sd_bus_error_free(&error_);
    }
    sd_bus_error* get() noexcept
    {
        return &error_;
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Message newMethodCall(sd_bus* bus, const char* destination, const char* path,
                      const char* interface, const char* member)
{
    sd_bus_message* msg = nullptr;
    check(sd_bus_message_new_method_call(bus, &msg, destination, path,
                                         interface, member),
          "sd_bus_message_new_method_call");
    return Message::adopt(msg);
}

Message newMethodCall(sd_bus* bus, const MethodTarget& target,
                      const char* member)
{
    return newMethodCall(bus, target.destination, target.path, target.interface,
                         member);
}

void appendText(const Message& msg, const char* text)
{
    check(sd_bus_message_append_basic(msg.get(), SD_BUS_TYPE_STRING, text),
          "sd_bus_message_append_basic string");
}

/** Sends msg and waits for the reply with the library's default timeout.
 *  An error reply or a failed exchange raises SdBusError carrying the
 *  D-Bus error record and step. */
Message callMethod(sd_bus* bus, const Message& msg, const char* step)
{
    ErrorRecord record;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus, msg.get(), 0, record.get(), &reply);
    if (r < 0)
    {
        throw SdBusError(r, *record.get(), step);
    }
    return Message::adopt(reply);
}

Message newSettingGet(sd_bus* bus, const Setting& setting)
{
    Message msg = newMethodCall(bus, settingsService, setting.path,
                                propertiesInterface, "Get");
    appendText(msg, setting.interface);
    appendText(msg, setting.property);
    return msg;
}

/** Makes the prepared Get and reads its variant as T (T's default when
 *  the setting holds another type). */
template <typename T>
T readSetting(sd_bus* bus, const Message& get)
{
    Message reply = callMethod(bus, get, queryCallStep);
    return dbus::readVariantValue<T>(reply.get());
}

void logSettingsError(const SdBusError& e)
{
    journalLog(3, "Error in GetAll", "ERROR=%s", e.what());
}

/** A boolean setting, counted as true when it cannot be read. */
bool querySwitchSetting(const Setting& setting)
{
    DefaultBus bus;
    // A call that cannot even be built is not a failed query: it leaves.
    Message get = newSettingGet(bus.get(), setting);
    try
    {
        return readSetting<bool>(bus.get(), get);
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
    DefaultBus bus;
    Message msg = newMethodCall(bus.get(), systemdManager, method.c_str());
    appendText(msg, unit.c_str());
    appendText(msg, jobMode);
    // The job path in the reply is of no interest.
    callMethod(bus.get(), msg, unitCallStep);
}

int32_t queryPowerState()
{
    DefaultBus bus;
    Message msg = newMethodCall(bus.get(), powerControl, "getPowerState");
    try
    {
        Message reply = callMethod(bus.get(), msg, queryCallStep);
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
    DefaultBus bus;
    Message capGet = newSettingGet(bus.get(), powerCapSetting);
    try
    {
        // The cap travels unsigned and is held and compared as signed.
        cap = static_cast<int32_t>(readSetting<uint32_t>(bus.get(), capGet));
    }
    catch (const SdBusError& e)
    {
        logSettingsError(e);
        return -1;
    }
    Message enableGet = newSettingGet(bus.get(), powerCapEnableSetting);
    try
    {
        enabled = readSetting<bool>(bus.get(), enableGet);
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
    DefaultBus bus;
    try
    {
        Message msg = newMethodCall(bus.get(), busDriver, "GetNameOwner");
        appendText(msg, settingsService);
        Message reply = callMethod(bus.get(), msg, queryCallStep);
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
