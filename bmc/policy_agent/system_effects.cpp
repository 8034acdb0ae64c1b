// SPDX-License-Identifier: Apache-2.0
// The daemon's effects outside the bus calls: the journal, the sender
// lookups and the shell.
#include "system_effects.hpp"

#include "journal.hpp"
#include "sender.hpp"

#include <cstdlib>
#include <sys/wait.h>

namespace korv::policy
{

void SystemEffects::writeEntry(int priority, const char* message,
                               std::span<const dbus::JournalField> fields)
{
    dbus::journalLogFields(priority, message, fields);
}

dbus::SenderIdentity SystemEffects::identifySender(const dbus::Message& msg)
{
    return dbus::identifySender(msg);
}

int SystemEffects::runShellCommand(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
    {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace korv::policy
