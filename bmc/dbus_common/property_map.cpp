// SPDX-License-Identifier: Apache-2.0
#include "property_map.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace korv::dbus
{

// Sorts the positions 0..n-1 by name and then by position, and std::unique keeps the first
// position of each run of equal names. For names {"b","a","b"} the positions {0,1,2} sort to
// {1,0,2}, and unique drops 2, giving {1,0}. An empty list yields an empty order.
std::vector<std::size_t>
firstOccurrenceOrder(const std::vector<std::string_view>& names)
{
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal names keep signal order through the position as second key, so
    // the first of each run is the first occurrence.
    std::sort(order.begin(), order.end(),
              [&names](std::size_t a, std::size_t b) {
                  // Positions are unique, so this is a strict weak order and the sort needs no
                  // stability.
                  return names[a] != names[b] ? names[a] < names[b] : a < b;
              });
    // Within a run the positions ascend, so the element unique keeps is the earliest one sent.
    order.erase(std::unique(order.begin(), order.end(),
                            [&names](std::size_t a, std::size_t b) {
                                return names[a] == names[b];
                            }),
                order.end());
    return order;
}

namespace
{

/** The one-type signature inside the variant at the message's position,
 *  or the empty text when it holds a container. */
Result<std::string> variantContents(sd_bus_message* msg)
{
    // type stays 0 when peek reports nothing, such as at the end of a container, so that case also
    // falls through to the empty text below.
    char type = 0;
    const char* contents = nullptr;
    if (auto r = check(sd_bus_message_peek_type(msg, &type, &contents),
                       "sd_bus_message_peek_type variant");
        !r.has_value())
    {
        return r.error();
    }
    // Not at a variant: callers compare the empty text against a type code and find no match.
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr)
    {
        return std::string();
    }
    return std::string(contents);
}

// Reads the variant strictly as T through readVariantValue and stores it in the member named by
// field, with kind set to match. The other members keep their zero defaults.
template <typename T>
Result<SensorValue> readSensorValueAs(sd_bus_message* msg,
                                      SensorValue::Kind kind,
                                      T SensorValue::*field)
{
    Result<T> value = readVariantValue<T>(msg);
    if (!value.has_value())
    {
        return value.error();
    }
    SensorValue sensor;
    sensor.kind = kind;
    sensor.*field = *value;
    return sensor;
}

/** The step text of a failed read of one basic type, as the typed
 *  readers name it. */
const char* readStep(char type)
{
    // Gives the same step texts readBasic uses, so a failed read names its step the same way
    // whichever path read it: booleans, the three text types, and every numeric type
    // ("fundamental").
    switch (type)
    {
        case SD_BUS_TYPE_BOOLEAN:
            return BasicType<bool>::readStep;
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE:
            return BasicType<std::string>::readStep;
        default:
            return BasicType<uint64_t>::readStep;
    }
}

/** Sets value from the basic value of type read into raw. */
void takeBasic(VariantValue& value, char type, const void* raw)
{
    // memcpy out of the byte buffer, not a cast, so each type is read without alignment or
    // aliasing assumptions. The sample argument only picks the type.
    const auto as = [raw](auto sample) {
        decltype(sample) v;
        std::memcpy(&v, raw, sizeof(v));
        return v;
    };
    switch (type)
    {
        case SD_BUS_TYPE_BYTE:
            value.number = as(uint8_t{});
            break;
        case SD_BUS_TYPE_BOOLEAN:
            // D-Bus booleans arrive as a 32-bit int and are kept as 0 or 1.
            value.number = as(int{}) != 0 ? 1 : 0;
            break;
        case SD_BUS_TYPE_INT16:
            // Sign-extended through int64_t: an int16 of -1 becomes 0xFFFFFFFFFFFFFFFF.
            value.number = static_cast<uint64_t>(int64_t{as(int16_t{})});
            break;
        case SD_BUS_TYPE_UINT16:
            value.number = as(uint16_t{});
            break;
        case SD_BUS_TYPE_INT32:
            value.number = static_cast<uint64_t>(int64_t{as(int32_t{})});
            break;
        case SD_BUS_TYPE_UINT32:
            value.number = as(uint32_t{});
            break;
        case SD_BUS_TYPE_INT64:
        case SD_BUS_TYPE_UINT64:
            // Both 64-bit types keep their bit pattern, so an int64 of -1 reads back correctly
            // when cast to int64_t.
            value.number = as(uint64_t{});
            break;
        case SD_BUS_TYPE_DOUBLE:
            value.real = as(double{});
            break;
        default: // the texts
            // raw holds a pointer into the message. Assigning it copies the text into value.text
            // while the message still owns the bytes.
            value.text = as(static_cast<const char*>(nullptr));
            break;
    }
}

Result<void> skipVariant(sd_bus_message* msg)
{
    if (auto r =
            check(sd_bus_message_skip(msg, "v"), "sd_bus_message_skip variant");
        !r.has_value())
    {
        return r.error();
    }
    return {};
}

} // namespace

// Peeks the variant's contents. Anything other than a single readable type code is skipped and
// yields a VariantValue with type 0. Otherwise it enters the variant, reads the basic value into
// an 8-byte buffer, converts it through takeBasic and exits the variant.
Result<VariantValue> readVariant(sd_bus_message* msg)
{
    Result<std::string> contents = variantContents(msg);
    if (!contents)
    {
        return contents.error();
    }
    VariantValue value;
    // Every basic D-Bus type code except 'h'. Containers, nested variants and 'h' have other
    // sizes, so they take the skip path.
    constexpr std::string_view readable = "ybnqiuxtdsog";
    if (contents->size() != 1 ||
        readable.find((*contents)[0]) == std::string_view::npos)
    {
        if (auto r = skipVariant(msg); !r)
        {
            return r.error();
        }
        return value;
    }
    const char type = (*contents)[0];
    if (auto r = check(sd_bus_message_enter_container(msg, SD_BUS_TYPE_VARIANT,
                                                      contents->c_str()),
                       "sd_bus_message_enter_container variant");
        !r.has_value())
    {
        return r.error();
    }
    // Large and aligned enough for every basic type sd-bus writes.
    alignas(uint64_t) unsigned char raw[sizeof(uint64_t)] = {};
    if (auto r =
            check(sd_bus_message_read_basic(msg, type, raw), readStep(type));
        !r.has_value())
    {
        return r.error();
    }
    // type is set only after a successful read, so a returned value never has a type without a
    // value.
    value.type = type;
    takeBasic(value, type, raw);
    if (auto r = check(sd_bus_message_exit_container(msg),
                       "sd_bus_message_exit_container variant");
        !r.has_value())
    {
        return r.error();
    }
    return value;
}

// Keeps a running minimum by name. Each entry's variant is decoded only when its name is strictly
// smaller than the best so far, otherwise it is skipped. For ("b",1),("a",2),("a",3), "b" is read,
// then "a" replaces it, and the second "a" is skipped, leaving ("a",2). A value read early may
// still be replaced later.
Result<FirstChange> readFirstChange(sd_bus_message* msg)
{
    FirstChange result;
    Result<std::string> interface = readBasic<std::string>(msg);
    if (!interface.has_value())
    {
        return interface.error();
    }
    result.interface = std::move(*interface);
    if (auto r = check(
            sd_bus_message_enter_container(msg, SD_BUS_TYPE_ARRAY, "{sv}"),
            "sd_bus_message_enter_container emplace_container");
        !r.has_value())
    {
        return r.error();
    }
    // at_end returns positive once the array's entries are used up, which ends the loop. An empty
    // array leaves first empty.
    for (;;)
    {
        auto atEnd = check(sd_bus_message_at_end(msg, 0),
                           "sd_bus_message_at_end emplace_container");
        if (!atEnd.has_value())
        {
            return atEnd.error();
        }
        if (*atEnd != 0)
        {
            break;
        }
        if (auto r = check(sd_bus_message_enter_container(
                               msg, SD_BUS_TYPE_DICT_ENTRY, "sv"),
                           "sd_bus_message_enter_container pair");
            !r.has_value())
        {
            return r.error();
        }
        // name points into the message and is copied into a std::string only when it becomes the
        // new minimum.
        const char* name = nullptr;
        if (auto r =
                check(sd_bus_message_read_basic(msg, SD_BUS_TYPE_STRING, &name),
                      BasicType<std::string>::readStep);
            !r.has_value())
        {
            return r.error();
        }
        // Strictly smaller: of equal names the first one sent stays.
        if (!result.first || std::string_view(name) < result.first->first)
        {
            Result<VariantValue> value = readVariant(msg);
            if (!value)
            {
                return value.error();
            }
            result.first.emplace(name, std::move(*value));
        }
        else if (auto r = skipVariant(msg); !r)
        {
            return r.error();
        }
        if (auto r = check(sd_bus_message_exit_container(msg),
                           "sd_bus_message_exit_container pair");
            !r.has_value())
        {
            return r.error();
        }
    }
    // Leaves the array. The invalidated-properties list after it stays unread.
    if (auto r = check(sd_bus_message_exit_container(msg),
                       "sd_bus_message_exit_container emplace_container");
        !r.has_value())
    {
        return r.error();
    }
    return result;
}

// Decides by the variant's contents, "x" or "d", before reading. readSensorValueAs then verifies
// the type again through readVariantValue. Any other contents, or a position that is not a
// variant, are skipped and yield Kind::other with zero values.
template <>
Result<SensorValue> readVariantValue<SensorValue>(sd_bus_message* msg)
{
    Result<std::string> contents = variantContents(msg);
    if (!contents)
    {
        return contents.error();
    }
    if (*contents == std::string(1, BasicType<int64_t>::signature))
    {
        return readSensorValueAs(msg, SensorValue::Kind::integer,
                                 &SensorValue::integer);
    }
    if (*contents == std::string(1, BasicType<double>::signature))
    {
        return readSensorValueAs(msg, SensorValue::Kind::real,
                                 &SensorValue::real);
    }
    if (auto r =
            check(sd_bus_message_skip(msg, "v"), "sd_bus_message_skip variant");
        !r.has_value())
    {
        return r.error();
    }
    return SensorValue{};
}

} // namespace korv::dbus
