// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <type_traits>
#include <utility>
#include <variant>

namespace korv::dbus
{

/** RAII holder for an sd_bus_error record. */
struct ErrorRecord
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ErrorRecord() = default;
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;
    ~ErrorRecord()
    {
        sd_bus_error_free(&error);
    }
};

/** The error of every failing sd-bus step.
 *
 *  It keeps the negated errno of the failed call, the D-Bus error name and
 *  message when the bus supplied them (a method-call error reply) or the
 *  ones sd-bus derives from the errno otherwise, and the short text naming
 *  the step that failed (such as "sd_bus_call noreply").
 *
 *  The daemons are built without C++ exceptions, so that they need no
 *  exception run-time: a failing step hands its SdBusError back in a
 *  Result, and each caller passes it on or handles it where an exception
 *  would have been caught. */
class [[nodiscard]] SdBusError
{
public:
    /** From a negative (or positive) errno result. */
    SdBusError(int error, std::string step);
    /** From an error record filled by sd-bus; error is the call's result. */
    SdBusError(int error, const sd_bus_error& busError, std::string step);
    // Out of line: an error is handed back from many places, and inlined
    // copies and destructions of its four texts would repeat at each.
    SdBusError(const SdBusError& other);
    SdBusError(SdBusError&& other) noexcept;
    SdBusError& operator=(const SdBusError& other);
    SdBusError& operator=(SdBusError&& other) noexcept;
    ~SdBusError();

    int errorNumber() const noexcept
    {
        return errorNumber_;
    }
    const std::string& name() const noexcept
    {
        return name_;
    }
    const std::string& description() const noexcept
    {
        return description_;
    }
    const std::string& step() const noexcept
    {
        return step_;
    }
    /** "<step>: <error name>: <error message>". */
    const char* what() const noexcept
    {
        return text_.c_str();
    }

private:
    void compose();

    int errorNumber_;
    std::string name_;
    std::string description_;
    std::string step_;
    std::string text_;
};

namespace details
{

/** Ends the process after a priority-3 "Result misused" journal entry
 *  naming the access and the error held, if any: a Result was read the
 *  wrong way (its value while it holds an error, or its error while it
 *  holds a value). A fault of the program, never of its input. */
[[noreturn]] void failResultAccess(const char* access,
                                   const char* error) noexcept;

/** Whether the accessors std::expected leaves unchecked (operator*,
 *  operator->, error()) are checked here too: in every build without
 *  NDEBUG, as assert() is, so that the unit tests, the sanitizer build and
 *  the virtual board catch a misuse. */
#ifdef NDEBUG
inline constexpr bool checkedAccess = false;
#else
inline constexpr bool checkedAccess = true;
#endif

/** The error's text for the misuse entry, when the error type has one. */
template <typename E>
const char* errorText(const E& error) noexcept
{
    if constexpr (requires { error.what(); })
    {
        return error.what();
    }
    else
    {
        return "";
    }
}

} // namespace details

/** A value of type T, or the error E (by default the SdBusError of the
 *  step that failed to produce it).
 *
 *  It follows std::expected's names and meaning, so that moving to
 *  std::expected once the toolchains have it is a matter of spelling:
 *  - has_value(), and an explicit conversion to bool, which is left out
 *    where T is a number or bool: `if (r)` on a Result<bool> would test
 *    success and read like a test of the value, so such code must say
 *    has_value();
 *  - value() ends the process with a journal entry when the Result holds
 *    an error (std::expected throws, and the daemons have no exceptions);
 *  - operator*, operator-> and error() are checked the same way in builds
 *    without NDEBUG (std::expected leaves them undefined);
 *  - value_or(fallback);
 *  - unlike std::expected, an error converts to a Result implicitly
 *    (`return r.error();`); std::expected needs std::unexpected there. */
template <typename T, typename E = SdBusError>
class [[nodiscard]] Result
{
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : state_(std::in_place_index<0>, std::move(value))
    {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error))
    {}

    bool has_value() const noexcept
    {
        return state_.index() == 0;
    }
    explicit operator bool() const noexcept requires(!std::is_arithmetic_v<T>)
    {
        return has_value();
    }

    /** The value; a Result holding an error ends the process. */
    T& value() &
    {
        requireValue("value() of an error", true);
        return *std::get_if<0>(&state_);
    }
    const T& value() const&
    {
        requireValue("value() of an error", true);
        return *std::get_if<0>(&state_);
    }
    T&& value() &&
    {
        requireValue("value() of an error", true);
        return std::move(*std::get_if<0>(&state_));
    }

    /** The value, or fallback when the Result holds an error. */
    template <typename U>
    T value_or(U&& fallback) const&
    {
        return has_value() ? *std::get_if<0>(&state_)
                           : static_cast<T>(std::forward<U>(fallback));
    }
    template <typename U>
    T value_or(U&& fallback) &&
    {
        return has_value() ? std::move(*std::get_if<0>(&state_))
                           : static_cast<T>(std::forward<U>(fallback));
    }

    /** The value; only when the step succeeded. */
    T& operator*() & noexcept
    {
        requireValue("operator* of an error", details::checkedAccess);
        return *std::get_if<0>(&state_);
    }
    const T& operator*() const& noexcept
    {
        requireValue("operator* of an error", details::checkedAccess);
        return *std::get_if<0>(&state_);
    }
    T&& operator*() && noexcept
    {
        requireValue("operator* of an error", details::checkedAccess);
        return std::move(*std::get_if<0>(&state_));
    }
    T* operator->() noexcept
    {
        requireValue("operator-> of an error", details::checkedAccess);
        return std::get_if<0>(&state_);
    }
    const T* operator->() const noexcept
    {
        requireValue("operator-> of an error", details::checkedAccess);
        return std::get_if<0>(&state_);
    }

    /** The error; only when the step failed. */
    const E& error() const& noexcept
    {
        if (details::checkedAccess && has_value())
        {
            details::failResultAccess("error() of a value", "");
        }
        return *std::get_if<1>(&state_);
    }

private:
    void requireValue(const char* access, bool check) const noexcept
    {
        if (check && !has_value())
        {
            details::failResultAccess(
                access, details::errorText(*std::get_if<1>(&state_)));
        }
    }

    std::variant<T, E> state_;
};

/** The outcome of a step that yields nothing: success, or its error. */
template <typename E>
class [[nodiscard]] Result<void, E>
{
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : error_(std::move(error))
    {}

    bool has_value() const noexcept
    {
        return !error_.has_value();
    }
    explicit operator bool() const noexcept
    {
        return has_value();
    }
    /** Nothing; a Result holding an error ends the process. */
    void value() const
    {
        requireValue("value() of an error", true);
    }
    void operator*() const noexcept
    {
        requireValue("operator* of an error", details::checkedAccess);
    }
    /** The error; only when the step failed. */
    const E& error() const& noexcept
    {
        if (details::checkedAccess && has_value())
        {
            details::failResultAccess("error() of a value", "");
        }
        return *error_;
    }

private:
    void requireValue(const char* access, bool check) const noexcept
    {
        if (check && !has_value())
        {
            details::failResultAccess(access, details::errorText(*error_));
        }
    }

    std::optional<E> error_;
};

/** result when it is not negative; SdBusError(-result, step) otherwise. */
Result<int> check(int result, const char* step);

/** Owning reference to an sd_bus_message. */
class Message
{
public:
    Message() = default;
    /** Takes a new reference on msg. */
    explicit Message(sd_bus_message* msg) : msg_(sd_bus_message_ref(msg))
    {}
    /** Adopts a reference the caller already owns. */
    static Message adopt(sd_bus_message* msg)
    {
        Message m;
        m.msg_ = msg;
        return m;
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    Message(Message&& other) noexcept : msg_(std::exchange(other.msg_, nullptr))
    {}
    Message& operator=(Message&& other) noexcept
    {
        std::swap(msg_, other.msg_);
        return *this;
    }
    ~Message()
    {
        sd_bus_message_unref(msg_);
    }

    sd_bus_message* get() const noexcept
    {
        return msg_;
    }
    /** The object path, or the empty text when the message has none. */
    std::string path() const;

private:
    sd_bus_message* msg_ = nullptr;
};

/** Appends one string argument to msg; fails with
 *  "sd_bus_message_append_basic string". */
Result<void> appendText(const Message& msg, const char* text);

/** Owning reference to an sd_bus_slot (a registered match). */
class Slot
{
public:
    Slot() = default;
    static Slot adopt(sd_bus_slot* slot)
    {
        Slot s;
        s.slot_ = slot;
        return s;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot(Slot&& other) noexcept : slot_(std::exchange(other.slot_, nullptr))
    {}
    Slot& operator=(Slot&& other) noexcept
    {
        std::swap(slot_, other.slot_);
        return *this;
    }
    ~Slot()
    {
        sd_bus_slot_unref(slot_);
    }
    sd_bus_slot* get() const noexcept
    {
        return slot_;
    }

private:
    sd_bus_slot* slot_ = nullptr;
};

/** The monotonic clock in microseconds, as the loop's timers count. */
uint64_t monotonicUsec() noexcept;

/** A one-shot deadline that the daemon's loop (Bus::processForever) keeps:
 *  once armed and due, the loop disarms it and runs its callback, between
 *  two processing passes, so the callback may send and re-arm. Work that
 *  must come back later (a retry, a check) waits here instead of sleeping
 *  in a handler, so the loop keeps serving every other signal. */
class Timer
{
public:
    using Callback = void (*)(void* userData);

    Timer(Callback callback, void* userData) noexcept :
        callback_(callback), userData_(userData)
    {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /** Due delayUsec from now; an earlier arming is replaced. */
    void armIn(uint64_t delayUsec) noexcept;
    void disarm() noexcept
    {
        due_ = notArmed;
    }
    bool armed() const noexcept
    {
        return due_ != notArmed;
    }
    /** Microseconds from now until due: 0 when overdue, UINT64_MAX when not
     *  armed. */
    uint64_t remaining(uint64_t now) const noexcept;
    /** When armed and due at now: disarms, then runs the callback. */
    void fireIfDue(uint64_t now);

private:
    static constexpr uint64_t notArmed = UINT64_MAX;

    Callback callback_;
    void* userData_;
    uint64_t due_ = notArmed;
};

/** Owning reference to an sd_bus connection. */
class Bus
{
public:
    Bus() = default;
    /** The process's default connection (sd_bus_default), which the
     *  daemon's start has already opened (connectDefault). A connection
     *  that cannot be had ends the daemon as connectDefault's failure
     *  does: a priority-3 "No bus connection, <program> exits" entry with
     *  the error, and a failure status, so that the service manager
     *  restarts it; an operation on a null connection would otherwise
     *  fail later with a misleading text. */
    static Bus openDefault();
    /** The default connection for a daemon's start, which cannot work
     *  without it: fails with sd_bus_default's error ("sd_bus_default"). */
    static Result<Bus> connectDefault();
    static Bus adopt(sd_bus* bus)
    {
        Bus b;
        b.bus_ = bus;
        return b;
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    Bus(Bus&& other) noexcept : bus_(std::exchange(other.bus_, nullptr))
    {}
    Bus& operator=(Bus&& other) noexcept
    {
        std::swap(bus_, other.bus_);
        return *this;
    }
    /** Drops this reference only: the default connection is shared by
     *  every user in the thread and stays open for the others. */
    ~Bus()
    {
        sd_bus_unref(bus_);
    }
    sd_bus* get() const noexcept
    {
        return bus_;
    }

    /** Registers a match and waits for the bus daemon to take it; fails
     *  with sd_bus_add_match's error ("sd_bus_add_match"), for example when
     *  the daemon's limit of match rules per connection is reached. */
    Result<Slot> addMatch(const char* rule, sd_bus_message_handler_t handler,
                          void* userData = nullptr);

    /** A new method call; fails with "sd_bus_message_new_method_call". */
    Result<Message> newMethodCall(const char* destination, const char* path,
                                  const char* interface, const char* member);

    /** Sends call and waits for its reply with the library's default
     *  timeout. A failed exchange or an error reply fails with the D-Bus
     *  error record and step as its text. */
    Result<Message> call(const Message& call, const char* step = "sd_bus_call");

    /** Sends call and returns at once; handler runs from the loop with the
     *  reply, or with an error reply of sd-bus's own when none came within
     *  timeoutUsec (0: the library's default) or the connection closed.
     *  The slot owns the pending call: dropping it cancels the call, and
     *  the handler is not run. Fails with "sd_bus_call_async". */
    Result<Slot> callAsync(const Message& call,
                           sd_bus_message_handler_t handler, void* userData,
                           uint64_t timeoutUsec = 0);

    /** One sd_bus_process pass, not asking for the message back.
     *  Fails with "sd_bus_process discard" on a negative result. */
    Result<int> processDiscard();

    /** sd_bus_wait with no time limit; the result is returned unchecked. */
    [[nodiscard]] int waitForever();

    /** The daemons' loop: one processing pass, then the timers that are
     *  due, then a wait until the next message or the earliest armed
     *  timer, for ever. Returns only when processing fails, with the
     *  SdBusError "sd_bus_process discard", which the daemon reports before
     *  it ends (SdBusError itself is [[nodiscard]]). */
    [[nodiscard]] SdBusError
    processForever(std::initializer_list<Timer*> timers = {});

private:
    sd_bus* bus_ = nullptr;
};

} // namespace korv::dbus
