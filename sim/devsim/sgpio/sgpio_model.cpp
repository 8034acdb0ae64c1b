// SPDX-License-Identifier: Apache-2.0
// The ASPEED serial-GPIO driver, "/dev/aspeed-sgpio": 80 single-bit CPLD
// registers.
//
// State: "<stateDir>/sgpio.bits", ten bytes, register n in byte n / 8 at
// bit n % 8 (all clear when the file is missing). Transcript of requests:
// "<stateDir>/sgpio.log", lines "read N", "write N V", "dump". Settings in
// "sgpio.conf" (see request_faults.hpp); request names read, write, dump.

#include "devsim.hpp"
#include "request_faults.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace devsim::cpld
{
namespace
{

constexpr const char* nodePath = "/dev/aspeed-sgpio";
constexpr const char* modelName = "sgpio";
constexpr const char* stateFile = "sgpio.bits";
constexpr const char* logFile = "sgpio.log";
constexpr unsigned bitCount = 80;
constexpr size_t byteCount = bitCount / 8;

// The driver's request numbers (type 0xB3).
constexpr unsigned long readBitRequest = 0xC004B306;
constexpr unsigned long writeBitRequest = 0x4004B307;
constexpr unsigned long dumpRequest = 0x8004B308;

std::vector<uint8_t> loadBits()
{
    std::vector<uint8_t> bits;
    loadState(stateFile, bits);
    bits.resize(byteCount, 0);
    return bits;
}

class SgpioDevice : public Device
{
public:
    int ioctl(unsigned long request, void* arg) override
    {
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        auto* buffer = static_cast<uint8_t*>(arg);
        switch (request)
        {
            case readBitRequest:
                return readBit(buffer);
            case writeBitRequest:
                return writeBit(buffer);
            case dumpRequest:
                return dump(buffer);
            default:
                return -ENOTTY;
        }
    }

private:
    static int readBit(uint8_t* buffer)
    {
        unsigned offset = buffer[0];
        appendLog(logFile, "read " + std::to_string(offset));
        if (int fault = faults().resultFor("read"); fault != 0)
        {
            return fault;
        }
        if (offset >= bitCount)
        {
            return -EINVAL;
        }
        auto bits = loadBits();
        buffer[0] = (bits[offset / 8] >> (offset % 8)) & 1;
        return 0;
    }

    static int writeBit(const uint8_t* buffer)
    {
        unsigned offset = buffer[0];
        unsigned value = buffer[1];
        appendLog(logFile, "write " + std::to_string(offset) + " " +
                               std::to_string(value));
        if (int fault = faults().resultFor("write"); fault != 0)
        {
            return fault;
        }
        if (offset >= bitCount)
        {
            return -EINVAL;
        }
        // Like a GPIO line: any value but 0 drives it high.
        auto bits = loadBits();
        auto mask = static_cast<uint8_t>(1U << (offset % 8));
        if (value != 0)
        {
            bits[offset / 8] |= mask;
        }
        else
        {
            bits[offset / 8] &= static_cast<uint8_t>(~mask);
        }
        saveState(stateFile, bits);
        return 0;
    }

    static int dump(uint8_t* buffer)
    {
        appendLog(logFile, "dump");
        if (int fault = faults().resultFor("dump"); fault != 0)
        {
            return fault;
        }
        auto bits = loadBits();
        std::memcpy(buffer, bits.data(), byteCount);
        return 0;
    }

    static RequestFaults faults()
    {
        return RequestFaults(Config(modelName));
    }
};

OneNodeModel<SgpioDevice> model(nodePath, modelName);

} // namespace
} // namespace devsim::cpld
