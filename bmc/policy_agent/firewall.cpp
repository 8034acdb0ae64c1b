// SPDX-License-Identifier: Apache-2.0
#include "firewall.hpp"

#include "journal.hpp"

#include <string>

namespace korv::policy
{

namespace
{

using dbus::journalLog;

/** iptables' exit status for a check or delete that found no such rule. */
constexpr int noSuchRule = 1;

/** More copies of one rule than anyone would add by hand: a firewall that
 *  keeps answering "present" after this many deletions is not trusted. */
constexpr int maxRuleCopies = 16;

enum class RuleCheck
{
    present,
    absent,
    unknown,
};

/** Whether the port's DROP rule is in the INPUT chain; the check's
 *  complaint about a missing rule is not wanted in the journal. */
RuleCheck checkDropRule(const char* port)
{
    std::string check = dropRuleCommand("-C", port);
    check += " 2>/dev/null";
    const int status = runShellCommand(check);
    if (status == 0)
    {
        return RuleCheck::present;
    }
    if (status == noSuchRule)
    {
        return RuleCheck::absent;
    }
    journalLog(3, "Could not check the firewall, left as it is", "COMMAND=%s",
               check.c_str(), "STATUS=%d", status);
    return RuleCheck::unknown;
}

/** Runs a command that changes the firewall and logs it; a failure is
 *  logged too. Whether it worked. */
bool changeFirewall(const std::string& command)
{
    const int status = runShellCommand(command);
    journalLog(6, command.c_str());
    if (status != 0)
    {
        journalLog(3, "Changing the firewall failed", "COMMAND=%s",
                   command.c_str(), "STATUS=%d", status);
        return false;
    }
    return true;
}

void closePort(const char* port)
{
    switch (checkDropRule(port))
    {
        case RuleCheck::present:
            journalLog(6, "Port already closed", "PORT=%s", port);
            return;
        case RuleCheck::unknown:
            return;
        case RuleCheck::absent:
            changeFirewall(dropRuleCommand("-A", port));
            return;
    }
}

void openPort(const char* port)
{
    const std::string remove = dropRuleCommand("-D", port);
    for (int deleted = 0;; ++deleted)
    {
        switch (checkDropRule(port))
        {
            case RuleCheck::absent:
                if (deleted == 0)
                {
                    journalLog(6, "Port already open", "PORT=%s", port);
                }
                return;
            case RuleCheck::unknown:
                return;
            case RuleCheck::present:
                break;
        }
        if (deleted == maxRuleCopies)
        {
            journalLog(3, "Drop rules keep coming back, port left closed",
                       "PORT=%s", port);
            return;
        }
        if (!changeFirewall(remove))
        {
            return;
        }
    }
}

} // namespace

void applyPortGate(const PortGate& gate)
{
    if (gate.closed)
    {
        closePort(gate.port);
    }
    else
    {
        openPort(gate.port);
    }
}

} // namespace korv::policy
