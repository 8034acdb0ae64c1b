// SPDX-License-Identifier: Apache-2.0
#pragma once

// A recording stand-in for jed_flash's JTAG layer and waits, for the fuzz
// targets: it counts every request, keeps the rows programmed into a
// MachXO2 flash of its own and answers verification from it. It is lean
// (no transcript) so that a whole programming run stays fast.

#include <cstddef>
#include <cstdint>

namespace standin
{

constexpr unsigned int rowWords = 4; // 128-bit rows
constexpr unsigned int rows = 2559;  // the rows the flows write

struct Device
{
    bool openFails = false;
    bool frequencyFails = false;
    uint32_t idcode = 0x012BB043;
};

extern Device device;
/** Requests made since the last reset (open, close and waits included). */
extern size_t requests;
/** Rows written with LSC_PROG_INCR_NV since the last reset. */
extern size_t rowsWritten;
/** Row data written since the last reset: row data that is not a row of
 *  the accepted design shows here. */
extern uint32_t flash[rows][rowWords];

/** A fresh device with an erased flash and no requests. */
void reset();

/** Whether fuse index (row * 128 + bit) is set in the flash. */
bool fuse(size_t index);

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
