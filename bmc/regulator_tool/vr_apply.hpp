// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "vr_table.hpp"

#include <cstdint>
#include <span>

/** The SMBus transfers the settings need. Every call returns a
 *  non-negative result on success (a read's value) or -errno. */
class SmbusBus
{
public:
    /** Directs the following transfers to the 7-bit address addr. */
    virtual int selectAddress(uint8_t addr) = 0;
    virtual int read(uint8_t reg, bool word) = 0;
    virtual int write(uint8_t reg, uint16_t value, bool word) = 0;

protected:
    // Never deleted through this interface: no virtual destructor, which
    // keeps the tool free of the C++ runtime library.
    ~SmbusBus() = default;
};

/** The first failure of a run: the error number and the text to report
 *  with it. error 0 means every transfer succeeded. The text is held in
 *  place (the longest message is under 60 characters), so that the tool
 *  needs no allocation and no C++ runtime library. */
struct VrFailure
{
    int error = 0;
    char message[96] = {};
};

/** "[VR] Failed to open '<path>'" */
VrFailure openFailure(int error, const char* path);

/** The value a step writes: set alone when the mask covers the access
 *  width, otherwise the value read with the mask's bits cleared and set's
 *  bits set; cut to 8 bits for a byte step. */
uint16_t stepValue(const vr_step& step, uint16_t readValue);

/** Whether a step must read its register before writing it. */
bool stepReads(const vr_step& step);

/** Applies the devices' steps in order, selecting each device's address
 *  (from its first step) once before its steps. Stops at the first
 *  failing transfer and leaves what was written in place. */
VrFailure applySettings(SmbusBus& bus, std::span<const vr_step* const> table);
