// SPDX-License-Identifier: Apache-2.0
// boardreg's whole flow on an arbitrary command line, against a board whose
// register count and failing calls come from the input too.
//
// Input: one byte of faults (bit 0: the SGPIO node cannot be opened, bit 1:
// the GPIO-I2C node cannot be opened, bit 2: the count request fails, bit
// 3: every register request fails), four bytes of the GPIO-I2C register
// count (little-endian, taken modulo 1025), then the arguments, separated
// by NUL bytes.
//
// Invariant beyond "no crash":
// - no serial-GPIO read or write request carries an offset of 80 or more,
//   and no GPIO-I2C read or write request an offset at or above the count
//   the driver reported; the version's four fixed registers 0 to 3 are
//   read whatever the count, as the tool is defined to, and a dump past
//   256 registers repeats byte offsets below 256;
// - no request reaches a driver before both nodes are open and the count
//   has been asked for, and none after a failed one;
// - every node opened is closed;
// - the status is one of the tool's: 0, 1 or -1 (255);
// - for a command line of plain words (each option its own word, each
//   argument the word after it), a model of the tool written here says
//   whether a write or read must reach the driver and with what: a write
//   carries exactly the offset and value given (numbers in base 10, or 16
//   once -I has been given, and none past 64 bits, whatever digits follow
//   the overflow), and is the only register request; the line printed
//   shows that offset and value, or for a read the byte the driver
//   returned for that offset. A read or write the model refuses sends no
//   register request at all.

#include "boardreg.hpp"
#include "command_line_input.hpp"
#include "cpld_requests.hpp"
#include "device_io.hpp"
#include "memory_stream.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The tool's own request numbers and nodes: the unit tests check those
// against the drivers; this target checks what the requests carry.
constexpr unsigned long sgpioRead = boardreg::sgpioReadBit;
constexpr unsigned long sgpioWrite = boardreg::sgpioWriteBit;
constexpr unsigned long sgpioDump = boardreg::sgpioDumpBits;
constexpr unsigned long i2cRead = boardreg::gpioI2cReadByte;
constexpr unsigned long i2cWrite = boardreg::gpioI2cWriteByte;
constexpr unsigned long i2cCount = boardreg::gpioI2cRegisterCount;

constexpr const char* sgpioNode = boardreg::sgpioPath;
constexpr const char* i2cNode = boardreg::gpioI2cPath;

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

class Board final : public boardreg::DeviceIo
{
public:
    uint8_t faults = 0;
    uint32_t count = 0;

    /** Each node is answered by a descriptor of /dev/null, which the tool
     *  owns and must close. */
    boardreg::FileDescriptor open(const char* path, int) override
    {
        const bool sgpio = std::strcmp(path, sgpioNode) == 0;
        if (!sgpio && std::strcmp(path, i2cNode) != 0)
        {
            violated("a node other than the two drivers' opened");
        }
        int& fd = sgpio ? sgpioFd_ : i2cFd_;
        if (fd >= 0)
        {
            violated("a node opened twice");
        }
        if ((faults & (sgpio ? 0x1 : 0x2)) != 0)
        {
            errno = ENOENT;
            return boardreg::FileDescriptor(-1);
        }
        boardreg::FileDescriptor node(
            ::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!node.valid())
        {
            violated("no descriptor for a stand-in node");
        }
        fd = node.get();
        return node;
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        if (!isOpen(sgpioFd_) || !isOpen(i2cFd_))
        {
            violated("a request before both nodes were open");
        }
        if (failed_)
        {
            violated("a request after a failed one");
        }
        auto* bytes = static_cast<uint8_t*>(arg);
        if (request == i2cCount)
        {
            return countRequest(fd, bytes);
        }
        if (!counted_)
        {
            violated("a register request before the count request");
        }
        checkRegisterRequest(fd, request, bytes);
        requests.push_back({fd == sgpioFd_, request, bytes[0], bytes[1]});
        if ((faults & 0x8) != 0)
        {
            failed_ = true;
            errno = EIO;
            return -1;
        }
        if (request == sgpioDump)
        {
            std::memset(bytes, 0x5A, 10);
        }
        else if (request == sgpioRead || request == i2cRead)
        {
            bytes[0] = registerValue(request == sgpioRead, bytes[0]);
        }
        return 0;
    }

    /** The value the board holds at offset: a bit for SGPIO, a byte that
     *  differs from its neighbours' for GPIO-I2C. */
    static uint8_t registerValue(bool sgpio, uint8_t offset)
    {
        return sgpio ? offset & 1U : static_cast<uint8_t>(offset * 7U + 0x3D);
    }

    struct Request
    {
        bool sgpio; // sent to the SGPIO node, else to the GPIO-I2C one
        unsigned long number;
        uint8_t offset;
        uint8_t value;
    };
    /** Every register request (the count request left out). */
    std::vector<Request> requests;

    /** Whether every node opened has been closed. The numbers are
     *  looked at right after the run, before anything can reuse them. */
    bool allClosed() const
    {
        return !isOpen(sgpioFd_) && !isOpen(i2cFd_);
    }

    /** A read at or above the count is the version's only: the run's
     *  GPIO-I2C reads are then registers 0 to 3, all four, or as many as
     *  were made up to one that failed. */
    bool readsWithinCount() const
    {
        if (!readPastCount_)
        {
            return true;
        }
        const std::vector<uint8_t> version{0, 1, 2, 3};
        const bool prefix =
            i2cReads_.size() <= version.size() &&
            std::equal(i2cReads_.begin(), i2cReads_.end(), version.begin());
        return prefix && (i2cReads_.size() == version.size() || failed_);
    }

private:
    static bool isOpen(int fd)
    {
        return fd >= 0 && fcntl(fd, F_GETFD) != -1;
    }

    int countRequest(int fd, uint8_t* bytes)
    {
        if (fd != i2cFd_ || counted_)
        {
            violated("the count request sent twice or to the wrong node");
        }
        counted_ = true;
        if ((faults & 0x4) != 0)
        {
            failed_ = true;
            errno = EIO;
            return -1;
        }
        std::memcpy(bytes, &count, sizeof(count));
        return 0;
    }

    void checkRegisterRequest(int fd, unsigned long request,
                              const uint8_t* bytes)
    {
        const uint8_t offset = bytes[0];
        if (request == sgpioRead || request == sgpioWrite)
        {
            if (fd != sgpioFd_)
            {
                violated("an SGPIO request to the GPIO-I2C node");
            }
            if (offset >= 80)
            {
                violated("an SGPIO offset of 80 or more reached the driver");
            }
        }
        else if (request == i2cRead || request == i2cWrite)
        {
            if (fd != i2cFd_)
            {
                violated("a GPIO-I2C request to the SGPIO node");
            }
            if (request == i2cRead)
            {
                i2cReads_.push_back(offset);
                readPastCount_ = readPastCount_ || offset >= count;
            }
            else if (offset >= count)
            {
                violated("a GPIO-I2C write at or above the count reached "
                         "the driver");
            }
        }
        else if (request == sgpioDump)
        {
            if (fd != sgpioFd_)
            {
                violated("the SGPIO dump sent to the GPIO-I2C node");
            }
        }
        else
        {
            violated("an unknown request");
        }
    }

    int sgpioFd_ = -1; // the descriptors handed out, -1 before
    int i2cFd_ = -1;
    bool counted_ = false;
    bool failed_ = false;
    std::vector<uint8_t> i2cReads_;
    bool readPastCount_ = false;
};

/** A number of the command line: digits of the base ("0x" first allowed
 *  in base 16), any number of them (leading zeros count for nothing);
 *  nothing for anything else or above 64 bits. */
std::optional<uint64_t> number(const std::string& text, int base)
{
    std::string digits = text;
    if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'X'))
    {
        digits.erase(0, 2);
    }
    if (digits.empty())
    {
        return std::nullopt;
    }
    unsigned __int128 value = 0;
    for (char c : digits)
    {
        const char* set = "0123456789abcdef";
        const char* at =
            std::strchr(set, std::tolower(static_cast<unsigned char>(c)));
        if (c == '\0' || at == nullptr || at - set >= base)
        {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(base) +
                static_cast<unsigned>(at - set);
        if (value > UINT64_MAX)
        {
            return std::nullopt;
        }
    }
    return static_cast<uint64_t>(value);
}

/** The single-register request a command line of plain words must make. */
struct Expected
{
    bool plain = false;  // the model applies
    bool single = false; // the operation is a read or a write
    bool write = false;
    bool read = false;
    bool sgpio = false;
    uint8_t offset = 0;
    uint8_t value = 0;
};

Expected expected(const std::vector<std::string>& words, const Board& board)
{
    Expected e;
    bool sgpio = false;
    bool i2c = false;
    char operation = 0;
    int base = 10;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> value;
    bool valueGiven = false;
    for (size_t i = 0; i < words.size(); ++i)
    {
        const std::string& w = words[i];
        if (w == "-S" || w == "-I" || w == "-d" || w == "-c")
        {
            sgpio = sgpio || w == "-S";
            i2c = i2c || w == "-I";
            base = w == "-I" ? 16 : base;
            operation = w[1] == 'S' || w[1] == 'I' ? operation : w[1];
        }
        else if ((w == "-r" || w == "-w" || w == "-v") && i + 1 < words.size())
        {
            std::optional<uint64_t> n = number(words[++i], base);
            if (w == "-v")
            {
                value = n;
                valueGiven = true;
            }
            else
            {
                offset = n;
                operation = w[1];
            }
        }
        else
        {
            return e; // -h, clustered options, other words: not modelled
        }
    }
    e.plain = true;
    const bool opened = (board.faults & 0x7) == 0; // nodes and count
    const uint32_t count = board.count;
    const bool offsetValid =
        offset && (sgpio ? *offset < 80 : *offset < count && *offset < 256);
    const bool runs = (operation == 'r' || operation == 'w') && sgpio != i2c &&
                      opened && offsetValid;
    e.single = operation == 'r' || operation == 'w';
    e.write = runs && operation == 'w' && valueGiven && value && *value < 256;
    e.read = runs && operation == 'r';
    e.sgpio = sgpio;
    e.offset = offset ? static_cast<uint8_t>(*offset) : 0;
    e.value = value ? static_cast<uint8_t>(*value) : 0;
    return e;
}

/** Checks the model's request and printed line against what happened. */
void checkModel(const Expected& e, const Board& board,
                const std::string& printed)
{
    if (!e.plain)
    {
        return;
    }
    const bool acts = e.write || e.read;
    if (!acts)
    {
        for (const Board::Request& r : board.requests)
        {
            if (r.number == sgpioWrite || r.number == i2cWrite)
            {
                violated("a write the command line does not ask for");
            }
        }
        if (e.single && !board.requests.empty())
        {
            violated("a register request for a refused read or write");
        }
        return;
    }
    const unsigned long number = e.write ? (e.sgpio ? sgpioWrite : i2cWrite)
                                         : (e.sgpio ? sgpioRead : i2cRead);
    if (board.requests.size() != 1 || board.requests[0].number != number ||
        board.requests[0].sgpio != e.sgpio ||
        board.requests[0].offset != e.offset ||
        (e.write && board.requests[0].value != e.value))
    {
        violated("the register request is not the one asked for");
    }
    if ((board.faults & 0x8) != 0)
    {
        return; // the request failed: nothing is printed for it
    }
    char line[64];
    if (e.write)
    {
        std::snprintf(line, sizeof(line),
                      e.sgpio ? "Bit[%d] Value: %d\n"
                              : "Byte[0x%02X] Value: 0x%02X\n",
                      e.offset, e.value);
    }
    else
    {
        std::snprintf(line, sizeof(line),
                      e.sgpio ? "Bit[%d]: %d\n" : "Byte[0x%02X]: 0x%02X\n",
                      e.offset, Board::registerValue(e.sgpio, e.offset));
    }
    if (printed != line)
    {
        violated("the line printed is not the request's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
    {
        return 0;
    }
    Board board;
    board.faults = data[0];
    uint32_t count = 0;
    std::memcpy(&count, data + 1, sizeof(count));
    // Every count above 256 behaves alike (byte offsets, headers counting
    // on); larger ones only make a dump run for hours.
    board.count = count % 1025;

    korv::fuzz::CommandLine line("boardreg", data + 5, size - 5);
    const std::vector<std::string> words(line.argv() + 1,
                                         line.argv() + line.argc());
    const Expected model = expected(words, board);

    optind = 0; // a fresh scan of a new argument vector
    opterr = 0; // the parser's own diagnostics say nothing here
    korv::test::MemoryStream out;
    int status = boardreg::runBoardreg(line.argc(), line.argv(), board,
                                       out.file(), korv::fuzz::sink());
    if (status != 0 && status != 1 && status != -1)
    {
        violated("a status outside 0, 1 and 255");
    }
    if (!board.readsWithinCount())
    {
        violated("a GPIO-I2C read at or above the count reached the driver");
    }
    if (!board.allClosed())
    {
        violated("a node left open");
    }
    checkModel(model, board, out.text());
    return 0;
}
