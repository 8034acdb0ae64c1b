// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "file_descriptor.hpp"
#include "vr_apply.hpp"

#include <utility>

/** SMBus transfers through libi2c on an I2C character device, which the
 *  bus owns: it is closed when the bus goes. */
class I2cDevBus final : public SmbusBus
{
public:
    explicit I2cDevBus(korv::common::FileDescriptor device) :
        device_(std::move(device))
    {}

    int selectAddress(uint8_t addr) override;
    int read(uint8_t reg, bool word) override;
    int write(uint8_t reg, uint16_t value, bool word) override;

private:
    korv::common::FileDescriptor device_;
};
