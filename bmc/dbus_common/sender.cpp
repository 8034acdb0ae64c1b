// SPDX-License-Identifier: Apache-2.0
#include "sender.hpp"

#include "journal.hpp"
#include "property_map.hpp"

#include <string>

namespace korv::dbus
{

namespace
{

constexpr const char* busDaemonName = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";

Result<uint32_t> askUnixUser(sd_bus* raw, const std::string& sender)
{
    Bus bus = Bus::adopt(sd_bus_ref(raw));
    Result<Message> call = bus.newMethodCall(
        busDaemonName, busDaemonPath, busDaemonName, "GetConnectionUnixUser");
    if (!call)
    {
        return call.error();
    }
    if (auto appended = appendText(*call, sender.c_str()); !appended)
    {
        return appended.error();
    }
    Result<Message> reply = bus.call(*call);
    if (!reply)
    {
        return reply.error();
    }
    return readBasic<uint32_t>(reply->get());
}

} // namespace

SenderIdentity identifySender(const Message& msg)
{
    SenderIdentity who;
    const char* sender = sd_bus_message_get_sender(msg.get());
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
    Result<uint32_t> uid = askUnixUser(bus, who.sender);
    if (uid.has_value())
    {
        who.uid = *uid;
    }
    else
    {
        who.error = uid.error().what();
    }
    return who;
}

void logIgnoredSender(const SenderIdentity& who)
{
    const std::string uid = who.uid.has_value() ? std::to_string(*who.uid) : "";
    if (who.error.empty())
    {
        journalLog(3, ignoredSenderMessage, "SENDER=%s", who.sender.c_str(),
                   "UID=%s", uid.c_str());
    }
    else
    {
        journalLog(3, ignoredSenderMessage, "SENDER=%s", who.sender.c_str(),
                   "UID=%s", uid.c_str(), "ERROR=%s", who.error.c_str());
    }
}

} // namespace korv::dbus
