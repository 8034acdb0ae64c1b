// SPDX-License-Identifier: Apache-2.0
// The PropertiesChanged decoding of policy_agent's handlers, with each of
// the value types they decode (boolean for the PCI alarm and the IPMI
// switch, the sensor value (a signed 64-bit integer or a double) for the
// total power, text for the service gate, unsigned 64-bit for the
// watchdog; signed 64-bit alone as well), over signals built with sd-bus
// from the input.
//
// Invariant: a well-formed body decodes to exactly what was appended (the
// interface name, and by name in byte order each name's first occurrence
// with its value, or the type's default when the variant holds another
// type; a sensor value keeps a double's exact bits); a body decodes if and
// only if it begins with sa{sv}; any other fails only with SdBusError
// naming one of the decoding steps.

#include "signal_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using namespace korv::fuzz;
    Bytes in(data, size);
    const uint8_t valueType = in.next() % 5;
    auto built = SignalBuilder::build(
        in, "/xyz/openbmc_project/sensors/temperature/temp_pci");
    if (!built)
    {
        return 0;
    }
    sd_bus_message* msg = built->msg.get();
    switch (valueType)
    {
        case 0:
            checkDecoding<bool>(msg, built->model);
            break;
        case 1:
            checkDecoding<int64_t>(msg, built->model);
            break;
        case 2:
            checkDecoding<std::string>(msg, built->model);
            break;
        case 3:
            checkDecoding<korv::dbus::SensorValue>(msg, built->model);
            break;
        default:
            checkDecoding<uint64_t>(msg, built->model);
            break;
    }
    return 0;
}
