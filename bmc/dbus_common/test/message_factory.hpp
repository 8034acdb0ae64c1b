// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace korv::dbus::test
{

/** The result of an sd-bus call that builds a test's input; a failure is
 *  a fault of the test itself and ends it with the call's name. */
inline int built(int result, const char* step)
{
    if (result < 0)
    {
        throw std::runtime_error(std::string(step) + ": " +
                                 std::strerror(-result));
    }
    return result;
}

/** Builds sealed signal messages for decoding tests, without a bus daemon:
 *  the bus sits on one end of a socketpair and is never authenticated. */
class MessageFactory
{
public:
    MessageFactory()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) < 0)
        {
            throw std::runtime_error("socketpair");
        }
        sd_bus* bus = nullptr;
        built(sd_bus_new(&bus), "sd_bus_new");
        bus_ = Bus::adopt(bus);
        built(sd_bus_set_fd(bus, fds_[0], fds_[0]), "sd_bus_set_fd");
        built(sd_bus_start(bus), "sd_bus_start");
    }
    MessageFactory(const MessageFactory&) = delete;
    MessageFactory& operator=(const MessageFactory&) = delete;
    ~MessageFactory()
    {
        // With the peer gone the bus's final flush fails at once instead of
        // waiting for an authentication that never comes.
        close(fds_[1]);
        bus_ = Bus();
    }

    /** A PropertiesChanged signal whose body fill() appends; the message
     *  comes back sealed and positioned at the start of its body. The
     *  sender, when given, is the unique name the bus daemon would have
     *  written. */
    Message signal(const char* path,
                   const std::function<void(sd_bus_message*)>& fill,
                   const char* sender = nullptr)
    {
        sd_bus_message* raw = nullptr;
        built(sd_bus_message_new_signal(bus_.get(), &raw, path,
                                        "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged"),
              "sd_bus_message_new_signal");
        Message msg = Message::adopt(raw);
        fill(raw);
        if (sender != nullptr)
        {
            built(sd_bus_message_set_sender(raw, sender),
                  "sd_bus_message_set_sender");
        }
        built(sd_bus_message_seal(raw, ++cookie_, 0), "sd_bus_message_seal");
        built(sd_bus_message_rewind(raw, 1), "sd_bus_message_rewind");
        return msg;
    }

private:
    int fds_[2] = {-1, -1};
    Bus bus_;
    uint64_t cookie_ = 0;
};

} // namespace korv::dbus::test
