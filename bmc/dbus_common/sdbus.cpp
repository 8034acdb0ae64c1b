// SPDX-License-Identifier: Apache-2.0
#include "sdbus.hpp"

#include "journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <time.h>

namespace korv::dbus
{

namespace
{

// Accepts errno in either sign convention: -5 and 5 both become 5.
int positive(int error)
{
    return error < 0 ? -error : error;
}

} // namespace

// Takes the name and description from sd-bus's own errno mapping through a temporary ErrorRecord.
// If sd-bus leaves either one null, that member keeps its default.
SdBusError::SdBusError(int error, std::string step) :
    errorNumber_(positive(error)), step_(std::move(step))
{
    // Let sd-bus name the errno the way it names it on the wire
    // ("System.Error.ENOENT") together with its strerror text.
    ErrorRecord record;
    sd_bus_error_set_errno(&record.error, errorNumber_);
    if (record.error.name != nullptr)
    {
        name_ = record.error.name;
    }
    if (record.error.message != nullptr)
    {
        description_ = record.error.message;
    }
    compose();
}

// Prefers the name and message of an error the call itself set, such as a method-call reply error.
// It falls back to the errno form when busError is unset.
SdBusError::SdBusError(int error, const sd_bus_error& busError,
                       std::string step) :
    errorNumber_(positive(error)),
    step_(std::move(step))
{
    if (sd_bus_error_is_set(&busError))
    {
        name_ = busError.name;
        if (busError.message != nullptr)
        {
            description_ = busError.message;
        }
    }
    else
    {
        *this = SdBusError(error, std::move(step_));
        return;
    }
    compose();
}

SdBusError::SdBusError(const SdBusError& other) = default;
SdBusError::SdBusError(SdBusError&& other) noexcept = default;
SdBusError& SdBusError::operator=(const SdBusError& other) = default;
SdBusError& SdBusError::operator=(SdBusError&& other) noexcept = default;
SdBusError::~SdBusError() = default;

// For example, step "sd_bus_add_match" gives "sd_bus_add_match: <name>: <description>".
void SdBusError::compose()
{
    text_ = step_ + ": " + name_ + ": " + description_;
}

// sd-bus returns -errno on failure. Non-negative results pass through as the value, so callers can
// use counts and flags such as at_end's 1 or 0.
Result<int> check(int result, const char* step)
{
    if (result < 0)
    {
        return SdBusError(-result, step);
    }
    return result;
}

std::string Message::path() const
{
    const char* p = sd_bus_message_get_path(msg_);
    // A message without a path yields the empty text.
    return p != nullptr ? p : "";
}

Result<void> appendText(const Message& msg, const char* text)
{
    if (auto r = check(
            sd_bus_message_append_basic(msg.get(), SD_BUS_TYPE_STRING, text),
            "sd_bus_message_append_basic string");
        !r.has_value())
    {
        return r.error();
    }
    return {};
}

// A missing bus is fatal. It logs at priority 3 with the program's short name and exits with
// EXIT_FAILURE, so callers only ever receive a connected Bus.
Bus Bus::openDefault()
{
    Result<Bus> bus = connectDefault();
    if (!bus)
    {
        std::string message = "No bus connection, ";
        message += program_invocation_short_name;
        message += " exits";
        journalLog(3, message.c_str(), "ERROR=%s", bus.error().what());
        std::exit(EXIT_FAILURE);
    }
    return std::move(*bus);
}

Result<Bus> Bus::connectDefault()
{
    sd_bus* bus = nullptr;
    if (auto r = check(sd_bus_default(&bus), "sd_bus_default"); !r.has_value())
    {
        return r.error();
    }
    return adopt(bus);
}

Result<Slot> Bus::addMatch(const char* rule, sd_bus_message_handler_t handler,
                           void* userData)
{
    sd_bus_slot* slot = nullptr;
    if (auto r = check(sd_bus_add_match(bus_, &slot, rule, handler, userData),
                       "sd_bus_add_match");
        !r.has_value())
    {
        return r.error();
    }
    return Slot::adopt(slot);
}

Result<Message> Bus::newMethodCall(const char* destination, const char* path,
                                   const char* interface, const char* member)
{
    sd_bus_message* msg = nullptr;
    if (auto r = check(sd_bus_message_new_method_call(bus_, &msg, destination,
                                                      path, interface, member),
                       "sd_bus_message_new_method_call");
        !r.has_value())
    {
        return r.error();
    }
    return Message::adopt(msg);
}

// Blocks until the reply arrives. A timeout of 0 leaves the timeout to sd-bus's default. On
// failure the error from record carries the peer's error name when one was sent.
Result<Message> Bus::call(const Message& call, const char* step)
{
    ErrorRecord record;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus_, call.get(), 0, &record.error, &reply);
    if (r < 0)
    {
        return SdBusError(r, record.error, step);
    }
    return Message::adopt(reply);
}

// The handler runs later, from sd_bus_process inside the processing loop. Dropping the returned
// slot is left to Slot.
Result<Slot> Bus::callAsync(const Message& call,
                            sd_bus_message_handler_t handler, void* userData,
                            uint64_t timeoutUsec)
{
    sd_bus_slot* slot = nullptr;
    if (auto r = check(sd_bus_call_async(bus_, &slot, call.get(), handler,
                                         userData, timeoutUsec),
                       "sd_bus_call_async");
        !r.has_value())
    {
        return r.error();
    }
    return Slot::adopt(slot);
}

Result<int> Bus::processDiscard()
{
    // A null reply pointer lets sd-bus drop any message that no match or handler claimed. The
    // result is positive when something was processed.
    return check(sd_bus_process(bus_, nullptr), "sd_bus_process discard");
}

int Bus::waitForever()
{
    // UINT64_MAX means no timeout in sd_bus_wait.
    return sd_bus_wait(bus_, std::numeric_limits<uint64_t>::max());
}

// Returns only when sd_bus_process fails. Each pass processes once, fires due timers and then
// waits until the nearest timer is due.
SdBusError Bus::processForever(std::initializer_list<Timer*> timers)
{
    for (;;)
    {
        if (auto processed = processDiscard(); !processed.has_value())
        {
            return processed.error();
        }
        // With no timers, or none armed, each remaining() is the maximum, so the wait has no
        // timeout.
        uint64_t wait = std::numeric_limits<uint64_t>::max();
        for (Timer* timer : timers)
        {
            timer->fireIfDue(monotonicUsec());
            // Read after firing, so a callback that re-armed its timer is counted in this wait.
            wait = std::min(wait, timer->remaining(monotonicUsec()));
        }
        // A failed wait (a lost connection) shows in the next pass. A
        // timer's callback may have queued messages: the wait then returns
        // at once.
        static_cast<void>(sd_bus_wait(bus_, wait));
    }
}

uint64_t monotonicUsec() noexcept
{
    // For example, tv_sec 2 and tv_nsec 500000 give 2000000 + 500 = 2000500 µs.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanoseconds fit 32 bits: a 32-bit division by a constant is a
    // multiplication, where a 64-bit one would call the run-time's
    // division routine.
    return static_cast<uint64_t>(now.tv_sec) * 1000000U +
           static_cast<uint32_t>(now.tv_nsec) / 1000U;
}

void Timer::armIn(uint64_t delayUsec) noexcept
{
    const uint64_t now = monotonicUsec();
    // Clamps so that now + delay neither overflows nor reaches the notArmed marker. A delay of 0
    // is due at once and fires on the next pass.
    due_ = delayUsec >= notArmed - now ? notArmed - 1 : now + delayUsec;
}

uint64_t Timer::remaining(uint64_t now) const noexcept
{
    // Unarmed: no limit on the wait. Past due: 0, so the wait returns at once.
    if (!armed())
    {
        return std::numeric_limits<uint64_t>::max();
    }
    return due_ > now ? due_ - now : 0;
}

void Timer::fireIfDue(uint64_t now)
{
    if (armed() && due_ <= now)
    {
        // Disarms before the callback, so a callback that re-arms its own timer keeps the new
        // deadline.
        disarm();
        callback_(userData_);
    }
}

namespace details
{

void failResultAccess(const char* access, const char* error) noexcept
{
    // With an empty error text the ": " separator is dropped and only the access text is logged.
    // It then aborts.
    journalLog(3, "Result misused", "ERROR=%s%s%s", access,
               *error != '\0' ? ": " : "", error);
    std::abort();
}

} // namespace details

} // namespace korv::dbus
