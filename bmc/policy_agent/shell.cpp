// SPDX-License-Identifier: Apache-2.0
// The agent's one way to the system shell, in a file of its own so that a
// test build can link a recording stand-in in its place.
#include "actions.hpp"

#include <cstdlib>

namespace korv::policy
{

void runShellCommand(const std::string& command)
{
    // A failing command is not detected by design: the caller logs the
    // command all the same.
    [[maybe_unused]] int status = std::system(command.c_str());
}

} // namespace korv::policy
