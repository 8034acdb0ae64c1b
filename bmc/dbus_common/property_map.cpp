// SPDX-License-Identifier: Apache-2.0
#include "property_map.hpp"

#include <algorithm>
#include <numeric>

namespace korv::dbus
{

std::vector<std::size_t>
firstOccurrenceOrder(const std::vector<std::string_view>& names)
{
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal names keep signal order through the position as second key, so
    // the first of each run is the first occurrence.
    std::sort(order.begin(), order.end(),
              [&names](std::size_t a, std::size_t b) {
                  return names[a] != names[b] ? names[a] < names[b] : a < b;
              });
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
    char type = 0;
    const char* contents = nullptr;
    if (auto r = check(sd_bus_message_peek_type(msg, &type, &contents),
                       "sd_bus_message_peek_type variant");
        !r.has_value())
    {
        return r.error();
    }
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr)
    {
        return std::string();
    }
    return std::string(contents);
}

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

} // namespace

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
