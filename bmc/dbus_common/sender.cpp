// SPDX-License-Identifier: Apache-2.0
#include "sender.hpp"

#include "journal.hpp"
#include "property_map.hpp"

#include <array>
#include <string>

namespace korv::dbus
{

namespace
{

// The bus daemon's own well-known name, used below as both the destination and the interface of
// the GetConnectionUnixUser call.
constexpr const char* busDaemonName = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";

// Makes a blocking round trip to the bus daemon and reads the single uint32 of its reply. A failed
// call, for example when the sender has already disconnected, comes back with the daemon's error
// record and the step "sd_bus_call". A reply that cannot be read comes back with readBasic's
// error.
Result<uint32_t> askUnixUser(sd_bus* bus, const char* sender)
{
    ErrorRecord record;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus, busDaemonName, busDaemonPath,
                                     busDaemonName, "GetConnectionUnixUser",
                                     &record.error, &raw, "s", sender);
    if (r < 0)
    {
        return SdBusError(r, record.error, "sd_bus_call");
    }
    // Adopting hands the reference that sd_bus_call_method returned to reply, so the message is
    // released when the function returns, after readBasic has read it.
    const Message reply = Message::adopt(raw);
    return readBasic<uint32_t>(reply.get());
}

} // namespace

SenderIdentity identifySender(const Message& msg)
{
    SenderIdentity who;
    const char* sender = sd_bus_message_get_sender(msg.get());
    // Only messages routed through a bus daemon carry a sender. Without one there is nothing to
    // ask about, so uid stays empty and error says why.
    if (sender == nullptr)
    {
        who.error = "the message names no sender";
        return who;
    }
    who.sender = sender;
    sd_bus* bus = sd_bus_message_get_bus(msg.get());
    if (bus == nullptr)
    {
        who.error = "the message belongs to no bus";
        return who;
    }
    Result<uint32_t> uid = askUnixUser(bus, sender);
    if (uid.has_value())
    {
        // On success error stays empty, and logIgnoredSender uses that to choose the entry without
        // ERROR=.
        who.uid = *uid;
    }
    else
    {
        who.error = uid.error().what();
    }
    return who;
}

// By subtracting powers of ten: the BMC's core has no divide instruction,
// and std::to_string would link the run-time's division routine and digit
// table into every daemon.
std::array<char, 11> decimalText(uint32_t value)
{
    // Example with 305: the powers from 1000000000 down to 1000 each yield '0' while length is 0,
    // so they are skipped. 100 is subtracted three times, giving '3'. 10 gives '0', which is kept
    // because length is now 1. 1 gives '5', so the text is "305". For 0, only the power == 1 test
    // writes the single '0'. There are at most ten digits, so text[10] stays NUL from the {}
    // initialisation.
    static constexpr std::array<uint32_t, 10> powers = {
        1000000000U, 100000000U, 10000000U, 1000000U, 100000U,
        10000U,      1000U,      100U,      10U,      1U};
    std::array<char, 11> text{};
    std::size_t length = 0;
    for (const uint32_t power : powers)
    {
        char digit = '0';
        while (value >= power)
        {
            value -= power;
            ++digit;
        }
        if (digit != '0' || length != 0 || power == 1U)
        {
            text[length++] = digit;
        }
    }
    return text;
}

void logIgnoredSender(const SenderIdentity& who)
{
    // An unknown uid gives an all-NUL array, which prints as an empty UID= field.
    const std::array<char, 11> uid =
        who.uid.has_value() ? decimalText(*who.uid) : std::array<char, 11>{};
    // ERROR= is added only when the lookup failed, so the two calls differ only in that extra
    // field pair.
    if (who.error.empty())
    {
        journalLog(3, ignoredSenderMessage, "SENDER=%s", who.sender.c_str(),
                   "UID=%s", uid.data());
    }
    else
    {
        journalLog(3, ignoredSenderMessage, "SENDER=%s", who.sender.c_str(),
                   "UID=%s", uid.data(), "ERROR=%s", who.error.c_str());
    }
}

} // namespace korv::dbus
