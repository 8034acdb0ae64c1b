// SPDX-License-Identifier: Apache-2.0
#include "firewall.hpp"

#include <string>

namespace korv::policy
{

namespace
{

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
RuleCheck checkDropRule(AgentEffects& effects, const char* port)
{
    std::string check = dropRuleCommand("-C", port);
    check += " 2>/dev/null";
    const int status = effects.runShellCommand(check);
    if (status == 0)
    {
        return RuleCheck::present;
    }
    if (status == noSuchRule)
    {
        return RuleCheck::absent;
    }
    effects.log(3, "Could not check the firewall, left as it is",
                {{"COMMAND", check}, {"STATUS", printed("%d", status)}});
    return RuleCheck::unknown;
}

/** Runs a command that changes the firewall and logs it; a failure is
 *  logged too. Whether it worked. */
bool changeFirewall(AgentEffects& effects, const std::string& command)
{
    const int status = effects.runShellCommand(command);
    effects.log(6, command.c_str());
    if (status != 0)
    {
        effects.log(3, "Changing the firewall failed",
                    {{"COMMAND", command}, {"STATUS", printed("%d", status)}});
        return false;
    }
    return true;
}

void closePort(AgentEffects& effects, const char* port)
{
    switch (checkDropRule(effects, port))
    {
        case RuleCheck::present:
            effects.log(6, "Port already closed", {{"PORT", port}});
            return;
        case RuleCheck::unknown:
            return;
        case RuleCheck::absent:
            changeFirewall(effects, dropRuleCommand("-A", port));
            return;
    }
}

void openPort(AgentEffects& effects, const char* port)
{
    const std::string remove = dropRuleCommand("-D", port);
    for (int deleted = 0;; ++deleted)
    {
        switch (checkDropRule(effects, port))
        {
            case RuleCheck::absent:
                if (deleted == 0)
                {
                    effects.log(6, "Port already open", {{"PORT", port}});
                }
                return;
            case RuleCheck::unknown:
                return;
            case RuleCheck::present:
                break;
        }
        if (deleted == maxRuleCopies)
        {
            effects.log(3, "Drop rules keep coming back, port left closed",
                        {{"PORT", port}});
            return;
        }
        if (!changeFirewall(effects, remove))
        {
            return;
        }
    }
}

} // namespace

void applyPortGate(AgentEffects& effects, const PortGate& gate)
{
    if (gate.closed)
    {
        closePort(effects, gate.port);
    }
    else
    {
        openPort(effects, gate.port);
    }
}

} // namespace korv::policy
