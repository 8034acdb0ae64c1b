// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording stand-in for jed_flash's JTAG port and waits, for the fuzz
// targets: it counts every request, keeps the rows programmed into a
// MachXO2 flash of its own (as many rows as the device record says) and
// answers verification from it. When told to, it keeps one row busy for a
// number of polls, fails one request (the request then has no effect) or
// reads one row back with one bit flipped. It is lean (no transcript) so
// that a whole programming run stays fast.

#include "jtag.hpp"

#include <cstddef>
#include <cstdint>

namespace standin
{

constexpr unsigned int rowWords = 4;   // 128-bit rows
constexpr unsigned int maxRows = 2559; // the rows the device's flows write

constexpr size_t never = SIZE_MAX;

struct Device
{
    bool openFails = false;
    bool frequencyFails = false;
    uint32_t idcode = 0x012BB043;
    /** Rows of the flash the flows address (at most maxRows). */
    unsigned int rows = maxRows;
    /** The row whose busy flag reads 1 for busyPolls polls after it is
     *  written. */
    size_t busyRow = never;
    unsigned int busyPolls = 0;
    /** The JTAG request (counted from the reset, from 0, waits left out)
     *  that fails. */
    size_t failRequest = never;
    /** The row read back with bit wrongBit flipped. */
    size_t wrongRow = never;
    unsigned int wrongBit = 0;
};

extern Device device;
/** Requests made since the last reset or since the caller cleared it
 *  (open, close and waits included). */
extern size_t requests;
/** JTAG requests (waits left out) made since the last reset. */
extern size_t allRequests;
/** Whether device.failRequest has been made (and failed). */
extern bool failed;
/** Rows stored with LSC_PROG_INCR_NV since the last reset. */
extern size_t rowsWritten;
/** Whether the flash was erased since the last reset. */
extern bool erased;
/** The frequencies set since the last reset, and the last of them. */
extern size_t frequencySets;
extern int frequency;
/** Row data written since the last reset: row data that is not a row of
 *  the accepted design shows here. */
extern uint32_t flash[maxRows][rowWords];

/** A fresh device with an erased flash and no requests; its figures and
 *  faults are device's. */
void reset(const Device& figures = Device{});

/** Whether fuse index (row * 128 + bit) is set in the flash. */
bool fuse(size_t index);

/** A port over the stand-in device above: any number of them share it. */
class Jtag final : public JtagPort
{
public:
    int open(JtagMode mode) override;
    int close() override;
    unsigned int getFreq() override;
    int setFreq(int freq) override;
    int runTestIdle(uint8_t reset, uint8_t end, uint8_t tck) override;
    int sir(uint8_t end, unsigned int bits, uint32_t tdi,
            uint32_t* tdo) override;
    int sdrWrite(uint8_t end, uint16_t bits, uint32_t* buffer) override;
    int sdrRead(uint8_t end, uint16_t bits, uint32_t* buffer) override;
};

/** While it lives, standard error goes nowhere (the tool's refusals would
 *  fill the fuzzer's log); sanitizer reports and fail() still reach the
 *  real standard error. */
class Quiet
{
public:
    Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    ~Quiet();
};

/** Sends standard output to /dev/null for good and keeps the real
 *  standard error for reports; call once. */
void silenceOutput();

/** Reports a broken invariant on the real standard error and aborts. */
[[noreturn]] void fail(const char* format, ...);

} // namespace standin
