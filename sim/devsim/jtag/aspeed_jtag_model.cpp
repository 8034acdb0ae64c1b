// SPDX-License-Identifier: Apache-2.0
// The ASPEED JTAG master, "/dev/aspeed-jtag", with a MachXO2 CPLD on its
// port (machxo2_tap.hpp).
//
// The driver side of the request layouts: run-test/idle, instruction scan,
// data scan, set and get the TCK frequency. A read-direction data scan
// shifts in the buffer's own bits and leaves the captured bits in it. The
// simulator adds no delays of its own.
//
// State, kept across runs (saved when the descriptor is closed):
//   <stateDir>/machxo2.flash   the CPLD's 3198 rows, 16 bytes each; fuse k
//                              of a row is bit k % 8 of byte k / 8
//   <stateDir>/jtag.state      key=value: freq (Hz) and the CPLD's
//                              registers (usercode, feature, feabits,
//                              done, enabled, address, shadow)
// Settings, "<stateDir>/jtag.conf":
//   absent=1              the node is missing (open fails with ENOENT)
//   fail=runtest,sir,sdr_write,sdr_read,set_freq,get_freq
//                         these requests fail ...
//   fail_after=N          ... from the N-th (0-based) of them on
//   errno=5               the error they fail with (default EIO)
//   freq=N                the frequency the driver reports at open
//   idcode=0x..           the CPLD's ID code (default 0x012BB043)
//   idcode_reads=N, idcode_later=0x..
//                         after N ID reads the ID code reads as idcode_later
//   stuck_row=N           row N never finishes programming (busy stays set)
//   row_busy_reads=N      busy reads after each program step (default 0)
//   erase_busy_reads=N    busy reads after an erase (default 400)
//   log=1                 one line per request in <stateDir>/jtag.log:
//                         "runtest mode=M reset=R end=E tck=T",
//                         "sir mode=M len=L tdi=0xI end=E",
//                         "sdr mode=M dir=D len=L end=E data=w0,w1,..."
//                         (write: the words shifted in; read: the words
//                         captured), "set_freq N", "get_freq"

#include "devsim.hpp"
#include "machxo2_tap.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace devsim::jtag
{
namespace
{

constexpr const char* nodePath = "/dev/aspeed-jtag";
constexpr const char* modelName = "jtag";
constexpr const char* flashFile = "machxo2.flash";
constexpr const char* registerFile = "jtag.state";
constexpr const char* logFile = "jtag.log";

constexpr uint32_t defaultFrequency = 25000000;
constexpr unsigned maxInstructionBits = 32;

// The driver's request layouts, in this platform's own alignment.
struct RunTestRequest
{
    uint32_t mode;
    uint8_t reset;
    uint8_t end;
    uint8_t tck;
};

struct SirRequest
{
    uint32_t mode;
    uint16_t length;
    uint32_t* tdi;
    uint32_t* tdo;
    uint8_t end;
};

struct SdrRequest
{
    uint32_t mode;
    uint8_t direction;
    uint16_t length;
    uint32_t* data;
    uint8_t end;
};

constexpr unsigned long runTestRequest = 0x40085400UL;
constexpr unsigned long sirRequest = 0xC0145401UL;
constexpr unsigned long sdrRequest = 0xC0105402UL;
constexpr unsigned long setFreqRequest = 0x40045403UL;
constexpr unsigned long getFreqRequest = 0x80045404UL;

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

Settings settingsFrom(const Config& config)
{
    Settings s;
    s.idcode = static_cast<uint32_t>(config.number("idcode", s.idcode));
    s.idcodeReads = static_cast<long>(config.number("idcode_reads", -1));
    s.idcodeLater = static_cast<uint32_t>(config.number("idcode_later", 0));
    s.rowBusyReads =
        static_cast<unsigned>(config.number("row_busy_reads", s.rowBusyReads));
    s.eraseBusyReads = static_cast<unsigned>(
        config.number("erase_busy_reads", s.eraseBusyReads));
    s.stuckRow = static_cast<long>(config.number("stuck_row", -1));
    return s;
}

std::string textOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Machxo2State loadCpld()
{
    Machxo2State state;
    std::vector<uint8_t> bytes;
    if (loadState(flashFile, bytes))
    {
        setFlashBytes(state, bytes);
    }
    if (loadState(registerFile, bytes))
    {
        setRegisterText(state, textOf(bytes));
    }
    return state;
}

uint32_t loadFrequency(const Config& config)
{
    if (config.has("freq"))
    {
        return static_cast<uint32_t>(config.number("freq"));
    }
    std::vector<uint8_t> bytes;
    uint32_t freq = defaultFrequency;
    if (loadState(registerFile, bytes))
    {
        std::istringstream in(textOf(bytes));
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("freq=", 0) == 0)
            {
                freq = static_cast<uint32_t>(std::stoul(line.substr(5)));
            }
        }
    }
    return freq;
}

/** Which requests fail, and from when on. */
class Faults
{
public:
    explicit Faults(const Config& config) :
        error_(static_cast<int>(config.number("errno", EIO))),
        after_(config.number("fail_after", 0))
    {
        std::istringstream names(config.text("fail"));
        std::string name;
        while (std::getline(names, name, ','))
        {
            failing_.insert(name);
        }
    }

    /** 0, or the -errno this request fails with. */
    int resultFor(const std::string& request)
    {
        if (failing_.count(request) == 0)
        {
            return 0;
        }
        return seen_++ >= after_ ? -error_ : 0;
    }

private:
    int error_;
    long long after_;
    long long seen_ = 0;
    std::set<std::string> failing_;
};

class AspeedJtag : public Device
{
public:
    AspeedJtag() :
        config_(modelName), faults_(config_),
        tap_(settingsFrom(config_), loadCpld()),
        frequency_(loadFrequency(config_)),
        logging_(config_.number("log", 0) != 0)
    {}

    int ioctl(unsigned long request, void* arg) override
    {
        switch (request)
        {
            case runTestRequest:
                return runTest(static_cast<RunTestRequest*>(arg));
            case sirRequest:
                return instructionScan(static_cast<SirRequest*>(arg));
            case sdrRequest:
                return dataScan(static_cast<SdrRequest*>(arg));
            case setFreqRequest:
                // The argument is the frequency itself.
                return setFrequency(reinterpret_cast<uintptr_t>(arg));
            case getFreqRequest:
                return getFrequency(static_cast<uint32_t*>(arg));
            default:
                return -ENOTTY;
        }
    }

    void close() override
    {
        saveState(flashFile, flashBytes(tap_.state()));
        std::string text = "freq=" + std::to_string(frequency_) + "\n" +
                           registerText(tap_.state());
        saveState(registerFile, std::vector<uint8_t>(text.begin(), text.end()));
    }

private:
    void log(const std::string& line)
    {
        if (logging_)
        {
            appendLog(logFile, line);
        }
    }

    static bool validMode(uint32_t mode)
    {
        return mode <= 1;
    }

    int runTest(const RunTestRequest* req)
    {
        if (req == nullptr)
        {
            return -EFAULT;
        }
        log("runtest mode=" + std::to_string(req->mode) + " reset=" +
            std::to_string(req->reset) + " end=" + std::to_string(req->end) +
            " tck=" + std::to_string(req->tck));
        if (int fault = faults_.resultFor("runtest"); fault != 0)
        {
            return fault;
        }
        if (!validMode(req->mode) || req->end != 0)
        {
            return -EINVAL;
        }
        if (req->reset != 0)
        {
            tap_.testLogicReset();
        }
        return 0;
    }

    int instructionScan(const SirRequest* req)
    {
        if (req == nullptr || req->tdi == nullptr)
        {
            return -EFAULT;
        }
        log("sir mode=" + std::to_string(req->mode) +
            " len=" + std::to_string(req->length) + " tdi=" + hex(*req->tdi) +
            " end=" + std::to_string(req->end));
        if (int fault = faults_.resultFor("sir"); fault != 0)
        {
            return fault;
        }
        if (!validMode(req->mode) || req->length == 0 ||
            req->length > maxInstructionBits || req->end > 1)
        {
            return -EINVAL;
        }
        uint32_t out = 0;
        tap_.shiftInstruction(req->tdi, &out, req->length);
        if (req->tdo != nullptr)
        {
            *req->tdo = out;
        }
        return 0;
    }

    int dataScan(const SdrRequest* req)
    {
        if (req == nullptr || req->data == nullptr)
        {
            return -EFAULT;
        }
        bool write = req->direction != 0;
        std::string name = write ? "sdr_write" : "sdr_read";
        size_t words = (req->length + 31U) / 32U;
        int fault = faults_.resultFor(name);
        if (fault == 0 && (!validMode(req->mode) || req->length == 0 ||
                           req->end != 0 || req->direction > 1))
        {
            fault = -EINVAL;
        }
        if (fault == 0)
        {
            // Read or write, the buffer's bits are what goes in.
            std::vector<uint32_t> in(req->data, req->data + words);
            tap_.shiftData(in.data(), write ? nullptr : req->data, req->length);
        }
        std::string line = "sdr mode=" + std::to_string(req->mode) +
                           " dir=" + std::to_string(req->direction) +
                           " len=" + std::to_string(req->length) +
                           " end=" + std::to_string(req->end) + " data=";
        for (size_t i = 0; i < words; ++i)
        {
            line += (i == 0 ? "" : ",") + hex(req->data[i]);
        }
        log(line);
        return fault;
    }

    int setFrequency(uintptr_t freq)
    {
        log("set_freq " + std::to_string(freq));
        if (int fault = faults_.resultFor("set_freq"); fault != 0)
        {
            return fault;
        }
        if (freq == 0 || freq > UINT32_MAX)
        {
            return -EINVAL;
        }
        frequency_ = static_cast<uint32_t>(freq);
        return 0;
    }

    int getFrequency(uint32_t* freq)
    {
        log("get_freq");
        if (freq == nullptr)
        {
            return -EFAULT;
        }
        if (int fault = faults_.resultFor("get_freq"); fault != 0)
        {
            return fault;
        }
        *freq = frequency_;
        return 0;
    }

    Config config_;
    Faults faults_;
    Machxo2Tap tap_;
    uint32_t frequency_;
    bool logging_;
};

class AspeedJtagModel : public Model
{
public:
    AspeedJtagModel()
    {
        registerModel(this);
    }

    bool handles(const std::string& path) const override
    {
        return path == nodePath;
    }

    std::unique_ptr<Device> open(const std::string&, int, int& error) override
    {
        Config config(modelName);
        if (config.number("absent", 0) != 0)
        {
            error = ENOENT;
            return nullptr;
        }
        return std::make_unique<AspeedJtag>();
    }
};

AspeedJtagModel model;

} // namespace
} // namespace devsim::jtag
