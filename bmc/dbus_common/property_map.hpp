// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <boost/container/flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korv::dbus
{

/** Changed properties of one PropertiesChanged signal: unique names in
 *  ascending byte order, each with a value of the one type T the user of
 *  the map chose (bool, uint64_t, int64_t or std::string). */
template <typename T>
using PropertyMap = boost::container::flat_map<std::string, T>;

/** How each value type appears on the bus and how a failed read of it is
 *  named. */
template <typename T>
struct BasicType;

template <>
struct BasicType<bool>
{
    static constexpr char signature = SD_BUS_TYPE_BOOLEAN;
    static constexpr const char* readStep = "sd_bus_message_read_basic bool";
};

template <>
struct BasicType<uint64_t>
{
    static constexpr char signature = SD_BUS_TYPE_UINT64;
    static constexpr const char* readStep =
        "sd_bus_message_read_basic fundamental";
};

template <>
struct BasicType<int64_t>
{
    static constexpr char signature = SD_BUS_TYPE_INT64;
    static constexpr const char* readStep =
        "sd_bus_message_read_basic fundamental";
};

template <>
struct BasicType<int32_t>
{
    static constexpr char signature = SD_BUS_TYPE_INT32;
    static constexpr const char* readStep =
        "sd_bus_message_read_basic fundamental";
};

template <>
struct BasicType<uint32_t>
{
    static constexpr char signature = SD_BUS_TYPE_UINT32;
    static constexpr const char* readStep =
        "sd_bus_message_read_basic fundamental";
};

template <>
struct BasicType<double>
{
    static constexpr char signature = SD_BUS_TYPE_DOUBLE;
    static constexpr const char* readStep =
        "sd_bus_message_read_basic fundamental";
};

template <>
struct BasicType<std::string>
{
    static constexpr char signature = SD_BUS_TYPE_STRING;
    static constexpr const char* readStep = "sd_bus_message_read_basic string";
};

/** Reads one basic value of type T at the message's position. */
template <typename T>
Result<T> readBasic(sd_bus_message* msg)
{
    // What sd-bus writes for T: D-Bus booleans travel as 32-bit integers,
    // and text is lent as a pointer into the message.
    using Wire = std::conditional_t<
        std::is_same_v<T, bool>, int,
        std::conditional_t<std::is_same_v<T, std::string>, const char*, T>>;
    Wire value{};
    if (auto r = check(
            sd_bus_message_read_basic(msg, BasicType<T>::signature, &value),
            BasicType<T>::readStep);
        !r.has_value())
    {
        return r.error();
    }
    if constexpr (std::is_same_v<T, bool>)
    {
        return value != 0;
    }
    else
    {
        return T(value);
    }
}

/** Reads a variant expected to hold exactly type T. A variant of any other
 *  contents is skipped and yields T's default (false, 0, empty text). */
template <typename T>
Result<T> readVariantValue(sd_bus_message* msg)
{
    const char contents[] = {BasicType<T>::signature, '\0'};
    auto matches =
        check(sd_bus_message_verify_type(msg, SD_BUS_TYPE_VARIANT, contents),
              "sd_bus_message_verify_type variant");
    if (!matches.has_value())
    {
        return matches.error();
    }
    if (*matches == 0)
    {
        if (auto r = check(sd_bus_message_skip(msg, "v"),
                           "sd_bus_message_skip variant");
            !r.has_value())
        {
            return r.error();
        }
        return T{};
    }
    if (auto r = check(
            sd_bus_message_enter_container(msg, SD_BUS_TYPE_VARIANT, contents),
            "sd_bus_message_enter_container variant");
        !r.has_value())
    {
        return r.error();
    }
    Result<T> value = readBasic<T>(msg);
    if (!value.has_value())
    {
        return value;
    }
    if (auto r = check(sd_bus_message_exit_container(msg),
                       "sd_bus_message_exit_container variant");
        !r.has_value())
    {
        return r.error();
    }
    return value;
}

/** A sensor's "Value" as it travels: OpenBMC's sensor services publish a
 *  double in the sensor's unit, older ones a signed 64-bit integer in
 *  millionths of it. A variant of any other type is neither. */
struct SensorValue
{
    enum class Kind
    {
        other,
        integer,
        real
    };
    Kind kind = Kind::other;
    int64_t integer = 0;
    double real = 0.0;
};

/** Reads a sensor value variant: a signed 64-bit integer or a double; any
 *  other contents are skipped and yield Kind::other. */
template <>
Result<SensorValue> readVariantValue<SensorValue>(sd_bus_message* msg);

/** One variant's value, read whatever type it holds: the type code of its
 *  contents when they are one basic type other than a descriptor (0 for
 *  anything else, which is skipped), with booleans and integers in number
 *  (signed ones sign-extended), a double in real and texts (strings, object
 *  paths, signatures) in text. */
struct VariantValue
{
    char type = 0;
    uint64_t number = 0;
    double real = 0.0;
    std::string text;

    /** The value as a boolean property reads it: true only for a boolean
     *  true; any other type counts as false. */
    bool boolean() const noexcept
    {
        return type == SD_BUS_TYPE_BOOLEAN && number != 0;
    }
};

/** Reads the variant at the message's position (see VariantValue). */
Result<VariantValue> readVariant(sd_bus_message* msg);

/** The smallest-named changed property of a PropertiesChanged body, by
 *  byte order, its first occurrence when a name is sent twice; nothing when
 *  the dictionary is empty. */
struct FirstChange
{
    std::string interface;
    std::optional<std::pair<std::string, VariantValue>> first;
};

/** Reads a PropertiesChanged body (sa{sv}) for its interface and first
 *  change, in one pass without a map: the values of the other entries are
 *  skipped unread. Fails with the same step texts as
 *  readPropertiesChanged. */
Result<FirstChange> readFirstChange(sd_bus_message* msg);

/** The decoded body of a PropertiesChanged signal. */
template <typename T>
struct PropertiesChanged
{
    std::string interface;
    PropertyMap<T> properties;
};

/** Positions of the pairs to keep, given their names in signal order: for
 *  each distinct name the position it was first sent at, listed in
 *  ascending name order.
 *
 *  One compiled function for every value type: the ordering works on
 *  positions only, so the daemons carry one sort, not one per type. */
std::vector<std::size_t>
firstOccurrenceOrder(const std::vector<std::string_view>& names);

/** The map of (name, value) pairs given in signal order: sorted by name,
 *  and of the pairs that share a name only the first one sent is kept.
 *
 *  Inserting the pairs one by one would shift the later entries up for
 *  every insertion, which makes a large dictionary sent in descending
 *  order cost time in the square of its size; the positions are sorted
 *  once instead, and the map takes the kept pairs over in that order. */
template <typename T>
PropertyMap<T>
firstOccurrencesByName(typename PropertyMap<T>::sequence_type pairs)
{
    std::vector<std::string_view> names;
    names.reserve(pairs.size());
    for (const auto& pair : pairs)
    {
        names.emplace_back(pair.first);
    }
    const std::vector<std::size_t> order = firstOccurrenceOrder(names);
    typename PropertyMap<T>::sequence_type kept;
    kept.reserve(order.size());
    for (std::size_t position : order)
    {
        kept.emplace_back(std::move(pairs[position]));
    }
    PropertyMap<T> map;
    map.adopt_sequence(boost::container::ordered_unique_range, std::move(kept));
    return map;
}

/** Reads interface name and changed-properties dictionary (sa{sv}) of a
 *  PropertiesChanged body; the invalidated list after it is never read. The
 *  first occurrence of a property name wins. */
template <typename T>
Result<PropertiesChanged<T>> readPropertiesChanged(sd_bus_message* msg)
{
    PropertiesChanged<T> result;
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
    typename PropertyMap<T>::sequence_type pairs;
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
        Result<std::string> name = readBasic<std::string>(msg);
        if (!name.has_value())
        {
            return name.error();
        }
        Result<T> value = readVariantValue<T>(msg);
        if (!value.has_value())
        {
            return value.error();
        }
        if (auto r = check(sd_bus_message_exit_container(msg),
                           "sd_bus_message_exit_container pair");
            !r.has_value())
        {
            return r.error();
        }
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    if (auto r = check(sd_bus_message_exit_container(msg),
                       "sd_bus_message_exit_container emplace_container");
        !r.has_value())
    {
        return r.error();
    }
    result.properties = firstOccurrencesByName<T>(std::move(pairs));
    return result;
}

} // namespace korv::dbus
