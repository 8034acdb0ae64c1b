// SPDX-License-Identifier: Apache-2.0
#include "peci.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korv::regview
{

namespace
{

// Bit 0 of tx_buf[1] tells the processor that a request is a repeat.
constexpr uint8_t retryBit = 0x01;

// GetDIB's answer has no completion code: all eight received bytes are the DIB.
constexpr uint8_t getDibRxLength = 8;
// The command byte, the host byte, the selector and the two bytes of the 16-bit word.
constexpr uint8_t requestTxLength = 5;
// The completion code plus four data bytes, so the value always fits rdPkgConfig's uint32_t.
constexpr unsigned pkgConfigMaxRxLength = 5;
// The completion code plus the eight bytes of a 64-bit MSR.
constexpr uint8_t iaMsrRxLength = 9;

// The RdPkgConfig read that threadCount sends to host 0.
constexpr uint8_t threadCountIndex = 0;
constexpr uint16_t threadCountParameter = 3;
constexpr unsigned threadCountReadLength = 5;
// Eight threads, which gives the highest processor id 7 named in threadCount's message.
constexpr unsigned defaultThreadCount = 8;
constexpr unsigned dibMajorRevision = 3;

// Indexed by the negated status, so 0 maps to "completed" and -3 to "gocomm error". The last entry
// is the fallback for every other status.
const char* const statusTexts[] = {
    "completed",    "driver error", "low level time out",
    "gocomm error", "other error",
};

bool isBusy(uint8_t cc)
{
    return cc == peciCcBusy || cc == peciCcBusyRetry;
}

/** The number in bytes[0..count-1], bytes[0] least significant. */
uint64_t littleEndian(const uint8_t* bytes, unsigned count)
{
    uint64_t value = 0;
    // Walking from the highest byte down leaves bytes[0] in the lowest position. For example,
    // {0x34, 0x12} with count 2 gives 0x1234, and a count of 0 gives 0.
    for (unsigned i = count; i > 0; --i)
    {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

/** A request addressed to the processor; the remaining bytes are zero. */
PeciXferMsg request(uint8_t txLength, uint8_t rxLength, uint8_t command)
{
    PeciXferMsg msg{};
    msg.addr = peciClientAddress;
    msg.tx_len = txLength;
    msg.rx_len = rxLength;
    msg.tx_buf[0] = command;
    return msg;
}

/** The common layout of RdPkgConfig and RdIAMSR: host identifier, one
 *  selector byte and a 16-bit word, low byte first. */
PeciXferMsg hostRequest(uint8_t command, uint8_t rxLength, uint8_t host,
                        uint8_t selector, uint16_t word)
{
    PeciXferMsg msg = request(requestTxLength, rxLength, command);
    // The host identifier sits above bit 0, so peciXfer can OR in the retry bit without changing
    // it.
    msg.tx_buf[1] = static_cast<uint8_t>(host << 1);
    msg.tx_buf[2] = selector;
    msg.tx_buf[3] = static_cast<uint8_t>(word & 0xFF);
    msg.tx_buf[4] = static_cast<uint8_t>(word >> 8);
    return msg;
}

int reportFailure(const Console& con, const char* operation, int result)
{
    // errno is saved before fprintf runs, because fprintf may overwrite it.
    int error = errno;
    std::fprintf(con.err, "%s ioctl error %d errno %d\n", operation, result,
                 error);
    return -1;
}

} // namespace

bool PeciDevice::open(const char* path)
{
    // O_CLOEXEC keeps the bus descriptor out of any program this process executes.
    fd_ = common::FileDescriptor(::open(path, O_RDWR | O_CLOEXEC));
    return fd_.valid();
}

int PeciDevice::transfer(PeciXferMsg& msg)
{
    return ::ioctl(fd_.get(), peciIocXfer, &msg);
}

void PeciDevice::pause(unsigned microseconds)
{
    ::usleep(microseconds);
}

void PeciDevice::close()
{
    fd_ = common::FileDescriptor();
}

int peciXfer(PeciPort& port, PeciXferMsg& msg)
{
    // The loop ORs the retry bit into this byte, so the caller's value is kept here and put back
    // after the last transfer.
    const uint8_t callerByte = msg.tx_buf[1];
    int result = 0;
    for (int transfers = 0; transfers < peciMaxTransfers; ++transfers)
    {
        result = port.transfer(msg);
        // An ioctl failure or any non-busy completion code ends the loop at once. After 26 busy
        // answers, the busy code is left in rx_buf[0] for the caller to see.
        if (result != 0 || !isBusy(msg.rx_buf[0]))
        {
            break;
        }
        msg.tx_buf[1] |= retryBit;
        port.pause(peciRetryPauseMicroseconds);
    }
    msg.tx_buf[1] = callerByte;
    return result;
}

int getDIB(PeciPort& port, const Console& con, uint64_t& value)
{
    // The request carries only the command byte. It goes through transfer directly, with no busy
    // retry.
    PeciXferMsg msg = request(1, getDibRxLength, peciCmdGetDIB);
    int result = port.transfer(msg);
    if (result != 0)
    {
        return reportFailure(con, "getDIB", result);
    }
    value = littleEndian(msg.rx_buf, getDibRxLength);
    return 0;
}

int rdPkgConfig(PeciPort& port, const Console& con, uint8_t host, uint8_t index,
                uint16_t parameter, unsigned readLength, uint8_t& cc,
                uint32_t& value)
{
    // A readLength of 9 is capped to 5, so four data bytes follow the completion code.
    const unsigned rxLength =
        readLength < pkgConfigMaxRxLength ? readLength : pkgConfigMaxRxLength;
    PeciXferMsg msg =
        hostRequest(peciCmdRdPkgConfig, static_cast<uint8_t>(rxLength), host,
                    index, parameter);
    int result = peciXfer(port, msg);
    if (result != 0)
    {
        return reportFailure(con, "rdPkgConfig", result);
    }
    cc = msg.rx_buf[0];
    // With rxLength 1 only the completion code was asked for, so there are no data bytes to
    // assemble.
    value =
        rxLength <= 1
            ? 0
            : static_cast<uint32_t>(littleEndian(msg.rx_buf + 1, rxLength - 1));
    return 0;
}

int rdIAMSR(PeciPort& port, const Console& con, uint8_t host,
            uint8_t processorId, uint16_t msr, uint8_t& cc, uint64_t& value)
{
    PeciXferMsg msg =
        hostRequest(peciCmdRdIAMSR, iaMsrRxLength, host, processorId, msr);
    int result = peciXfer(port, msg);
    if (result != 0)
    {
        return reportFailure(con, "rdIAMSR", result);
    }
    cc = msg.rx_buf[0];
    value = littleEndian(msg.rx_buf + 1, iaMsrRxLength - 1);
    return 0;
}

const char* peciStatusText(int status)
{
    constexpr int last = sizeof(statusTexts) / sizeof(statusTexts[0]) - 1;
    // Here last is 4, so any positive status or any status below -3 takes the fallback.
    if (status > 0 || status < -(last - 1))
    {
        return statusTexts[last];
    }
    return statusTexts[-status];
}

const char* fmtTempRel(uint32_t value)
{
    static char text[40];
    // The low 16 bits are signed, in 1/64 degree steps; for example, 0xFFC0 gives -64, printed as
    // -1.00.
    const auto raw = static_cast<int16_t>(value & 0xFFFF);
    std::snprintf(text, sizeof(text), "%10.2f dC rel", raw / 64.0);
    return text;
}

const char* fmtTjMax(uint32_t value)
{
    static char text[40];
    // For example, 0x00640500 prints TjMax 100 and Tcontrol 0x50.
    std::snprintf(text, sizeof(text), "%3u dC, 0x%02x", value >> 16,
                  (value >> 4) & 0xFF);
    return text;
}

void dibReport(PeciPort& port, const Console& con)
{
    uint64_t dib = 0;
    if (getDIB(port, con, dib) != 0)
    {
        // Nothing later depends on the DIB: carry on without it.
        std::fprintf(con.out, "getDIB error, default values assumed\n");
        return;
    }
    std::fprintf(con.out, "getdib: 0x%016llx\n",
                 static_cast<unsigned long long>(dib));
    // The major revision is bits 15..12, so a DIB of 0x3000 gives 3.
    const auto major = static_cast<unsigned>((dib >> 12) & 0xF);
    if (major != dibMajorRevision)
    {
        std::fprintf(con.out, "unknown major DIB revision number: %u\n", major);
    }
}

unsigned threadCount(PeciPort& port, const Console& con)
{
    uint8_t cc = 0;
    uint32_t value = 0;
    if (rdPkgConfig(port, con, 0, threadCountIndex, threadCountParameter,
                    threadCountReadLength, cc, value) == 0 &&
        cc == peciCcSuccess)
    {
        // The low four bits hold the highest thread id, so 0x7 means eight threads.
        return (value & 0xF) + 1;
    }
    std::fprintf(con.out, "max proc Id set to default value (7)\n");
    return defaultThreadCount;
}

} // namespace korv::regview
