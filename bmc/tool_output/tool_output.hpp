// SPDX-License-Identifier: Apache-2.0
#pragma once

// The end of a tool's run: its results are on standard output, and a run
// whose results could not all be written there (a full disk, a closed
// pipe) has not done its job, whatever the operation's own outcome.

#include <cstdio>

namespace korv::tool_output
{

/** Flushes and closes out. When anything written to out was lost, tells so
 *  on err ("Unable to write the results", with the system's error text
 *  when it is known) and returns false. */
bool closeOutput(FILE* out, FILE* err);

} // namespace korv::tool_output
