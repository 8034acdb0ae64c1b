// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the fault-LED monitor did, in order, as readable lines, for its unit
// tests and its fuzz target alike:
//   "<priority> <message>[ NAME=value]..."  a journal entry;
//   "run <command>"                          the LED script run;
//   "ignored <sender> UID=<uid>[ ERROR=<error>]"  a sender not acted for.
// Every sender is the connection ":1.42" of senderUid's user (root unless
// a test says else); nothing stands for a lookup that failed.

#include "monitor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korv::faultled::test
{

class RecordingEffects : public Effects
{
public:
    void writeEntry(int priority, const char* message, EntryField first,
                    EntryField second) override
    {
        std::string line = std::to_string(priority) + " " + message;
        for (const EntryField& field : {first, second})
        {
            if (field.name != nullptr)
            {
                line += std::string(" ") + field.name + "=" + field.value;
            }
        }
        events.push_back(line);
    }

    void runCommand(const char* commandLine) override
    {
        events.push_back(std::string("run ") + commandLine);
    }

    dbus::SenderIdentity identifySender(sd_bus_message*) override
    {
        ++senderLookups;
        return {":1.42", senderUid, senderUid ? "" : "lookup failed"};
    }

    void logIgnoredSender(const dbus::SenderIdentity& who) override
    {
        events.push_back(ignoredLine(who));
    }

    /** The line logIgnoredSender records for who. */
    static std::string ignoredLine(const dbus::SenderIdentity& who)
    {
        return "ignored " + who.sender +
               " UID=" + (who.uid ? std::to_string(*who.uid) : "") +
               (who.error.empty() ? "" : " ERROR=" + who.error);
    }

    std::vector<std::string> events;
    std::optional<uint32_t> senderUid = 0;
    int senderLookups = 0;
};

} // namespace korv::faultled::test
