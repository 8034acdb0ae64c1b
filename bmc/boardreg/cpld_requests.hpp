// SPDX-License-Identifier: Apache-2.0
#pragma once

// Requests of the two BMC drivers that reach the CPLD's registers: the
// ASPEED serial-GPIO driver (one register per bit) and the GPIO-driven I2C
// driver (one register per byte). The request numbers are fixed by the
// drivers, so each is checked against the number the driver answers to.

#include <cstddef>
#include <cstdint>
#include <linux/ioctl.h>

namespace boardreg
{

inline constexpr const char* sgpioPath = "/dev/aspeed-sgpio";
inline constexpr const char* gpioI2cPath = "/dev/gpio-i2c-1-19";

/** Serial-GPIO registers are bits 0 to 79. */
inline constexpr unsigned sgpioRegisterCount = 80;
/** I2C offsets travel to the driver as one byte. */
inline constexpr unsigned i2cOffsetLimit = 256;

/** Argument of the single-register requests of both drivers. */
struct RegisterRequest
{
    /** The register offset on the way in, the value read on the way out. */
    uint8_t offsetOrData;
    /** The value to write. */
    uint8_t value;
    /** Not used by either driver. */
    uint8_t unused[2];
};

static_assert(sizeof(RegisterRequest) == 4);
static_assert(offsetof(RegisterRequest, offsetOrData) == 0);
static_assert(offsetof(RegisterRequest, value) == 1);
static_assert(offsetof(RegisterRequest, unused) == 2);

/** What the serial-GPIO dump request fills: all registers, register n in
 *  byte n / 8. */
struct SgpioDump
{
    uint8_t bytes[sgpioRegisterCount / 8];
};

static_assert(sizeof(SgpioDump) == 10);

inline constexpr unsigned sgpioIoctlType = 0xB3;
inline constexpr unsigned gpioI2cIoctlType = 0xB4;

inline constexpr unsigned long sgpioReadBit =
    _IOWR(sgpioIoctlType, 0x06, RegisterRequest);
inline constexpr unsigned long sgpioWriteBit =
    _IOW(sgpioIoctlType, 0x07, RegisterRequest);
// The driver's dump number encodes a 4-byte argument although the driver
// fills ten bytes; the number must stay as the driver defines it, and the
// buffer handed over is a whole SgpioDump.
inline constexpr unsigned long sgpioDumpBits =
    _IOR(sgpioIoctlType, 0x08, uint32_t);

inline constexpr unsigned long gpioI2cReadByte =
    _IOWR(gpioI2cIoctlType, 0x01, RegisterRequest);
inline constexpr unsigned long gpioI2cWriteByte =
    _IOW(gpioI2cIoctlType, 0x02, RegisterRequest);
inline constexpr unsigned long gpioI2cRegisterCount =
    _IOR(gpioI2cIoctlType, 0x03, uint32_t);

static_assert(sgpioReadBit == 0xC004B306);
static_assert(sgpioWriteBit == 0x4004B307);
static_assert(sgpioDumpBits == 0x8004B308);
static_assert(gpioI2cReadByte == 0xC004B401);
static_assert(gpioI2cWriteByte == 0x4004B402);
static_assert(gpioI2cRegisterCount == 0x8004B403);

} // namespace boardreg
