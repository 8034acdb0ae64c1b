// SPDX-License-Identifier: Apache-2.0
// A Xeon package on the BMC's PECI buses, as the kernel's raw PECI device
// "/dev/peci-N" presents it: one transfer request that sends a PECI
// command to the client address 0x30 and returns the processor's answer
// in place. The processor answers GetDIB, RdPkgConfig (per index and
// parameter) and RdIAMSR (per thread and MSR).
//
// Settings in "<stateDir>/peci.conf" (numbers in C notation):
//   buses=0,31        bus numbers that have a node (default 0); the others
//                     are absent (ENOENT)
//   dib=0x...         the eight DIB bytes, first byte least significant
//   dib.errno=N       every GetDIB transfer fails with errno N
//   threads=N         processor threads, 1 to 16 (default 8); RdPkgConfig
//                     index 0, parameter 3 answers N - 1
//   pkg.I.P=V         RdPkgConfig value of index I, parameter P (both
//                     decimal), added to or replacing the built-in table;
//                     rows of neither are rejected with 0x90
//   msr.0xA=V         RdIAMSR value of MSR A for every thread
//   msr.T.0xA=V       the same for thread T only (A in lower-case hex)
// and for each request key K (pkg.I.P, msr.0xA or msr.T.0xA):
//   K.cc=C            answer with completion code C (and no data)
//   K.busy=N          answer busy N times before the real answer; -1 for
//                     ever. A thread key wins over an all-thread key.
//   K.busy_cc=C       the busy code, 0x80 (default) or 0x81
//   K.errno=N         the transfer fails with errno N
// Busy counts start afresh with every open of the device.
//
// Every open, close and transfer is appended to "<stateDir>/peci.log",
// for example
//   open /dev/peci-0
//   RdPkgConfig host=0 retry=1 index=2 param=255 rx_len=5 -> cc 0x80
//   RdIAMSR host=0 retry=0 thread=3 msr=0x401 -> cc 0x40 value 0x0
//   GetDIB -> errno 5

#include "devsim.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace
{

// The kernel's transfer request, written from the device's documented
// layout: packed, 67 bytes, request _IOWR(0xB7, 0, 67 bytes).
struct __attribute__((packed)) XferMsg
{
    uint8_t addr;
    uint8_t txLen;
    uint8_t rxLen;
    uint8_t tx[32];
    uint8_t rx[32];
};
static_assert(sizeof(XferMsg) == 67);
constexpr unsigned long xferRequest = 0xC043B700UL;

constexpr uint8_t clientAddress = 0x30;
constexpr uint8_t cmdGetDib = 0xF7;
constexpr uint8_t cmdRdPkgConfig = 0xA1;
constexpr uint8_t cmdRdIaMsr = 0xB1;

constexpr uint8_t ccSuccess = 0x40;
constexpr uint8_t ccBusy = 0x80;
constexpr uint8_t ccRejected = 0x90;

constexpr uint64_t defaultDib = 0x0000000000003004; // revision 3.0
constexpr long long defaultThreads = 8;
constexpr unsigned maxThreads = 16;

const char* const logName = "peci.log";
const char* const pathPrefix = "/dev/peci-";

struct PkgValue
{
    uint8_t index;
    uint16_t parameter;
    uint32_t value;
};

// What this package answers without settings: a server part, so the
// client-only registers (graphics plane, Psys, PCH and eDRAM sensors, PL4)
// are missing and rejected with 0x90. Relative temperatures are in 1/64
// degrees below the control temperature.
const PkgValue builtInPackage[] = {
    {0, 0, 0x00050657},   {0, 1, 0x00000001},   {0, 2, 0x00002088},
    {0, 4, 0x05003302},   {1, 0, 0x00000000},   {2, 255, 0x0000F7E0},
    {3, 0, 0x1A2B3C4D},   {3, 255, 0x3E8F12A0}, {4, 0, 0x00C35A10},
    {8, 0, 0x00000000},   {9, 0, 0x0000F870},   {9, 1, 0x0000F840},
    {9, 2, 0x0000F8D0},   {9, 3, 0x0000F8A0},   {9, 4, 0x0000F7C0},
    {9, 255, 0x0000F720}, {10, 0, 0x00000A40},  {12, 0, 0x00000000},
    {13, 0, 0x00000017},  {13, 2, 0x01F40015},  {13, 3, 0x00000096},
    {13, 4, 0x01900013},  {13, 5, 0x0000007D},  {14, 0, 0x00002D2B},
    {14, 1, 0x00002C2A},  {16, 0, 0x00640A50},  {18, 0, 0x0000002D},
    {18, 1, 0x0000002C},  {20, 0, 0x00000000},  {23, 0, 0x00000000},
    {24, 0, 0x2D2C2B2A},  {26, 0, 0x00DD8460},  {27, 0, 0x00008540},
    {28, 0, 0x00000280},  {29, 0, 0x00000960},  {30, 0, 0x000A0E03},
    {31, 0, 0x8F3A6C21},  {32, 0, 0x00000000},  {33, 0, 0x00000000},
    {34, 0, 0x00000000},  {37, 0, 0x00000000},  {38, 0, 0x00000000},
    {43, 0, 0x0000002D},  {44, 0, 0x00000032},  {45, 0, 0x00000000},
    {45, 1, 0x00000000},  {46, 0, 0x00000000},  {47, 0, 0x00000029},
    {55, 0, 0x000000FF},  {55, 1, 0x000000FF},  {56, 0, 0x000000FF},
    {56, 1, 0x000000FF},  {57, 0, 0x00000000},
};

/** A register value of the settings: 64 bits wide, which the settings'
 *  signed numbers cannot hold. */
uint64_t registerValue(const devsim::Config& config, const std::string& key,
                       uint64_t fallback = 0)
{
    if (!config.has(key))
    {
        return fallback;
    }
    return std::strtoull(config.text(key).c_str(), nullptr, 0);
}

std::string hex(unsigned long long value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", value);
    return text;
}

/** How the processor answers one request. */
struct Answer
{
    int error = 0; // the transfer fails with this errno
    uint8_t cc = ccSuccess;
    uint64_t value = 0;
};

class PeciBus : public devsim::Device
{
public:
    explicit PeciBus(std::string path) : path_(std::move(path)), config_("peci")
    {
        devsim::appendLog(logName, "open " + path_);
    }

    void close() override
    {
        devsim::appendLog(logName, "close " + path_);
    }

    int ioctl(unsigned long request, void* arg) override
    {
        if (request != xferRequest)
        {
            return -ENOTTY;
        }
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        auto& msg = *static_cast<XferMsg*>(arg);
        if (msg.txLen == 0 || msg.txLen > sizeof(msg.tx) ||
            msg.rxLen > sizeof(msg.rx))
        {
            return reject("bad lengths", EINVAL);
        }
        if (msg.addr != clientAddress)
        {
            // No client answers at that address.
            return reject("no client at " + hex(msg.addr), ETIMEDOUT);
        }
        switch (msg.tx[0])
        {
            case cmdGetDib:
                return getDib(msg);
            case cmdRdPkgConfig:
                return rdPkgConfig(msg);
            case cmdRdIaMsr:
                return rdIaMsr(msg);
            default:
                return reject("unknown command " + hex(msg.tx[0]), EINVAL);
        }
    }

private:
    int reject(const std::string& why, int error)
    {
        devsim::appendLog(logName, "bad request: " + why + " -> errno " +
                                       std::to_string(error));
        return -error;
    }

    int getDib(XferMsg& msg)
    {
        if (msg.txLen != 1 || msg.rxLen != 8)
        {
            return reject("GetDIB lengths", EINVAL);
        }
        if (int error = config_.number("dib.errno"); error != 0)
        {
            devsim::appendLog(logName,
                              "GetDIB -> errno " + std::to_string(error));
            return -error;
        }
        const uint64_t dib = registerValue(config_, "dib", defaultDib);
        for (unsigned i = 0; i < 8; ++i)
        {
            msg.rx[i] = static_cast<uint8_t>(dib >> (8 * i));
        }
        char line[48];
        std::snprintf(line, sizeof(line), "GetDIB -> 0x%016llx",
                      static_cast<unsigned long long>(dib));
        devsim::appendLog(logName, line);
        return 0;
    }

    int rdPkgConfig(XferMsg& msg)
    {
        // The completion code and up to four data bytes.
        if (msg.txLen != 5 || msg.rxLen < 1 || msg.rxLen > 5)
        {
            return reject("RdPkgConfig lengths", EINVAL);
        }
        const unsigned index = msg.tx[2];
        const unsigned parameter = msg.tx[3] | (msg.tx[4] << 8);
        const std::string key =
            "pkg." + std::to_string(index) + "." + std::to_string(parameter);
        Answer answer = answerFor(key, "", pkgValue(key, index, parameter));
        std::ostringstream line;
        line << "RdPkgConfig host=" << (msg.tx[1] >> 1)
             << " retry=" << (msg.tx[1] & 1) << " index=" << index
             << " param=" << parameter << " rx_len=" << unsigned(msg.rxLen);
        return respond(msg, line.str(), answer, msg.rxLen - 1u);
    }

    int rdIaMsr(XferMsg& msg)
    {
        if (msg.txLen != 5 || msg.rxLen != 9)
        {
            return reject("RdIAMSR lengths", EINVAL);
        }
        const unsigned thread = msg.tx[2];
        const unsigned address = msg.tx[3] | (msg.tx[4] << 8);
        const std::string all = "msr." + hex(address);
        const std::string own =
            "msr." + std::to_string(thread) + "." + hex(address);
        Answer answer =
            answerFor(own, all, msrValue(own, all, thread, address));
        std::ostringstream line;
        line << "RdIAMSR host=" << (msg.tx[1] >> 1)
             << " retry=" << (msg.tx[1] & 1) << " thread=" << thread
             << " msr=" << hex(address);
        return respond(msg, line.str(), answer, 8);
    }

    /** The answer of a request without faults. */
    Answer pkgValue(const std::string& key, unsigned index,
                    unsigned parameter) const
    {
        Answer answer;
        if (config_.has(key))
        {
            answer.value = registerValue(config_, key);
            return answer;
        }
        if (index == 0 && parameter == 3)
        {
            answer.value = threads() - 1;
            return answer;
        }
        for (const PkgValue& row : builtInPackage)
        {
            if (row.index == index && row.parameter == parameter)
            {
                answer.value = row.value;
                return answer;
            }
        }
        answer.cc = ccRejected;
        return answer;
    }

    Answer msrValue(const std::string& own, const std::string& all,
                    unsigned thread, unsigned address) const
    {
        Answer answer;
        if (thread >= threads())
        {
            answer.cc = ccRejected;
        }
        else if (config_.has(own))
        {
            answer.value = registerValue(config_, own);
        }
        else if (config_.has(all))
        {
            answer.value = registerValue(config_, all);
        }
        else if (address >= 0x400 && address < 0x480)
        {
            // Every error source enabled, nothing logged.
            answer.value = address % 4 == 0 ? ~uint64_t{0} : 0;
        }
        else if (address < 0x280 || address >= 0x2A0)
        {
            answer.cc = ccRejected;
        }
        return answer;
    }

    /** Applies the faults set for the request: a failing transfer, a
     *  completion code, or busy answers first. */
    Answer answerFor(const std::string& own, const std::string& all,
                     Answer answer)
    {
        auto setting = [&](const std::string& suffix, long long fallback) {
            if (config_.has(own + suffix))
            {
                return config_.number(own + suffix);
            }
            if (!all.empty() && config_.has(all + suffix))
            {
                return config_.number(all + suffix);
            }
            return fallback;
        };
        if (long long error = setting(".errno", 0); error != 0)
        {
            answer.error = static_cast<int>(error);
            return answer;
        }
        const long long busy = setting(".busy", 0);
        long long& served = busyServed_[own];
        if (busy < 0 || served < busy)
        {
            ++served;
            answer.cc = static_cast<uint8_t>(setting(".busy_cc", ccBusy));
            answer.value = 0;
            return answer;
        }
        if (long long cc = setting(".cc", ccSuccess); cc != ccSuccess)
        {
            answer.cc = static_cast<uint8_t>(cc);
            answer.value = 0;
        }
        return answer;
    }

    int respond(XferMsg& msg, const std::string& request, const Answer& answer,
                unsigned dataBytes)
    {
        if (answer.error != 0)
        {
            devsim::appendLog(logName, request + " -> errno " +
                                           std::to_string(answer.error));
            return -answer.error;
        }
        msg.rx[0] = answer.cc;
        for (unsigned i = 0; i < dataBytes; ++i)
        {
            msg.rx[1 + i] = static_cast<uint8_t>(answer.value >> (8 * i));
        }
        std::string line = request + " -> cc " + hex(answer.cc);
        if (answer.cc == ccSuccess)
        {
            line += " value " + hex(answer.value);
        }
        devsim::appendLog(logName, line);
        return 0;
    }

    unsigned threads() const
    {
        long long n = config_.number("threads", defaultThreads);
        return n < 1            ? 1
               : n > maxThreads ? maxThreads
                                : static_cast<unsigned>(n);
    }

    std::string path_;
    devsim::Config config_;
    std::map<std::string, long long> busyServed_;
};

class PeciModel : public devsim::Model
{
public:
    PeciModel()
    {
        devsim::registerModel(this);
    }

    bool handles(const std::string& path) const override
    {
        return path.rfind(pathPrefix, 0) == 0;
    }

    std::unique_ptr<devsim::Device> open(const std::string& path, int,
                                         int& error) override
    {
        if (!present(path.substr(std::strlen(pathPrefix))))
        {
            error = ENOENT;
            return nullptr;
        }
        return std::make_unique<PeciBus>(path);
    }

private:
    /** Whether the bus named by the node's number is configured. */
    static bool present(const std::string& number)
    {
        if (number.empty() ||
            number.find_first_not_of("0123456789") != std::string::npos)
        {
            return false;
        }
        std::istringstream buses(devsim::Config("peci").text("buses", "0"));
        std::string bus;
        while (std::getline(buses, bus, ','))
        {
            if (bus == number)
            {
                return true;
            }
        }
        return false;
    }
};

PeciModel model;

} // namespace
