// SPDX-License-Identifier: Apache-2.0
#pragma once

// Access to the processor over one PECI bus of the BMC kernel: the raw
// transfer request of "/dev/peci-N", the busy-retry rule, the three PECI
// commands the tool uses, and the two probes that start every run.

#include "file_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <linux/ioctl.h>

namespace korv::regview
{

/** The transfer request of the kernel's raw PECI device; the kernel fills
 *  rx_buf in place. The layout is the device's interface: packed, 67
 *  bytes on every architecture. */
struct __attribute__((packed)) PeciXferMsg
{
    uint8_t addr;
    uint8_t tx_len;
    uint8_t rx_len;
    uint8_t tx_buf[32];
    uint8_t rx_buf[32];
};

static_assert(sizeof(PeciXferMsg) == 67);
static_assert(offsetof(PeciXferMsg, addr) == 0);
static_assert(offsetof(PeciXferMsg, tx_len) == 1);
static_assert(offsetof(PeciXferMsg, rx_len) == 2);
static_assert(offsetof(PeciXferMsg, tx_buf) == 3);
static_assert(offsetof(PeciXferMsg, rx_buf) == 35);

constexpr unsigned long peciIocXfer = _IOWR(0xB7, 0, PeciXferMsg);
static_assert(peciIocXfer == 0xC043B700UL);

/** The processor in the bus's first socket. */
constexpr uint8_t peciClientAddress = 0x30;

constexpr uint8_t peciCmdGetDIB = 0xF7;
constexpr uint8_t peciCmdRdPkgConfig = 0xA1;
constexpr uint8_t peciCmdRdIAMSR = 0xB1;

constexpr uint8_t peciCcSuccess = 0x40;
constexpr uint8_t peciCcBusy = 0x80;
constexpr uint8_t peciCcBusyRetry = 0x81;
constexpr uint8_t peciCcRejected = 0x90;

/** The transfers a busy processor is given before its answer is taken. */
constexpr int peciMaxTransfers = 26;
constexpr unsigned peciRetryPauseMicroseconds = 10000;

/** Where the tool's two kinds of text go: results and diagnostics. */
struct Console
{
    FILE* out;
    FILE* err;
};

/** One PECI bus device: opened once per run, one blocking transfer per
 *  request, and the pause between the repeats of a busy request. */
class PeciPort
{
public:
    /** Opens path for reading and writing; false with errno on failure. */
    virtual bool open(const char* path) = 0;
    /** One transfer; the request's result (0 on success, otherwise
     *  errno tells why). msg.rx_buf holds the answer. */
    virtual int transfer(PeciXferMsg& msg) = 0;
    virtual void pause(unsigned microseconds) = 0;
    /** Closes the device if it is open. */
    virtual void close() = 0;

protected:
    // Never deleted through this interface: no virtual destructor, which
    // keeps the tool free of the C++ runtime library.
    ~PeciPort() = default;
};

/** The kernel's "/dev/peci-N" character device; its descriptor is closed
 *  at the latest when the device goes. */
class PeciDevice final : public PeciPort
{
public:
    bool open(const char* path) override;
    int transfer(PeciXferMsg& msg) override;
    void pause(unsigned microseconds) override;
    void close() override;

private:
    common::FileDescriptor fd_;
};

/** Sends msg, repeating it while the processor answers busy (0x80 or
 *  0x81) with the retry bit set, at most peciMaxTransfers times; the
 *  caller's tx_buf[1] is put back afterwards. Returns the last transfer's
 *  result; msg.rx_buf holds the last answer. */
int peciXfer(PeciPort& port, PeciXferMsg& msg);

/** GetDIB, sent once: the eight DIB bytes, the first one least
 *  significant. Returns 0 or -1. */
int getDIB(PeciPort& port, const Console& con, uint64_t& value);

/** RdPkgConfig. readLength counts the completion code and is capped at 5;
 *  value is 0 when readLength is 1 or less. Returns 0 or -1. */
int rdPkgConfig(PeciPort& port, const Console& con, uint8_t host, uint8_t index,
                uint16_t parameter, unsigned readLength, uint8_t& cc,
                uint32_t& value);

/** RdIAMSR of one processor thread. Returns 0 or -1. */
int rdIAMSR(PeciPort& port, const Console& con, uint8_t host,
            uint8_t processorId, uint16_t msr, uint8_t& cc, uint64_t& value);

/** The text of a request status, 0 to -3; any other status is "other
 *  error". */
const char* peciStatusText(int status);

/** A relative temperature in 1/64 degrees (low 16 bits, signed). The text
 *  lives in a buffer of this formatter that its next call overwrites. */
const char* fmtTempRel(uint32_t value);

/** TjMax (bits 31..16) and Tcontrol (bits 11..4). Same buffer rule as
 *  fmtTempRel, with a buffer of its own. */
const char* fmtTjMax(uint32_t value);

/** Prints the processor's DIB and warns of an unknown major revision; a
 *  failed GetDIB is reported and the run goes on. */
void dibReport(PeciPort& port, const Console& con);

/** The number of processor threads (1 to 16), or 8 when the processor
 *  does not tell. */
unsigned threadCount(PeciPort& port, const Console& con);

} // namespace korv::regview
