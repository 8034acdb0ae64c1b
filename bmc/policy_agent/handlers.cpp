#include "handlers.hpp"

#include "handler.hpp"

#include <cstdint>
#include <string>

namespace korv::policy
{

using dbus::firstChangedProperty;
using dbus::guardHandler;
using dbus::LogPath;
using dbus::Message;

int onPciTemperatureCritical(sd_bus_message* msg, void*, sd_bus_error*)
{
    return guardHandler("onPciTemperatureCritical", [msg] {
        Message ref(msg);
        firstChangedProperty<bool>(ref, LogPath::yes);
    });
}

int onTotalPowerChanged(sd_bus_message* msg, void*, sd_bus_error*)
{
    return guardHandler("onTotalPowerChanged", [msg] {
        Message ref(msg);
        firstChangedProperty<int64_t>(ref, LogPath::no);
    });
}

int onServiceAttributesChanged(sd_bus_message* msg, void*, sd_bus_error*)
{
    return guardHandler("onServiceAttributesChanged", [msg] {
        Message ref(msg);
        firstChangedProperty<std::string>(ref, LogPath::yes);
    });
}

int onBmcWatchdogChanged(sd_bus_message* msg, void*, sd_bus_error*)
{
    return guardHandler("onBmcWatchdogChanged", [msg] {
        Message ref(msg);
        firstChangedProperty<uint64_t>(ref, LogPath::yes);
    });
}

int onIpmiSupportChanged(sd_bus_message* msg, void*, sd_bus_error*)
{
    return guardHandler("onIpmiSupportChanged", [msg] {
        Message ref(msg);
        firstChangedProperty<bool>(ref, LogPath::yes);
    });
}

} // namespace korv::policy
