// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "actions.hpp"
#include "sdbus.hpp"

#include <systemd/sd-bus.h>

namespace korv::policy
{

// PropertiesChanged handlers, one per subscription. Each is a plain sd-bus
// message callback: no user data, the error slot left untouched, and 0
// returned so that other matches on the same message still run.
int onPciTemperatureCritical(sd_bus_message* msg, void* userData,
                             sd_bus_error* retError);
int onTotalPowerChanged(sd_bus_message* msg, void* userData,
                        sd_bus_error* retError);
int onServiceAttributesChanged(sd_bus_message* msg, void* userData,
                               sd_bus_error* retError);
int onBmcWatchdogChanged(sd_bus_message* msg, void* userData,
                         sd_bus_error* retError);
int onIpmiSupportChanged(sd_bus_message* msg, void* userData,
                         sd_bus_error* retError);

/** Mirrors the out-of-band IPMI support setting onto its systemd target:
 *  starts "ipmi-oob-support.target" when functional, stops it otherwise.
 *  Used by onIpmiSupportChanged and by the start-up action. Fails with the
 *  unit call's SdBusError. */
dbus::Result<void> applyIpmiSupport(bool functional);

/** The watchdog timeouts the agent holds: read at start-up, then changed
 *  by the settings signals. */
WatchdogTimeouts& watchdogTimeouts();

/** Serves the watchdog command for the held timeouts when enabled and
 *  neither timeout is 0 (see serveWatchdogCommand): a command that is
 *  already running is left alone with a priority-6 entry saying so; a
 *  command started, or whose start failed, is logged at priority 6 as
 *  the command's text. Fails with the unit calls' SdBusError. */
dbus::Result<void> serveWatchdog(bool enabled);

} // namespace korv::policy
