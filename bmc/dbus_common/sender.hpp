// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korv::dbus
{

/** Who sent a message, as the bus daemon knows it. */
struct SenderIdentity
{
    /** The sender's unique connection name; empty when the message has
     *  none (it did not come through a bus daemon). */
    std::string sender;
    /** The Unix user the bus daemon recorded for that connection when it
     *  connected; nothing when it could not be had. */
    std::optional<uint32_t> uid;
    /** Why uid is missing; empty when it is known. */
    std::string error;

    bool isRoot() const noexcept
    {
        return uid.has_value() && *uid == 0;
    }
};

/** value in decimal, NUL-terminated, without leading zeros ("0" for 0). */
std::array<char, 11> decimalText(uint32_t value);

/** Asks the bus daemon on the connection msg arrived on for the Unix user
 *  of msg's sender (org.freedesktop.DBus.GetConnectionUnixUser on the
 *  sender's unique name). The daemon writes the sender field itself, so a
 *  process cannot claim another's name, and no credentials carried in the
 *  message are consulted. A failed lookup (no sender, the sender already
 *  gone, no bus) leaves the user unknown with the reason in error. */
[[nodiscard]] SenderIdentity identifySender(const Message& msg);

/** MESSAGE of the entry for a signal not acted on because its sender does
 *  not run as root. */
inline constexpr const char* ignoredSenderMessage =
    "Ignored a signal whose sender is not root";

/** Writes that entry at priority 3 with SENDER= and UID= (empty when
 *  unknown), and ERROR= with the lookup's error when there was one. */
void logIgnoredSender(const SenderIdentity& who);

} // namespace korv::dbus
