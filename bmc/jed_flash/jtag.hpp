// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JTAG master of the BMC, "/dev/aspeed-jtag": one ioctl per operation.
// The flows reach it through JtagPort, so that they run against a stand-in
// as well; the program owns one JtagDevice and passes it down. Failed
// requests are reported on standard error (perror) and returned; callers
// decide what a failure means.

#include "file_descriptor.hpp"

#include <cstdint>

/** The transfer mode put into every request. */
enum class JtagMode : uint32_t
{
    hardware = 0, // the controller's shift engine
    software = 1, // bit-banged by the driver (-s)
};

class JtagPort
{
public:
    /** Opens the device read-write, its requests in mode from then on; 0,
     *  or -1 when it cannot be opened. */
    virtual int open(JtagMode mode) = 0;
    /** Closes the device; the result of closing the descriptor, -1 when
     *  none is open. */
    virtual int close() = 0;
    /** The TCK frequency in Hz; 0 when the request fails. */
    virtual unsigned int getFreq() = 0;
    /** Sets the TCK frequency; 0, or -1 when the request fails. */
    virtual int setFreq(int freq) = 0;
    /** Goes to Run-Test/Idle (through Test-Logic-Reset when reset is 1)
     *  and clocks tck cycles there; 0 or -1. */
    virtual int runTestIdle(uint8_t reset, uint8_t end, uint8_t tck) = 0;
    /** Shifts bits (at most 32) of tdi into the instruction register; what
     *  it shifts out goes to tdo. end 0: Run-Test/Idle, 1: Pause-IR. 0 or
     *  -1. */
    virtual int sir(uint8_t end, unsigned int bits, uint32_t tdi,
                    uint32_t* tdo) = 0;
    /** Shifts bits of buffer (ceil(bits / 32) words) into the data
     *  register; 0 or -1. */
    virtual int sdrWrite(uint8_t end, uint16_t bits, uint32_t* buffer) = 0;
    /** Captures bits of the data register into buffer; 0 or -1. */
    virtual int sdrRead(uint8_t end, uint16_t bits, uint32_t* buffer) = 0;

protected:
    // Never deleted through this interface: no virtual destructor, which
    // keeps the tool free of the C++ runtime library.
    ~JtagPort() = default;
};

/** The driver's device node; its descriptor is closed at the latest when
 *  the device goes. */
class JtagDevice final : public JtagPort
{
public:
    int open(JtagMode mode) override;
    int close() override;
    unsigned int getFreq() override;
    int setFreq(int freq) override;
    int runTestIdle(uint8_t reset, uint8_t end, uint8_t tck) override;
    int sir(uint8_t end, unsigned int bits, uint32_t tdi,
            uint32_t* tdo) override;
    int sdrWrite(uint8_t end, uint16_t bits, uint32_t* buffer) override;
    int sdrRead(uint8_t end, uint16_t bits, uint32_t* buffer) override;

private:
    int dataScan(uint8_t direction, uint8_t end, uint16_t bits,
                 uint32_t* buffer);

    korv::common::FileDescriptor fd_;
    JtagMode mode_ = JtagMode::hardware;
};
