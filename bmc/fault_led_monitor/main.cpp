// SPDX-License-Identifier: Apache-2.0
#include "journal.hpp"
#include "monitor.hpp"

#include <cstdlib>

int main()
{
    using namespace korv;
    faultled::SystemEffects effects;
    faultled::FaultLedMonitor monitor(effects);
    auto bus = dbus::Bus::openDefault();
    const auto slots = faultled::addMatches(bus, monitor);
    effects.logInfo(faultled::addedMatchesMessage);
    try
    {
        faultled::runLoop(bus);
    }
    catch (const dbus::SdBusError& e)
    {
        // The bus is gone: say so and end with a failure status, so that
        // the service manager restarts the monitor.
        dbus::journalLog(3, "Bus processing failed, fault_led_monitor exits",
                         "ERROR=%s", e.what());
    }
    return EXIT_FAILURE;
}
