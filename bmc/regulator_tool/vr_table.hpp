// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>

/** One register setting of a voltage regulator. */
struct vr_step
{
    /** Chip name; a step without a name ends its device's list. */
    const char* chip;
    /** 7-bit I2C address of the regulator. */
    uint8_t addr;
    /** SMBus command code. */
    uint8_t reg;
    /** Bits to set. */
    uint16_t set;
    /** Bits to clear in the value read back. A mask that covers the whole
     *  access width means nothing is read and set is written as it is. */
    uint16_t mask;
    /** 1: 16-bit word access; 0: 8-bit byte access. */
    uint8_t word;
};

/** The 16-bit value both pxe regulators take in register 0x27 of page 0x3F
 *  before their trimmed registers on page 0x2F are written; the register
 *  is cleared again once they are. */
inline constexpr uint16_t vrAccessValue = 0x4E91;

/** The board's regulators in the order they are set up; each entry is one
 *  device's steps, ending with a step without a name. */
std::span<const vr_step* const> vrTable();
