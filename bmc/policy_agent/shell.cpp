// SPDX-License-Identifier: Apache-2.0
// The agent's one way to the system shell, in a file of its own so that a
// test build can link a recording stand-in in its place.
#include "actions.hpp"

#include <cstdlib>
#include <sys/wait.h>

namespace korv::policy
{

int runShellCommand(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
    {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace korv::policy
