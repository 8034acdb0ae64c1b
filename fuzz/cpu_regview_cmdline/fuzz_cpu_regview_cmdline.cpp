// SPDX-License-Identifier: Apache-2.0
// cpu_regview's whole run on an arbitrary command line, over a PECI bus
// that answers every request (or fails every one) at once.
//
// Input: one byte of faults (bit 0: the bus device cannot be opened, bit 1:
// every transfer fails), then the arguments, separated by NUL bytes.
//
// Invariant beyond "no crash":
// - the status is one of the tool's: 0 or -1 (255);
// - at most one device is opened, named "/dev/peci-N" with N a plain
//   decimal number that fits the kernel's int;
// - transfers happen only while that device is open, and a device opened
//   is closed before the run ends;
// - every transfer is one of the three PECI requests to the processor's
//   address, with the lengths of its kind;
// - for a command line of plain words (-r, -s, -m, -A, -h, and -p with
//   the word after it), a model written here says which device is opened:
//   none when a -p argument is not a bus number (decimal digits, or
//   hexadecimal ones after "0x", at most the kernel's int, however the
//   digits run on past 64 bits), none without -r, -s or -m, else the bus
//   of the last -p (0 without one).

#include "command_line_input.hpp"
#include "peci.hpp"
#include "regview.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using korv::regview::PeciXferMsg;

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

/** The path's bus number is a plain decimal that fits an int. */
bool wellFormedPath(const char* path)
{
    constexpr const char* prefix = "/dev/peci-";
    const size_t prefixLength = std::strlen(prefix);
    if (std::strncmp(path, prefix, prefixLength) != 0)
    {
        return false;
    }
    const char* digits = path + prefixLength;
    if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0'))
    {
        return false;
    }
    long long number = 0;
    for (const char* c = digits; *c != '\0'; ++c)
    {
        if (*c < '0' || *c > '9')
        {
            return false;
        }
        number = number * 10 + (*c - '0');
        if (number > INT_MAX)
        {
            return false;
        }
    }
    return true;
}

void checkRequest(const PeciXferMsg& msg)
{
    if (msg.addr != 0x30)
    {
        violated("a request to an address other than the processor's");
    }
    const uint8_t command = msg.tx_buf[0];
    const bool getDib = command == 0xF7 && msg.tx_len == 1 && msg.rx_len == 8;
    const bool pkgConfig = command == 0xA1 && msg.tx_len == 5 &&
                           msg.rx_len >= 1 && msg.rx_len <= 5;
    const bool iaMsr = command == 0xB1 && msg.tx_len == 5 && msg.rx_len == 9;
    if (!getDib && !pkgConfig && !iaMsr)
    {
        violated("a request that is none of the tool's three");
    }
    if ((pkgConfig || iaMsr) && (msg.tx_buf[1] & 0xFE) != 0)
    {
        violated("a host identifier other than 0");
    }
}

/** The bus number text names: digits of base 10, or of base 16 after
 *  "0x" or "0X", at most INT_MAX; -1 for anything else. */
long long busNumber(const std::string& text)
{
    const bool hex =
        text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const std::string set = hex ? "0123456789abcdef" : "0123456789";
    if (digits.empty())
    {
        return -1;
    }
    long long number = 0;
    for (char c : digits)
    {
        const size_t digit = set.find(
            static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (digit == std::string::npos)
        {
            return -1;
        }
        number = number * static_cast<long long>(set.size()) +
                 static_cast<long long>(digit);
        if (number > INT_MAX)
        {
            return -1;
        }
    }
    return number;
}

/** The device a command line of plain words opens: "" for none, nothing
 *  when the line is not of plain words. */
std::optional<std::string> expectedDevice(const std::vector<std::string>& words)
{
    long long bus = 0;
    bool report = false;
    for (size_t i = 0; i < words.size(); ++i)
    {
        const std::string& w = words[i];
        if (w == "-p" && i + 1 < words.size())
        {
            bus = busNumber(words[++i]);
            if (bus < 0)
            {
                return ""; // refused at once
            }
        }
        else if (w == "-r" || w == "-s" || w == "-m")
        {
            report = true;
        }
        else if (w != "-A" && w != "-h")
        {
            return std::nullopt;
        }
    }
    return report ? "/dev/peci-" + std::to_string(bus) : "";
}

class Bus final : public korv::regview::PeciPort
{
public:
    uint8_t faults = 0;
    std::string opened; // the device path opened, "" for none

    bool open(const char* path) override
    {
        if (opens_++ != 0)
        {
            violated("a second device opened");
        }
        if (!wellFormedPath(path))
        {
            violated("a device path that is not /dev/peci-N");
        }
        opened = path;
        if ((faults & 0x1) != 0)
        {
            errno = ENOENT;
            return false;
        }
        open_ = true;
        return true;
    }

    int transfer(PeciXferMsg& msg) override
    {
        if (!open_)
        {
            violated("a transfer without an open device");
        }
        checkRequest(msg);
        if ((faults & 0x2) != 0)
        {
            errno = EIO;
            return -1;
        }
        std::memset(msg.rx_buf, 0, sizeof(msg.rx_buf));
        msg.rx_buf[0] = 0x40;
        return 0;
    }

    void pause(unsigned) override
    {}

    void close() override
    {
        open_ = false;
    }

    bool isOpen() const
    {
        return open_;
    }

private:
    int opens_ = 0;
    bool open_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    Bus bus;
    bus.faults = data[0];

    korv::fuzz::CommandLine line("cpu_regview", data + 1, size - 1);
    const std::optional<std::string> device = expectedDevice(
        std::vector<std::string>(line.argv() + 1, line.argv() + line.argc()));

    optind = 0; // a fresh scan of a new argument vector
    const korv::regview::Console con{korv::fuzz::sink(), korv::fuzz::sink()};
    int status = korv::regview::cpuRegview(line.argc(), line.argv(), bus, con);
    if (status != 0 && status != -1)
    {
        violated("a status other than 0 and 255");
    }
    if (bus.isOpen())
    {
        violated("the device left open");
    }
    if (device && bus.opened != *device)
    {
        violated("a device other than the command line's opened");
    }
    return 0;
}
