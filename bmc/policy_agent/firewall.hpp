// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "actions.hpp"
#include "effects.hpp"

namespace korv::policy
{

/** Brings a port's DROP rule to what its setting asks for: exactly one
 *  rule while the service is disabled and none while it is enabled,
 *  whatever the firewall held before. The settings service announces a
 *  setting again each time it starts, and the agent applies the settings
 *  each time it starts, so one state may arrive any number of times: the
 *  rule is appended only when a check finds it missing, and every copy is
 *  deleted when the port opens.
 *
 *  Each command that changes the firewall is logged at priority 6 after
 *  it ran, with the command as the message; a port already as asked gets
 *  a priority-6 entry saying so. A check that cannot tell (iptables
 *  failing otherwise than with "no such rule") changes nothing and is
 *  logged at priority 3, and so is a change that fails (with the command
 *  and its status). The commands run, and the entries are written,
 *  through effects. */
void applyPortGate(AgentEffects& effects, const PortGate& gate);

} // namespace korv::policy
