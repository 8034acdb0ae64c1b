// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace korv::policy
{

struct Agent;

/** What the agent does that is not a reaction to a signal, run after the
 *  subscriptions are registered and before the loop: systemd is asked for
 *  its unit signals, and the IPMI support target, the remote-access
 *  firewall and the watchdog converger's goal are brought to the settings
 *  as they stand. Each failure is written to the journal and the agent
 *  goes on to its loop. */
void runStartupAction(Agent& agent);

} // namespace korv::policy
