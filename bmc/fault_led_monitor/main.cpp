// SPDX-License-Identifier: Apache-2.0
#include "monitor.hpp"
#include "standing.hpp"

#include <cstdlib>
#include <malloc.h>
#include <sys/prctl.h>
#include <syslog.h>

int main()
{
    using namespace korv;
    faultled::SystemEffects effects;
    // Not dumpable: a process of the same user without CAP_SYS_PTRACE (a
    // compromised LED script) cannot open this one's /proc/<pid>/mem or
    // attach to it. Without that the daemon does not run.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    {
        effects.log(LOG_ERR, "Could not make fault_led_monitor non-dumpable");
        return EXIT_FAILURE;
    }
    faultled::FaultLedMonitor monitor(effects);
    dbus::Result<dbus::Bus> bus = dbus::Bus::connectDefault();
    if (!bus)
    {
        effects.log(LOG_ERR, "No bus connection, fault_led_monitor exits",
                    {"ERROR", bus.error().what()});
        return EXIT_FAILURE;
    }
    // A match that fails (the bus daemon's limits, a lost connection)
    // would leave the monitor running deaf: end instead, so that the
    // service manager restarts it.
    faultled::StandingReader reader(*bus, monitor);
    const auto slots = faultled::addMatches(*bus, monitor, reader);
    if (!slots)
    {
        effects.log(LOG_ERR,
                    "Subscribing to a signal failed, fault_led_monitor exits",
                    {"RULE", slots.error().rule},
                    {"ERROR", slots.error().error.what()});
        return EXIT_FAILURE;
    }
    effects.log(LOG_INFO, faultled::addedMatchesMessage);
    // Subscribed first, then read: a change that comes between the two is
    // heard, and what stood before is read.
    reader.request();
    // Start-up leaves freed heap pages behind; give them back before the
    // monitor settles down to wait.
    malloc_trim(0);
    const dbus::SdBusError failed = bus->processForever({&reader.retryTimer()});
    // The bus is gone: say so and end with a failure status, so that the
    // service manager restarts the monitor.
    effects.log(LOG_ERR, "Bus processing failed, fault_led_monitor exits",
                {"ERROR", failed.what()});
    return EXIT_FAILURE;
}
