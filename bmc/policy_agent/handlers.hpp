// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "agent.hpp"
#include "effects.hpp"
#include "sdbus.hpp"

#include <systemd/sd-bus.h>

namespace korv::policy
{

// The handlers, one per subscription. Each is a plain sd-bus message
// callback whose user data is the Agent: the error slot is left untouched,
// and 0 returned so that other matches on the same message still run.
int onPciTemperatureCritical(sd_bus_message* msg, void* agent,
                             sd_bus_error* retError);
int onTotalPowerChanged(sd_bus_message* msg, void* agent,
                        sd_bus_error* retError);
int onServiceAttributesChanged(sd_bus_message* msg, void* agent,
                               sd_bus_error* retError);
int onBmcWatchdogChanged(sd_bus_message* msg, void* agent,
                         sd_bus_error* retError);
int onIpmiSupportChanged(sd_bus_message* msg, void* agent,
                         sd_bus_error* retError);
/** systemd's news of the watchdog unit: the converger looks again. */
int onWatchdogUnitChanged(sd_bus_message* msg, void* agent,
                          sd_bus_error* retError);

/** Mirrors the out-of-band IPMI support setting onto its systemd target:
 *  starts "ipmi-oob-support.target" when functional, stops it otherwise.
 *  Used by onIpmiSupportChanged and by the start-up action. Fails with the
 *  unit call's SdBusError. */
dbus::Result<void> applyIpmiSupport(AgentEffects& effects, bool functional);

/** Sets the converger's goal: the watchdog command for the agent's
 *  timeouts when enabled and neither timeout is 0, no command otherwise. */
void serveWatchdog(Agent& agent, bool enabled);

} // namespace korv::policy
