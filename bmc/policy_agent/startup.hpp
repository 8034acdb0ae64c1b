// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace korv::policy
{

/** The agent's one action that is not a reaction to a signal, run after
 *  the subscriptions are registered and before the loop. A failure is
 *  written to the journal and the agent goes on to its loop. */
void runStartupAction();

} // namespace korv::policy
