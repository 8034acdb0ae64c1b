// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "property_map.hpp"
#include "sdbus.hpp"

#include <cstdint>
#include <string>

namespace korv::policy
{

/** A changed property's value of whichever type it was sent with. Every
 *  handler decodes its signal into this one type, so that the agent carries
 *  one instance of the decoding templates instead of one per value type;
 *  each handler then takes the type it acts on, and a value of any other
 *  type counts as that type's default, as decoding that type alone gives
 *  it. */
struct SignalValue
{
    /** The variant's one-type signature: 'b', 't', 'x', 'd' or 's'; 0 for
     *  any other contents. */
    char type = 0;
    /** A 'b' as 0 or 1, a 't' or an 'x' as its 64 bits. */
    uint64_t integer = 0;
    /** A 'd'. */
    double real = 0.0;
    /** An 's'; empty for any other type. */
    std::string text;

    bool asBool() const noexcept
    {
        return type == SD_BUS_TYPE_BOOLEAN && integer != 0;
    }
    uint64_t asUnsigned() const noexcept
    {
        return type == SD_BUS_TYPE_UINT64 ? integer : 0;
    }
    /** A signed 64-bit integer or a double; Kind::other for the rest. */
    dbus::SensorValue asSensorValue() const noexcept;
};

} // namespace korv::policy

namespace korv::dbus
{

/** Reads a variant of any of SignalValue's types; any other contents are
 *  skipped and yield type 0. */
template <>
Result<policy::SignalValue>
readVariantValue<policy::SignalValue>(sd_bus_message* msg);

} // namespace korv::dbus
