// SPDX-License-Identifier: Apache-2.0
// The board's I2C bus 4 behind the i2c-dev node "/dev/i2c-4": three voltage
// regulators answering SMBus byte and word transfers.
//
// The pxe1610c (0x38) and pxe1110c (0x56) are paged PMBus devices: the
// byte register 0x00 (PAGE) selects which page the other registers are
// read from and written to. The ir38163 (0x10) has no pages. Every
// register has a fixed width; a transfer of the wrong width, to a register
// the device lacks or selecting a page it lacks is not acknowledged (EIO),
// so that a tool's mistake shows as a failure instead of a quietly wrong
// value. Transfers to an address where no device answers fail with ENXIO.
//
// State kept across runs, under devsim::stateDir():
//   i2c-4.regs  one register per line, "<addr> <page> <reg> <value>" in
//               hex, page "-" for the PAGE register itself and for
//               registers of devices without pages. A test may write this
//               file before a run to choose starting values; registers it
//               leaves out start at their power-on values.
//   i2c-4.log   the transfers made, one per line (see Transfer below).
//
// Settings and faults, in i2c-4.conf:
//   absent=1               the node does not exist (open fails, ENOENT)
//   busy=0x56[,0x10...]    addresses claimed by a kernel driver: I2C_SLAVE
//                          is refused with EBUSY (I2C_SLAVE_FORCE is not)
//   fail_read=ADDR:REG[:N] the N-th read (default the first) of register
//   fail_write=ADDR:REG[:N]   REG at ADDR in a run fails
//   fail_errno=E           the error of those failures (default EIO)

#include "devsim.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

static_assert(I2C_SLAVE == 0x0703);
static_assert(I2C_SLAVE_FORCE == 0x0706);
static_assert(I2C_SMBUS == 0x0720);
static_assert(offsetof(i2c_smbus_ioctl_data, read_write) == 0);
static_assert(offsetof(i2c_smbus_ioctl_data, command) == 1);
static_assert(offsetof(i2c_smbus_ioctl_data, size) == 4);
static_assert(offsetof(i2c_smbus_ioctl_data, data) == 8);
#if UINTPTR_MAX == UINT32_MAX
static_assert(sizeof(i2c_smbus_ioctl_data) == 12);
#else
static_assert(sizeof(i2c_smbus_ioctl_data) == 16);
#endif
static_assert(sizeof(i2c_smbus_data) == 34);

constexpr const char* nodePath = "/dev/i2c-4";
constexpr const char* stateName = "i2c-4.regs";
constexpr const char* logName = "i2c-4.log";
constexpr const char* configName = "i2c-4";

constexpr uint8_t pageRegister = 0x00;
// Page column of registers that are not paged.
constexpr int unpaged = -1;

struct RegisterLayout
{
    uint8_t reg;
    bool word;
    uint16_t powerOn;
};

struct Regulator
{
    uint8_t addr;
    const char* chip;
    /** Pages the device has, the first selected at power-on; none for a
     *  device without pages. */
    std::vector<uint8_t> pages;
    std::vector<RegisterLayout> registers;
};

const std::vector<Regulator>& regulators()
{
    static const std::vector<Regulator> board = {
        {0x38,
         "pxe1610c",
         {0x00, 0x01, 0x2F, 0x3F},
         {{0x13, true, 0x1F40}, {0x27, true, 0x0000}, {0x39, true, 0x02C8}}},
        {0x56,
         "pxe1110c",
         {0x00, 0x01, 0x2F, 0x3F},
         {{0x11, true, 0x0A64},
          {0x12, true, 0x0A5A},
          {0x27, true, 0x0000},
          {0x35, true, 0x0190},
          {0x37, true, 0x0190}}},
        {0x10, "ir38163", {}, {{0x38, false, 0xA7}, {0x39, false, 0x11}}},
    };
    return board;
}

const Regulator* regulatorAt(unsigned addr)
{
    for (const Regulator& r : regulators())
    {
        if (r.addr == addr)
        {
            return &r;
        }
    }
    return nullptr;
}

std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

/** (address, page or unpaged, register) */
using CellKey = std::tuple<unsigned, int, unsigned>;

/** The register contents of every device on the bus. */
class Registers
{
public:
    void load()
    {
        powerOn();
        std::vector<uint8_t> bytes;
        if (!devsim::loadState(stateName, bytes))
        {
            return;
        }
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string line;
        while (std::getline(in, line))
        {
            parseLine(line);
        }
    }

    void save() const
    {
        std::string text = "# address page register value\n";
        for (const auto& [key, value] : cells_)
        {
            const auto& [addr, page, reg] = key;
            text += hex(addr, 2) + " " +
                    (page == unpaged ? std::string("-") : hex(page, 2)) + " " +
                    hex(reg, 2) + " " + hex(value, 4) + "\n";
        }
        devsim::saveState(stateName, {text.begin(), text.end()});
    }

    uint16_t& at(unsigned addr, int page, unsigned reg)
    {
        return cells_[{addr, page, reg}];
    }

private:
    void powerOn()
    {
        cells_.clear();
        for (const Regulator& r : regulators())
        {
            if (r.pages.empty())
            {
                for (const RegisterLayout& l : r.registers)
                {
                    at(r.addr, unpaged, l.reg) = l.powerOn;
                }
                continue;
            }
            at(r.addr, unpaged, pageRegister) = r.pages.front();
            for (uint8_t page : r.pages)
            {
                for (const RegisterLayout& l : r.registers)
                {
                    at(r.addr, page, l.reg) = l.powerOn;
                }
            }
        }
    }

    void parseLine(const std::string& line)
    {
        std::istringstream fields(line);
        std::string addr, page, reg, value;
        if (!(fields >> addr >> page >> reg >> value) || addr[0] == '#')
        {
            return;
        }
        auto number = [](const std::string& text) {
            return static_cast<unsigned>(
                std::strtoul(text.c_str(), nullptr, 16));
        };
        int pageKey = page == "-" ? unpaged : static_cast<int>(number(page));
        at(number(addr), pageKey, number(reg)) =
            static_cast<uint16_t>(number(value));
    }

    std::map<CellKey, uint16_t> cells_;
};

/** One injected transfer failure: the occurrence-th read or write of reg
 *  at addr within a run. */
struct Fault
{
    unsigned addr = 0;
    unsigned reg = 0;
    unsigned occurrence = 1;
};

std::optional<Fault> parseFault(const std::string& text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    Fault fault;
    char* end = nullptr;
    fault.addr = static_cast<unsigned>(std::strtoul(text.c_str(), &end, 0));
    if (*end != ':')
    {
        return std::nullopt;
    }
    fault.reg = static_cast<unsigned>(std::strtoul(end + 1, &end, 0));
    if (*end == ':')
    {
        fault.occurrence =
            static_cast<unsigned>(std::strtoul(end + 1, &end, 0));
    }
    return fault;
}

std::set<unsigned> parseAddresses(const std::string& text)
{
    std::set<unsigned> addresses;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
    {
        if (!item.empty())
        {
            addresses.insert(
                static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 0)));
        }
    }
    return addresses;
}

struct Settings
{
    std::set<unsigned> busy;
    std::optional<Fault> failRead;
    std::optional<Fault> failWrite;
    int failErrno = EIO;
};

Settings readSettings(const devsim::Config& config)
{
    Settings s;
    s.busy = parseAddresses(config.text("busy"));
    s.failRead = parseFault(config.text("fail_read"));
    s.failWrite = parseFault(config.text("fail_write"));
    s.failErrno = static_cast<int>(config.number("fail_errno", EIO));
    return s;
}

/** One open descriptor of the bus: its selected address and the counts
 *  that place injected faults. */
class BusDevice : public devsim::Device
{
public:
    explicit BusDevice(Settings settings) : settings_(std::move(settings))
    {
        registers_.load();
    }

    int ioctl(unsigned long request, void* arg) override
    {
        switch (request)
        {
            case I2C_SLAVE:
            case I2C_SLAVE_FORCE:
                return selectAddress(reinterpret_cast<uintptr_t>(arg),
                                     request == I2C_SLAVE_FORCE);
            case I2C_SMBUS:
                return transfer(static_cast<i2c_smbus_ioctl_data*>(arg));
            default:
                return -ENOTTY;
        }
    }

private:
    int selectAddress(uintptr_t addr, bool force)
    {
        if (addr > 0x7F)
        {
            return -EINVAL;
        }
        const unsigned a = static_cast<unsigned>(addr);
        if (!force && settings_.busy.count(a) != 0)
        {
            // The kernel keeps the previous address when it refuses.
            devsim::appendLog(logName, hex(a, 2) + " address busy");
            return -EBUSY;
        }
        addr_ = a;
        devsim::appendLog(logName, hex(a, 2) + " address");
        return 0;
    }

    int transfer(i2c_smbus_ioctl_data* args)
    {
        if (args == nullptr || args->data == nullptr)
        {
            return -EFAULT;
        }
        if (args->size != I2C_SMBUS_BYTE_DATA &&
            args->size != I2C_SMBUS_WORD_DATA)
        {
            return -EOPNOTSUPP;
        }
        const bool read = args->read_write == I2C_SMBUS_READ;
        const bool word = args->size == I2C_SMBUS_WORD_DATA;
        std::string entry = hex(addr_, 2) + (read ? " read " : " write ") +
                            (word ? "word " : "byte ") + hex(args->command, 2);
        if (!read)
        {
            entry += " " + (word ? hex(args->data->word, 4)
                                 : hex(args->data->byte, 2));
        }
        int r = read ? readRegister(args->command, word, *args->data)
                     : writeRegister(args->command, word, *args->data);
        if (r < 0)
        {
            entry += " failed " + std::to_string(-r);
        }
        else if (read)
        {
            entry += " " + (word ? hex(args->data->word, 4)
                                 : hex(args->data->byte, 2));
        }
        devsim::appendLog(logName, entry);
        return r;
    }

    bool injected(const std::optional<Fault>& fault,
                  std::map<unsigned, unsigned>& counts, unsigned reg)
    {
        const unsigned n = ++counts[addr_ << 8 | reg];
        return fault && fault->addr == addr_ && fault->reg == reg &&
               fault->occurrence == n;
    }

    /** The cell a register access reaches, or -errno. */
    int locate(unsigned reg, bool word, int& page)
    {
        const Regulator* device = regulatorAt(addr_);
        if (device == nullptr)
        {
            return -ENXIO;
        }
        if (!device->pages.empty() && reg == pageRegister)
        {
            page = unpaged;
            return word ? -EIO : 0;
        }
        for (const RegisterLayout& l : device->registers)
        {
            if (l.reg == reg)
            {
                page = device->pages.empty()
                           ? unpaged
                           : registers_.at(addr_, unpaged, pageRegister);
                return l.word == word ? 0 : -EIO;
            }
        }
        return -EIO;
    }

    int readRegister(unsigned reg, bool word, i2c_smbus_data& data)
    {
        if (regulatorAt(addr_) == nullptr)
        {
            return -ENXIO;
        }
        if (injected(settings_.failRead, reads_, reg))
        {
            return -settings_.failErrno;
        }
        int page = unpaged;
        int r = locate(reg, word, page);
        if (r < 0)
        {
            return r;
        }
        const uint16_t value = registers_.at(addr_, page, reg);
        if (word)
        {
            data.word = value;
        }
        else
        {
            data.byte = static_cast<uint8_t>(value);
        }
        return 0;
    }

    int writeRegister(unsigned reg, bool word, const i2c_smbus_data& data)
    {
        const Regulator* device = regulatorAt(addr_);
        if (device == nullptr)
        {
            return -ENXIO;
        }
        if (injected(settings_.failWrite, writes_, reg))
        {
            return -settings_.failErrno;
        }
        int page = unpaged;
        int r = locate(reg, word, page);
        if (r < 0)
        {
            return r;
        }
        const uint16_t value = word ? data.word : data.byte;
        if (page == unpaged && reg == pageRegister && !device->pages.empty() &&
            !hasPage(*device, value))
        {
            return -EIO;
        }
        registers_.at(addr_, page, reg) = value;
        // Written through at once: a tool that stops later leaves the
        // devices as far as it got.
        registers_.save();
        return 0;
    }

    static bool hasPage(const Regulator& device, unsigned page)
    {
        for (uint8_t p : device.pages)
        {
            if (p == page)
            {
                return true;
            }
        }
        return false;
    }

    Settings settings_;
    Registers registers_;
    unsigned addr_ = 0;
    std::map<unsigned, unsigned> reads_;
    std::map<unsigned, unsigned> writes_;
};

class SmbusModel : public devsim::Model
{
public:
    bool handles(const std::string& path) const override
    {
        return path == nodePath;
    }

    std::unique_ptr<devsim::Device> open(const std::string&, int,
                                         int& error) override
    {
        devsim::Config config(configName);
        if (config.number("absent") != 0)
        {
            error = ENOENT;
            return nullptr;
        }
        return std::make_unique<BusDevice>(readSettings(config));
    }
};

SmbusModel model;

struct Registration
{
    Registration()
    {
        devsim::registerModel(&model);
    }
} registration;

} // namespace
