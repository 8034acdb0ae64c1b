// SPDX-License-Identifier: Apache-2.0
#include "i2c_bus.hpp"

#include <cerrno>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

// The address selection the kernel's i2c-dev driver takes; not the forcing
// variant, so an address that a kernel driver has claimed is refused.
static_assert(I2C_SLAVE == 0x0703);

namespace
{

/** The failed call's error as -errno; never 0, so a failure can never
 *  pass for success. */
int lastError()
{
    return errno != 0 ? -errno : -EIO;
}

int checked(int result)
{
    return result < 0 ? lastError() : result;
}

} // namespace

int I2cDevBus::selectAddress(uint8_t addr)
{
    errno = 0;
    return checked(
        ::ioctl(device_.get(), I2C_SLAVE, static_cast<unsigned long>(addr)));
}

int I2cDevBus::read(uint8_t reg, bool word)
{
    errno = 0;
    return checked(word ? i2c_smbus_read_word_data(device_.get(), reg)
                        : i2c_smbus_read_byte_data(device_.get(), reg));
}

int I2cDevBus::write(uint8_t reg, uint16_t value, bool word)
{
    errno = 0;
    return checked(word ? i2c_smbus_write_word_data(device_.get(), reg, value)
                        : i2c_smbus_write_byte_data(
                              device_.get(), reg, static_cast<uint8_t>(value)));
}
