// SPDX-License-Identifier: Apache-2.0
#pragma once

// GPIO access through the kernel's sysfs GPIO class ("/sys/class/gpio").
// Line numbers are global sysfs numbers: a chip's base plus the line's
// offset on that chip.

#include "file_descriptor.hpp"

namespace korv::cooling
{
using common::FileDescriptor;

/** Chip kinds known to find_gpio_base. */
enum GpioChipKind
{
    GPIO_CHIP_SOC = 1,   // the SoC's GPIO controller
    GPIO_CHIP_SGPIO = 2, // the SoC's serial GPIO controller
    GPIO_CHIP_I2C = 3,   // the GPIO-I2C chip
};

/** The chip bases, filled once by init_gpio_bases before the loops start
 *  and only read afterwards; -1 for a chip that was not found. */
struct GpioBases
{
    int soc = -1;   // GPIO_CHIP_SOC
    int sgpio = -1; // GPIO_CHIP_SGPIO: the host power line's chip
    int i2c = -1;   // GPIO_CHIP_I2C
};

/** The base of the first chip (in directory order) of the given kind, or
 *  -1 with a message on standard error. */
int find_gpio_base(int kind);
/** Whether a chip's label line names a chip of the kind: its first
 *  characters, as many as the kind compares, are the kind's label. */
bool chipLabelMatches(int kind, const char* line);
/** The base in a chip's base text: the decimal integer it begins with, or
 *  -1 when there is none or it does not fit an int. */
int chipBaseFromText(const char* text);
/** A value file's first byte as a level: 0 for the character 0, else 1. */
int levelFromByte(char byte);

/** Looks up the three chip bases into bases; always 0. */
int init_gpio_bases(GpioBases& bases);

int export_gpio(int gpio);
int unexport_gpio(int gpio);
int set_gpio_direction(int gpio, int output);
int set_gpio_value(int gpio, int value);
/** Stores 0 or 1 in *value. Returns 0, the negative result of a failed
 *  open, or -1 when the value file yields no byte (*value is then left
 *  alone). */
int get_gpio_value(int gpio, int* value);
/** The value file opened read-only and non-blocking, closed when the
 *  owner goes; an owner of the negative result when it cannot be opened. */
FileDescriptor open_gpio_value(int gpio);

} // namespace korv::cooling
