// SPDX-License-Identifier: Apache-2.0
#include "jtag.hpp"

#include "aspeed_jtag.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int sw_mode = 0;

namespace
{

constexpr const char* jtagPath = "/dev/aspeed-jtag";
constexpr unsigned int maxInstructionBits = 32;

/** The process-wide descriptor; closed at exit if nobody closed it. */
class JtagDevice
{
public:
    JtagDevice() = default;
    JtagDevice(const JtagDevice&) = delete;
    JtagDevice& operator=(const JtagDevice&) = delete;
    ~JtagDevice()
    {
        release();
    }

    int fd() const
    {
        return fd_;
    }
    void reset(int fd)
    {
        release();
        fd_ = fd;
    }
    int release()
    {
        int result = fd_ >= 0 ? ::close(fd_) : -1;
        fd_ = -1;
        return result;
    }

private:
    int fd_ = -1;
};

JtagDevice device;

/** perror, keeping errno: the C library's perror may change it (it tries
 *  to reopen standard error), and callers report it once more. */
void reportFailure(const char* message)
{
    int error = errno;
    perror(message);
    errno = error;
}

uint32_t mode()
{
    return static_cast<uint32_t>(sw_mode);
}

int dataScan(uint8_t direction, uint8_t end, uint16_t bits, uint32_t* buffer)
{
    jtag_sdr_req req{};
    req.mode = mode();
    req.direction = direction;
    req.length = bits;
    req.data = buffer;
    req.end = end;
    if (ioctl(device.fd(), jtagSdrRequest, &req) < 0)
    {
        reportFailure("ioctl JTAG data xfer fail!\n");
        return -1;
    }
    return 0;
}

} // namespace

int jtag_open()
{
    int fd = open(jtagPath, O_RDWR);
    if (fd < 0)
    {
        reportFailure(
            "Can't open /dev/aspeed-jtag, please install driver!! \n");
        return -1;
    }
    device.reset(fd);
    return 0;
}

int jtag_close()
{
    return device.release();
}

unsigned int jtag_get_freq()
{
    uint32_t freq = 0;
    if (ioctl(device.fd(), jtagGetFreqRequest, &freq) < 0)
    {
        reportFailure("ioctl JTAG run reset fail!\n");
        return 0;
    }
    return freq;
}

int jtag_set_freq(int freq)
{
    // The driver takes the number itself as the argument.
    auto value = static_cast<unsigned long>(static_cast<uint32_t>(freq));
    if (ioctl(device.fd(), jtagSetFreqRequest, value) < 0)
    {
        reportFailure("ioctl JTAG run reset fail!\n");
        return -1;
    }
    return 0;
}

int jtag_run_test_idle(uint8_t reset, uint8_t end, uint8_t tck)
{
    jtag_runtest_req req{};
    req.mode = mode();
    req.reset = reset;
    req.end = end;
    req.tck = tck;
    if (ioctl(device.fd(), jtagRunTestRequest, &req) < 0)
    {
        reportFailure("ioctl JTAG run reset fail!\n");
        return -1;
    }
    return 0;
}

int jtag_sir(uint8_t end, unsigned int bits, uint32_t tdi, uint32_t* tdo)
{
    if (bits > maxInstructionBits)
    {
        return -1;
    }
    jtag_sir_req req{};
    req.mode = mode();
    req.length = static_cast<uint16_t>(bits);
    req.tdi = &tdi;
    req.tdo = tdo;
    req.end = end;
    if (ioctl(device.fd(), jtagSirRequest, &req) < 0)
    {
        reportFailure("ioctl JTAG sir fail!\n");
        return -1;
    }
    return 0;
}

int jtag_sdr_write(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    return dataScan(jtagSdrDirectionWrite, end, bits, buffer);
}

int jtag_sdr_read(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    return dataScan(jtagSdrDirectionRead, end, bits, buffer);
}
