// SPDX-License-Identifier: Apache-2.0
#include "jtag.hpp"

#include "aspeed_jtag.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <utility>

namespace
{

// The device node every open() tries; the failure message names the same path, so the two must
// change together.
constexpr const char* jtagPath = "/dev/aspeed-jtag";
// sir refuses anything wider: its tdi travels to the driver as the address of a single 32-bit
// word.
constexpr unsigned int maxInstructionBits = 32;

/** perror, keeping errno: the C library's perror may change it (it tries
 *  to reopen standard error), and callers report it once more. */
void reportFailure(const char* message)
{
    int error = errno;
    perror(message);
    errno = error;
}

} // namespace

int JtagDevice::open(JtagMode mode)
{
    // The new descriptor stays local until it proves valid, so a failed open leaves fd_ and mode_
    // as they were.
    korv::common::FileDescriptor fd(::open(jtagPath, O_RDWR));
    if (!fd.valid())
    {
        reportFailure(
            "Can't open /dev/aspeed-jtag, please install driver!! \n");
        return -1;
    }
    fd_ = std::move(fd);
    mode_ = mode;
    return 0;
}

int JtagDevice::close()
{
    return fd_.close();
}

// Shared by sdrWrite and sdrRead, which differ only in direction; the driver reads or fills buffer
// in place, and the request carries the mode chosen at open().
int JtagDevice::dataScan(uint8_t direction, uint8_t end, uint16_t bits,
                         uint32_t* buffer)
{
    // Value-initialised, so every request field not set below goes to the driver as zero.
    jtag_sdr_req req{};
    req.mode = static_cast<uint32_t>(mode_);
    req.direction = direction;
    req.length = bits;
    req.data = buffer;
    req.end = end;
    if (ioctl(fd_.get(), jtagSdrRequest, &req) < 0)
    {
        reportFailure("ioctl JTAG data xfer fail!\n");
        return -1;
    }
    return 0;
}

unsigned int JtagDevice::getFreq()
{
    uint32_t freq = 0;
    if (ioctl(fd_.get(), jtagGetFreqRequest, &freq) < 0)
    {
        reportFailure("ioctl JTAG run reset fail!\n");
        return 0;
    }
    return freq;
}

int JtagDevice::setFreq(int freq)
{
    // The driver takes the number itself as the argument.
    auto value = static_cast<unsigned long>(static_cast<uint32_t>(freq));
    // A negative freq reaches the driver as its 32-bit pattern: -1 is passed as 4294967295, not
    // sign-extended to the width of unsigned long.
    if (ioctl(fd_.get(), jtagSetFreqRequest, value) < 0)
    {
        reportFailure("ioctl JTAG run reset fail!\n");
        return -1;
    }
    return 0;
}

int JtagDevice::runTestIdle(uint8_t reset, uint8_t end, uint8_t tck)
{
    jtag_runtest_req req{};
    req.mode = static_cast<uint32_t>(mode_);
    req.reset = reset;
    req.end = end;
    req.tck = tck;
    if (ioctl(fd_.get(), jtagRunTestRequest, &req) < 0)
    {
        reportFailure("ioctl JTAG run reset fail!\n");
        return -1;
    }
    return 0;
}

int JtagDevice::sir(uint8_t end, unsigned int bits, uint32_t tdi, uint32_t* tdo)
{
    // This refusal prints nothing and leaves errno alone, unlike a failed ioctl.
    if (bits > maxInstructionBits)
    {
        return -1;
    }
    jtag_sir_req req{};
    req.mode = static_cast<uint32_t>(mode_);
    // bits is at most 32 here, so the narrowing keeps its value.
    req.length = static_cast<uint16_t>(bits);
    // tdi is the by-value parameter, which lives until the ioctl returns.
    req.tdi = &tdi;
    req.tdo = tdo;
    req.end = end;
    if (ioctl(fd_.get(), jtagSirRequest, &req) < 0)
    {
        reportFailure("ioctl JTAG sir fail!\n");
        return -1;
    }
    return 0;
}

int JtagDevice::sdrWrite(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    return dataScan(jtagSdrDirectionWrite, end, bits, buffer);
}

int JtagDevice::sdrRead(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    return dataScan(jtagSdrDirectionRead, end, bits, buffer);
}
