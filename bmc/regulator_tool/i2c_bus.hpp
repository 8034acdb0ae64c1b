// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "vr_apply.hpp"

/** SMBus transfers through libi2c on an I2C character device. */
class I2cDevBus final : public SmbusBus
{
public:
    explicit I2cDevBus(int fd) : fd_(fd)
    {}

    int selectAddress(uint8_t addr) override;
    int read(uint8_t reg, bool word) override;
    int write(uint8_t reg, uint16_t value, bool word) override;

private:
    int fd_;
};
