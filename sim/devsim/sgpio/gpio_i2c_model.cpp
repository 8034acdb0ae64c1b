// SPDX-License-Identifier: Apache-2.0
// The board's GPIO-driven I2C driver, "/dev/gpio-i2c-1-19": a file of
// byte-wide CPLD registers, the first four holding the CPLD version.
//
// Settings in "<stateDir>/gpio-i2c.conf", besides those of
// request_faults.hpp (request names read, write, count):
//   count=256           registers the driver reports (default 256)
//   version=1.4.0.2     registers 0 to 3 of a fresh register file
//   fail_offset=N       reads of register N fail
// State: "<stateDir>/gpio-i2c.regs", one byte per register, made from the
// settings when missing. Transcript of requests: "<stateDir>/gpio-i2c.log",
// lines "read 0xNN", "write 0xNN 0xVV", "count".

#include "devsim.hpp"
#include "request_faults.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace devsim::cpld
{
namespace
{

constexpr const char* nodePath = "/dev/gpio-i2c-1-19";
constexpr const char* modelName = "gpio-i2c";
constexpr const char* stateFile = "gpio-i2c.regs";
constexpr const char* logFile = "gpio-i2c.log";
constexpr uint32_t defaultCount = 256;
constexpr const char* defaultVersion = "1.4.0.2";
constexpr size_t versionBytes = 4;

// The driver's request numbers (type 0xB4).
constexpr unsigned long readByteRequest = 0xC004B401;
constexpr unsigned long writeByteRequest = 0x4004B402;
constexpr unsigned long countRequest = 0x8004B403;

std::string hexByte(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value & 0xFFU);
    return text;
}

/** "a.b.c.d" as four bytes; missing parts are 0. */
std::vector<uint8_t> versionFrom(const std::string& text)
{
    std::vector<uint8_t> version(versionBytes, 0);
    std::istringstream parts(text);
    std::string part;
    for (size_t i = 0; i < versionBytes && std::getline(parts, part, '.'); ++i)
    {
        version[i] =
            static_cast<uint8_t>(std::strtoul(part.c_str(), nullptr, 0));
    }
    return version;
}

struct Settings
{
    explicit Settings(const Config& config) :
        count(static_cast<uint32_t>(config.number("count", defaultCount))),
        version(config.text("version", defaultVersion)),
        failOffset(config.number("fail_offset", -1)), faults(config)
    {}

    uint32_t count;
    std::string version;
    long long failOffset;
    RequestFaults faults;
};

std::vector<uint8_t> loadRegisters(const Settings& settings)
{
    std::vector<uint8_t> registers;
    if (!loadState(stateFile, registers))
    {
        registers = versionFrom(settings.version);
    }
    if (registers.size() < settings.count)
    {
        registers.resize(settings.count, 0);
    }
    return registers;
}

class GpioI2cDevice : public Device
{
public:
    int ioctl(unsigned long request, void* arg) override
    {
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        const Settings settings{Config(modelName)};
        auto* buffer = static_cast<uint8_t*>(arg);
        switch (request)
        {
            case readByteRequest:
                return readByte(settings, buffer);
            case writeByteRequest:
                return writeByte(settings, buffer);
            case countRequest:
                return count(settings, buffer);
            default:
                return -ENOTTY;
        }
    }

private:
    static int readByte(const Settings& settings, uint8_t* buffer)
    {
        unsigned offset = buffer[0];
        appendLog(logFile, "read " + hexByte(offset));
        if (int fault = settings.faults.resultFor("read"); fault != 0)
        {
            return fault;
        }
        if (settings.failOffset == offset)
        {
            return -settings.faults.error();
        }
        if (offset >= settings.count)
        {
            return -EINVAL;
        }
        buffer[0] = loadRegisters(settings)[offset];
        return 0;
    }

    static int writeByte(const Settings& settings, const uint8_t* buffer)
    {
        unsigned offset = buffer[0];
        appendLog(logFile,
                  "write " + hexByte(offset) + " " + hexByte(buffer[1]));
        if (int fault = settings.faults.resultFor("write"); fault != 0)
        {
            return fault;
        }
        if (offset >= settings.count)
        {
            return -EINVAL;
        }
        auto registers = loadRegisters(settings);
        registers[offset] = buffer[1];
        saveState(stateFile, registers);
        return 0;
    }

    static int count(const Settings& settings, uint8_t* buffer)
    {
        appendLog(logFile, "count");
        if (int fault = settings.faults.resultFor("count"); fault != 0)
        {
            return fault;
        }
        std::memcpy(buffer, &settings.count, sizeof(settings.count));
        return 0;
    }
};

OneNodeModel<GpioI2cDevice> model(nodePath, modelName);

} // namespace
} // namespace devsim::cpld
