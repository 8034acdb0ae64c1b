// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <algorithm>
#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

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
struct BasicType<std::string>
{
    static constexpr char signature = SD_BUS_TYPE_STRING;
    static constexpr const char* readStep = "sd_bus_message_read_basic string";
};

/** Reads one basic value of type T at the message's position. */
template <typename T>
T readBasic(sd_bus_message* msg)
{
    if constexpr (std::is_same_v<T, bool>)
    {
        // D-Bus booleans travel as 32-bit integers.
        int value = 0;
        check(sd_bus_message_read_basic(msg, BasicType<T>::signature, &value),
              BasicType<T>::readStep);
        return value != 0;
    }
    else if constexpr (std::is_same_v<T, std::string>)
    {
        const char* value = nullptr;
        check(sd_bus_message_read_basic(msg, BasicType<T>::signature, &value),
              BasicType<T>::readStep);
        return value;
    }
    else
    {
        T value{};
        check(sd_bus_message_read_basic(msg, BasicType<T>::signature, &value),
              BasicType<T>::readStep);
        return value;
    }
}

/** Reads a variant expected to hold exactly type T. A variant of any other
 *  contents is skipped and yields T's default (false, 0, empty text). */
template <typename T>
T readVariantValue(sd_bus_message* msg)
{
    const char contents[] = {BasicType<T>::signature, '\0'};
    int matches =
        check(sd_bus_message_verify_type(msg, SD_BUS_TYPE_VARIANT, contents),
              "sd_bus_message_verify_type variant");
    if (matches == 0)
    {
        check(sd_bus_message_skip(msg, "v"), "sd_bus_message_skip variant");
        return T{};
    }
    check(sd_bus_message_enter_container(msg, SD_BUS_TYPE_VARIANT, contents),
          "sd_bus_message_enter_container variant");
    T value = readBasic<T>(msg);
    check(sd_bus_message_exit_container(msg),
          "sd_bus_message_exit_container variant");
    return value;
}

/** The decoded body of a PropertiesChanged signal. */
template <typename T>
struct PropertiesChanged
{
    std::string interface;
    PropertyMap<T> properties;
};

/** The map of (name, value) pairs given in signal order: sorted by name,
 *  and of the pairs that share a name only the first one sent is kept.
 *
 *  Inserting the pairs one by one would shift the later entries up for
 *  every insertion, which makes a large dictionary sent in descending
 *  order cost time in the square of its size; one stable sort keeps the
 *  signal order among equal names, so the first of each run is the first
 *  occurrence, and the map then takes the sequence over as it is. */
template <typename T>
PropertyMap<T>
firstOccurrencesByName(typename PropertyMap<T>::sequence_type pairs)
{
    std::stable_sort(
        pairs.begin(), pairs.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const auto& a, const auto& b) {
                                return a.first == b.first;
                            }),
                pairs.end());
    PropertyMap<T> map;
    map.adopt_sequence(boost::container::ordered_unique_range,
                       std::move(pairs));
    return map;
}

/** Reads interface name and changed-properties dictionary (sa{sv}) of a
 *  PropertiesChanged body; the invalidated list after it is never read. The
 *  first occurrence of a property name wins. */
template <typename T>
PropertiesChanged<T> readPropertiesChanged(sd_bus_message* msg)
{
    PropertiesChanged<T> result;
    result.interface = readBasic<std::string>(msg);
    check(sd_bus_message_enter_container(msg, SD_BUS_TYPE_ARRAY, "{sv}"),
          "sd_bus_message_enter_container emplace_container");
    typename PropertyMap<T>::sequence_type pairs;
    while (check(sd_bus_message_at_end(msg, 0),
                 "sd_bus_message_at_end emplace_container") == 0)
    {
        check(sd_bus_message_enter_container(msg, SD_BUS_TYPE_DICT_ENTRY, "sv"),
              "sd_bus_message_enter_container pair");
        std::string name = readBasic<std::string>(msg);
        T value = readVariantValue<T>(msg);
        check(sd_bus_message_exit_container(msg),
              "sd_bus_message_exit_container pair");
        pairs.emplace_back(std::move(name), std::move(value));
    }
    check(sd_bus_message_exit_container(msg),
          "sd_bus_message_exit_container emplace_container");
    result.properties = firstOccurrencesByName<T>(std::move(pairs));
    return result;
}

} // namespace korv::dbus
