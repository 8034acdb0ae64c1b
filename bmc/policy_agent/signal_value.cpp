// SPDX-License-Identifier: Apache-2.0
#include "signal_value.hpp"

#include <cstring>

namespace korv::policy
{

// Only 'x' and 'd' give a value of a set kind; a 'b', 't', 's' or type 0 returns the SensorValue
// as default-constructed.
dbus::SensorValue SignalValue::asSensorValue() const noexcept
{
    dbus::SensorValue value;
    if (type == SD_BUS_TYPE_INT64)
    {
        value.kind = dbus::SensorValue::Kind::integer;
        // 'x' is stored in the unsigned field, so the cast brings back its signed value: an 'x' of
        // -5 gives -5.
        value.integer = static_cast<int64_t>(integer);
    }
    else if (type == SD_BUS_TYPE_DOUBLE)
    {
        value.kind = dbus::SensorValue::Kind::real;
        value.real = real;
    }
    return value;
}

} // namespace korv::policy

namespace korv::dbus
{

// Peeks at the variant's contents signature. A one-character signature of one of the five types is
// entered, read and left. Any other contents are skipped whole and give a SignalValue with type 0.
// Each sd-bus failure is returned as its error.
template <>
Result<policy::SignalValue>
readVariantValue<policy::SignalValue>(sd_bus_message* msg)
{
    policy::SignalValue value;
    char type = 0;
    const char* contents = nullptr;
    if (auto r = check(sd_bus_message_peek_type(msg, &type, &contents),
                       "sd_bus_message_peek_type variant");
        !r.has_value())
    {
        return r.error();
    }
    // contents[1] != '\0' rejects container signatures such as "as". The empty check comes first
    // because strchr also finds the terminating '\0', so an empty signature would pass it. When
    // the message is not at a variant, skipping "v" fails.
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr ||
        contents[0] == '\0' || contents[1] != '\0' ||
        std::strchr("btxds", contents[0]) == nullptr)
    {
        // Not a variant at all fails here, as it fails every decoding.
        if (auto r = check(sd_bus_message_skip(msg, "v"),
                           "sd_bus_message_skip variant");
            !r.has_value())
        {
            return r.error();
        }
        // Nothing was read, so every field keeps its default and type is 0.
        return value;
    }
    if (auto r = check(
            sd_bus_message_enter_container(msg, SD_BUS_TYPE_VARIANT, contents),
            "sd_bus_message_enter_container variant");
        !r.has_value())
    {
        return r.error();
    }
    // What sd-bus writes for each type: a boolean as an int, a text as a
    // pointer into the message.
    union
    {
        int boolean;
        uint64_t integer;
        double real;
        const char* text;
    } wire{};
    if (auto r = check(sd_bus_message_read_basic(msg, contents[0], &wire),
                       "sd_bus_message_read_basic variant");
        !r.has_value())
    {
        return r.error();
    }
    // The type is set only after a successful read, so a failed read returns its error and never a
    // half-filled value.
    value.type = contents[0];
    switch (value.type)
    {
        case SD_BUS_TYPE_BOOLEAN:
            // Stored as exactly 0 or 1, whatever nonzero int sd-bus wrote.
            value.integer = wire.boolean != 0 ? 1 : 0;
            break;
        case SD_BUS_TYPE_DOUBLE:
            value.real = wire.real;
            break;
        case SD_BUS_TYPE_STRING:
            // Copied into the std::string because sd-bus gives a pointer into the message's own
            // buffer.
            value.text = wire.text;
            break;
        // Covers 't' and 'x': both are 64 bits and land in integer unchanged.
        default:
            value.integer = wire.integer;
            break;
    }
    // Leaving the container puts the read position after the variant, where the caller reads next.
    if (auto r = check(sd_bus_message_exit_container(msg),
                       "sd_bus_message_exit_container variant");
        !r.has_value())
    {
        return r.error();
    }
    return value;
}

} // namespace korv::dbus
