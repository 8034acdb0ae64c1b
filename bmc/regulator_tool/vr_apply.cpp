// SPDX-License-Identifier: Apache-2.0
#include "vr_apply.hpp"

#include <cstdarg>
#include <cstdio>

namespace
{

// A byte step keeps only the low 8 bits, so a set or mask value above 0xFF has no effect on a byte
// register.
constexpr uint16_t byteWidth = 0x00FF;
constexpr uint16_t wordWidth = 0xFFFF;

uint16_t widthMask(const vr_step& step)
{
    return step.word != 0 ? wordWidth : byteWidth;
}

// The message is formatted into the fixed 96-byte buffer; vsnprintf cuts anything longer and
// always ends it with a NUL.
__attribute__((format(printf, 2, 3))) VrFailure failure(int error,
                                                        const char* format, ...)
{
    VrFailure f;
    f.error = error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(f.message, sizeof(f.message), format, args);
    va_end(args);
    return f;
}

// A negative bus result is turned back into a positive errno for the report. For example, step
// 0x38/0x13 reads 0xA5C3 and writes 0xA502.
VrFailure applyStep(SmbusBus& bus, const vr_step& step)
{
    const bool word = step.word != 0;
    uint16_t readValue = 0;
    if (stepReads(step))
    {
        int r = bus.read(step.reg, word);
        if (r < 0)
        {
            return failure(-r,
                           "[VR] Failed to read from device:'0x%02x' at "
                           "addr:'0x%02x'",
                           step.addr, step.reg);
        }
        readValue = static_cast<uint16_t>(r);
    }
    int r = bus.write(step.reg, stepValue(step, readValue), word);
    if (r < 0)
    {
        return failure(-r,
                       "[VR] Failed to write to device:'0x%02x' at "
                       "addr:'0x%02x'",
                       step.addr, step.reg);
    }
    return {};
}

// A null or empty list succeeds without selecting any address. Only the first step's addr is
// selected; later steps use their addr only in messages.
VrFailure applyDevice(SmbusBus& bus, const vr_step* steps)
{
    if (steps == nullptr || steps->chip == nullptr)
    {
        return {};
    }
    int r = bus.selectAddress(steps->addr);
    if (r < 0)
    {
        return failure(-r, "[VR] Failed to set device address '0x%02x'",
                       steps->addr);
    }
    // The nameless terminator step ends the device's list and is never sent.
    for (const vr_step* step = steps; step->chip != nullptr; ++step)
    {
        VrFailure f = applyStep(bus, *step);
        if (f.error != 0)
        {
            return f;
        }
    }
    return {};
}

} // namespace

VrFailure openFailure(int error, const char* path)
{
    return failure(error, "[VR] Failed to open '%s'", path);
}

// A word mask of 0x03FF leaves bits outside the mask, so the step reads. A mask of 0xFFFF on a
// byte step covers 0x00FF, so it does not read.
bool stepReads(const vr_step& step)
{
    const uint16_t width = widthMask(step);
    return (step.mask & width) != width;
}

uint16_t stepValue(const vr_step& step, uint16_t readValue)
{
    uint16_t value = step.set;
    if (stepReads(step))
    {
        value = static_cast<uint16_t>((readValue & ~step.mask) | step.set);
    }
    // For a byte step this cuts the result to 8 bits; for example, 0x1F0 becomes 0xF0.
    return static_cast<uint16_t>(value & widthMask(step));
}

// The table's order is the order on the bus. A failure stops the run, and the later devices are
// never touched.
VrFailure applySettings(SmbusBus& bus, std::span<const vr_step* const> table)
{
    for (const vr_step* steps : table)
    {
        VrFailure f = applyDevice(bus, steps);
        if (f.error != 0)
        {
            return f;
        }
    }
    return {};
}
