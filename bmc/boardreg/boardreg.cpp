// SPDX-License-Identifier: Apache-2.0
#include "boardreg.hpp"

#include "cpld_requests.hpp"
#include "options.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace boardreg
{

namespace
{

// The text printed for -h and for a wrong usage; runBoardreg puts a newline before it in both
// cases.
constexpr const char* helpText =
    "boardreg:  Allow access to CPLD registers through SGPIO/I2C interface\n"
    "          Version 2.0\n"
    "\n"
    "Options:\n"
    "   -h                      \t\tShow this help\n"
    "   -c                      \t\tShow CPLD version\n"
    "   -I                      \t\tSelect I2C interface\n"
    "   -S                      \t\tSelect SGPIO interface\n"
    "   -d                      \t\tDumps CPLD registers\n"
    "   -r <offset>\t\t\t\tRead 1-bit(SGPIO) or 1-Byte(I2C) from CPLD "
    "register\n"
    "                           \t\t\toffset: 0-79(SGPIO) or 0x00-0xFF(I2C)\n"
    "\n"
    "   -w <offset> -v <val>\t\t\tWrite 1-bit(SGPIO) or 1-Byte(I2C) to CPLD "
    "register\n"
    "                           \t\t\toffset: 0-79(SGPIO) or 0x00-0xFF(I2C)\n"
    "                           \t\t\tval: value to write: 0-1(SGPIO) or "
    "1-Byte value for I2C\n"
    "\n"
    "Example:\n"
    "\tDump CPLD SGPIO Registers:\n"
    "\t\tboardreg -S -d\n"
    "\tDump CPLD I2C Registers:\n"
    "\t\tboardreg -I -d\n"
    "\tRead 1-bit from offset 50 of SGPIO:\n"
    "\t\tboardreg -S -r 50\n"
    "\tWrite 1-bit(1) to offset 79 of SGPIO:\n"
    "\t\tboardreg -S -w 79 -v 1\n"
    "\tRead 1-Byte from offset 0x56 of I2C:\n"
    "\t\tboardreg -I -r 0x56\n"
    "\tWrite 1-Byte(0x43) to offset 0xA1 of I2C:\n"
    "\t\tboardreg -I -w 0xA1 -v 0x43\n"
    "\n";

// Both nodes are opened read-write with O_SYNC, reads and dumps included.
constexpr int openFlags = O_RDWR | O_SYNC;
// The CPLD version is the bytes at I2C offsets 0 to 3, one per dotted part.
constexpr unsigned versionRegisters = 4;
// A dump row holds 16 bytes, so row headers run [0000], [0010], [0020] and so on.
constexpr unsigned dumpRowLength = 16;

/** Where output goes, and how a failed system call is told. */
struct Streams
{
    // Results, the help text and usage messages go here.
    FILE* out;
    // Only system-call failures are written here.
    FILE* err;

    /** perror's format, on err; what was already printed comes first. */
    void systemError(const char* what) const
    {
        // errno is saved first because fflush and strerror may change it, and the message must
        // name the failure that was asked about.
        int error = errno;
        // Flushing out first keeps the order when both streams share a terminal or file, e.g. a
        // partial dump row appears before the error line.
        std::fflush(out);
        std::fprintf(err, "%s: %s\n", what, std::strerror(error));
    }
};

// Wrong when the parser refused an option, when no operation was chosen, or for -w without -v. A
// -v that was given but is not a number passes here and is refused by notANumber.
bool usageIsWrong(const ParsedCommandLine& parsed)
{
    const RunState& state = parsed.state;
    return parsed.outcome == ParseOutcome::usageError ||
           state.operation == Operation::none ||
           (state.operation == Operation::write && !state.value.given);
}

// Version reads over I2C whichever interface is named, so it needs none. Every other operation
// needs exactly one, which refuses both -S -I and neither.
bool needsOneInterface(const RunState& state)
{
    return state.operation != Operation::version &&
           state.sgpioSelected == state.i2cSelected;
}

/** The offset as the byte the driver gets, if the chosen interface has a
 *  register there. Checked before the cut to 8 bits, so that 300 is not
 *  taken for 44. */
std::optional<uint8_t> checkedOffset(const RunState& state, uint32_t i2cCount)
{
    // For read and write an empty number never reaches here, since notANumber refused it before
    // the devices were opened.
    if (!state.offset.number)
    {
        return std::nullopt;
    }
    uint64_t offset = *state.offset.number;
    // SGPIO takes 0-79. I2C needs the offset below both the driver's register count and 256: with
    // a count of 512, 0x100 fails the second test, while with a count of 0x80, 0xA1 fails the
    // first.
    bool inRange = state.sgpioSelected
                       ? offset < sgpioRegisterCount
                       : offset < i2cCount && offset < i2cOffsetLimit;
    if (!inRange)
    {
        return std::nullopt;
    }
    return static_cast<uint8_t>(offset);
}

std::optional<uint8_t> checkedValue(const RunState& state)
{
    // Values past 255 are refused rather than cut, so 256 is never written as 0.
    if (!state.value.number || *state.value.number > UINT8_MAX)
    {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*state.value.number);
}

/** The message for an offset or a value that is not a number, or nullptr
 *  when every number the operation uses is one. Needs no device, so a
 *  mistyped argument is told before anything is opened. */
const char* notANumber(const RunState& state)
{
    // Dump and version never look at the offset, so -I -r zz -d is not refused: -d replaced the
    // operation after -r was read.
    const bool usesOffset = state.operation == Operation::read ||
                            state.operation == Operation::write;
    if (usesOffset && !state.offset.number)
    {
        return "Invalid offset !!!\n";
    }
    if (state.operation == Operation::write && !state.value.number)
    {
        return "Invalid value !!!\n";
    }
    return nullptr;
}

/** An open node as the operations use it: its requests go through io to
 *  the descriptor, which the run owns. */
struct Node
{
    // Both are borrowed: io and the descriptor's owner in runBoardreg must outlive the Node.
    DeviceIo& io;
    int fd;

    /** The request's result: >= 0, or -1 with errno set. */
    int request(unsigned long number, void* arg) const
    {
        return io.ioctl(fd, number, arg);
    }
};

RegisterRequest registerRequest(uint8_t offset, uint8_t value = 0)
{
    // The unused bytes are zeroed, and reads take the default value 0.
    return RegisterRequest{offset, value, {0, 0}};
}

/** The SGPIO part: one operation on the serial-GPIO driver. */
int runSgpio(Operation operation, const Node& sgpio, uint8_t offset,
             uint8_t value, const Streams& streams)
{
    switch (operation)
    {
        case Operation::write:
        {
            RegisterRequest request = registerRequest(offset, value);
            if (sgpio.request(sgpioWriteBit, &request) < 0)
            {
                streams.systemError("ioctl-sgpio_write_bit");
                return exitFailure;
            }
            // Offset and value are printed in decimal, the base SGPIO numbers are given in.
            std::fprintf(streams.out, "Bit[%d] Value: %d\n", offset, value);
            return exitSuccess;
        }
        case Operation::dump:
        {
            // The buffer handed over is the whole 10-byte SgpioDump, register n in byte n / 8.
            SgpioDump dump{};
            if (sgpio.request(sgpioDumpBits, &dump) < 0)
            {
                streams.systemError("ioctl-sgpio_dump_bits");
                return exitFailure;
            }
            // All 10 bytes go on one line, lowest register byte first.
            for (uint8_t byte : dump.bytes)
            {
                std::fprintf(streams.out, "0x%02X ", byte);
            }
            std::fprintf(streams.out, "\n");
            return exitSuccess;
        }
        case Operation::read:
        {
            RegisterRequest request = registerRequest(offset);
            if (sgpio.request(sgpioReadBit, &request) < 0)
            {
                streams.systemError("ioctl-sgpio_read_bit");
                return exitFailure;
            }
            // The driver writes the bit back into offsetOrData; the offset printed is the local
            // copy.
            std::fprintf(streams.out, "Bit[%d]: %d\n", offset,
                         request.offsetOrData);
            return exitSuccess;
        }
        // Reached with -S -c: version is not an SGPIO operation, so this line is printed and
        // success returned, which lets runBoardreg go on to read the version over I2C.
        default:
            std::fprintf(streams.out, "\nInvalid Operation\n");
            return exitSuccess;
    }
}

std::optional<uint8_t> readI2cByte(const Node& i2c, uint8_t offset,
                                   const Streams& streams)
{
    RegisterRequest request = registerRequest(offset);
    if (i2c.request(gpioI2cReadByte, &request) < 0)
    {
        streams.systemError("ioctl-gpio_i2c_read_byte");
        return std::nullopt;
    }
    // The driver puts the byte read into offsetOrData, replacing the offset that went in.
    return request.offsetOrData;
}

int dumpI2c(const Node& i2c, uint32_t count, const Streams& streams)
{
    // count comes from the driver; a count of 0 prints only the final newline.
    for (uint32_t offset = 0; offset < count; ++offset)
    {
        if (offset % dumpRowLength == 0)
        {
            std::fprintf(streams.out, "\n[%04X] ", offset);
        }
        // The driver takes a one-byte offset: past 255 the requests wrap
        // while the row headers go on counting.
        auto byte = readI2cByte(i2c, static_cast<uint8_t>(offset), streams);
        if (!byte)
        {
            // Ends the partial row. The error itself already went to err, after out was flushed.
            std::fprintf(streams.out, "\n");
            return exitFailure;
        }
        std::fprintf(streams.out, "%02X ", *byte);
    }
    std::fprintf(streams.out, "\n");
    return exitSuccess;
}

int printVersion(const Node& i2c, const Streams& streams)
{
    // All four bytes are read before anything is printed, so a failure prints no partial version.
    uint8_t version[versionRegisters] = {};
    for (unsigned i = 0; i < versionRegisters; ++i)
    {
        auto byte = readI2cByte(i2c, static_cast<uint8_t>(i), streams);
        if (!byte)
        {
            return exitFailure;
        }
        version[i] = *byte;
    }
    // Each byte is shown in decimal, e.g. bytes 1, 2, 0, 5 print as 1.2.0.5.
    std::fprintf(streams.out, "\nCPLD Version: %d.%d.%d.%d\n", version[0],
                 version[1], version[2], version[3]);
    return exitSuccess;
}

/** The I2C part: one operation on the GPIO-I2C driver. */
int runI2c(Operation operation, const Node& i2c, uint32_t count, uint8_t offset,
           uint8_t value, const Streams& streams)
{
    switch (operation)
    {
        case Operation::dump:
            return dumpI2c(i2c, count, streams);
        // Reached with or without -I, since runBoardreg calls runI2c for version whatever was
        // selected.
        case Operation::version:
            return printVersion(i2c, streams);
        case Operation::write:
        {
            RegisterRequest request = registerRequest(offset, value);
            if (i2c.request(gpioI2cWriteByte, &request) < 0)
            {
                streams.systemError("ioctl-gpio_i2c_write_byte");
                return exitFailure;
            }
            std::fprintf(streams.out, "Byte[0x%02X] Value: 0x%02X\n", offset,
                         value);
            return exitSuccess;
        }
        case Operation::read:
        {
            auto byte = readI2cByte(i2c, offset, streams);
            if (!byte)
            {
                return exitFailure;
            }
            std::fprintf(streams.out, "Byte[0x%02X]: 0x%02X\n", offset, *byte);
            return exitSuccess;
        }
        default:
            return exitSuccess;
    }
}

} // namespace

int runBoardreg(int argc, char* argv[], DeviceIo& io, FILE* out, FILE* err)
{
    const Streams streams{out, err};
    // Checks run from cheapest to dearest: help, usage, interface choice and number syntax all
    // answer before any device is opened.
    const ParsedCommandLine parsed = parseCommandLine(argc, argv);
    if (parsed.outcome == ParseOutcome::help)
    {
        std::fprintf(out, "\n%s", helpText);
        return exitSuccess;
    }
    // A wrong usage prints the help as -h does, but returns exitUsage.
    if (usageIsWrong(parsed))
    {
        std::fprintf(out, "\n%s", helpText);
        return exitUsage;
    }
    const RunState& state = parsed.state;
    if (needsOneInterface(state))
    {
        std::fprintf(out, "Please select one interface, I2C(-I) or "
                          "SGPIO(-S)\nSee 'boardreg -h' for help\n");
        return exitFailure;
    }
    if (const char* refusal = notANumber(state))
    {
        std::fprintf(out, "%s", refusal);
        return exitUsage;
    }

    // Both nodes are opened for every operation, so a node that fails to open stops even an
    // operation on the other interface. Each node closes when its owner leaves scope.
    const FileDescriptor sgpioNode = io.open(sgpioPath, openFlags);
    if (!sgpioNode.valid())
    {
        streams.systemError("Unable to open SGPIO device...");
        return exitFailure;
    }
    const FileDescriptor i2cNode = io.open(gpioI2cPath, openFlags);
    if (!i2cNode.valid())
    {
        streams.systemError("Unable to open GPIO_I2C device...");
        return exitFailure;
    }
    const Node sgpio{io, sgpioNode.get()};
    const Node i2c{io, i2cNode.get()};
    uint32_t i2cCount = 0;
    // The count matters only for I2C offsets but is fetched on every run, before the range checks
    // that use it.
    if (i2c.request(gpioI2cRegisterCount, &i2cCount) < 0)
    {
        streams.systemError("ioctl-gpio_i2c_register_count");
        return exitFailure;
    }

    // These stay 0 for dump and version, which receive them unused.
    uint8_t offset = 0;
    uint8_t value = 0;
    // Range checks wait for the count. An offset that parsed but is out of range gets the same
    // message as one that did not parse.
    if (state.operation == Operation::read ||
        state.operation == Operation::write)
    {
        auto checked = checkedOffset(state, i2cCount);
        if (!checked)
        {
            std::fprintf(out, "Invalid offset !!!\n");
            return exitUsage;
        }
        offset = *checked;
    }
    if (state.operation == Operation::write)
    {
        auto checked = checkedValue(state);
        if (!checked)
        {
            std::fprintf(out, "Invalid value !!!\n");
            return exitUsage;
        }
        value = *checked;
    }

    // SGPIO runs first, and its failure is returned without touching I2C. Both flags can be set
    // here only with version, given needsOneInterface.
    if (state.sgpioSelected)
    {
        int status = runSgpio(state.operation, sgpio, offset, value, streams);
        if (status != exitSuccess)
        {
            return status;
        }
    }
    // With -S -c this runs after runSgpio has already printed its line, so the version still comes
    // out.
    if (state.i2cSelected || state.operation == Operation::version)
    {
        return runI2c(state.operation, i2c, i2cCount, offset, value, streams);
    }
    return exitSuccess;
}

} // namespace boardreg
