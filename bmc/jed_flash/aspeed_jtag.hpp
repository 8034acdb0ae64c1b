// SPDX-License-Identifier: Apache-2.0
#pragma once

// The request structures and numbers of the ASPEED JTAG driver behind
// "/dev/aspeed-jtag", as the driver defines its interface on the 32-bit
// ARM BMC. The numbers are used exactly as the driver expects them; the
// asserts below rebuild them from the structures where pointers are 32 bits
// wide, so a layout change cannot go unnoticed.

#include <cstddef>
#include <cstdint>
#include <linux/ioctl.h>

/** Brings the TAP controller to Run-Test/Idle. */
struct jtag_runtest_req
{
    uint32_t mode; // 0 hardware shift engine, 1 software bit-banging
    uint8_t reset; // 1: pass through Test-Logic-Reset first
    uint8_t end;   // state to stop in: 0 Run-Test/Idle
    uint8_t tck;   // TCK cycles to clock in Run-Test/Idle
};

/** Instruction register scan of up to 32 bits. */
struct jtag_sir_req
{
    uint32_t mode;
    uint16_t length; // bits
    uint32_t* tdi;
    uint32_t* tdo;
    uint8_t end; // 0 Run-Test/Idle, 1 Pause-IR
};

/** Data register scan; bit k is bit k % 32 of word k / 32. */
struct jtag_sdr_req
{
    uint32_t mode;
    uint8_t direction; // 1 shift the buffer in, 0 capture into the buffer
    uint16_t length;   // bits
    uint32_t* data;
    uint8_t end; // 0 Run-Test/Idle
};

constexpr unsigned long jtagRunTestRequest = 0x40085400UL;
constexpr unsigned long jtagSirRequest = 0xC0145401UL;
constexpr unsigned long jtagSdrRequest = 0xC0105402UL;
/** Its argument is the frequency in Hz itself, not a pointer. */
constexpr unsigned long jtagSetFreqRequest = 0x40045403UL;
/** Its argument points to a 32-bit word that receives the frequency. */
constexpr unsigned long jtagGetFreqRequest = 0x80045404UL;

constexpr uint8_t jtagSdrDirectionRead = 0;
constexpr uint8_t jtagSdrDirectionWrite = 1;

static_assert(sizeof(jtag_runtest_req) == 8);
static_assert(offsetof(jtag_runtest_req, mode) == 0);
static_assert(offsetof(jtag_runtest_req, reset) == 4);
static_assert(offsetof(jtag_runtest_req, end) == 5);
static_assert(offsetof(jtag_runtest_req, tck) == 6);
static_assert(_IOW('T', 0, jtag_runtest_req) == jtagRunTestRequest);
static_assert(_IOW('T', 3, uint32_t) == jtagSetFreqRequest);
static_assert(_IOR('T', 4, uint32_t) == jtagGetFreqRequest);

static_assert(offsetof(jtag_sir_req, mode) == 0);
static_assert(offsetof(jtag_sir_req, length) == 4);
static_assert(offsetof(jtag_sdr_req, mode) == 0);
static_assert(offsetof(jtag_sdr_req, direction) == 4);
static_assert(offsetof(jtag_sdr_req, length) == 6);

#if UINTPTR_MAX == UINT32_MAX
static_assert(sizeof(jtag_sir_req) == 20);
static_assert(offsetof(jtag_sir_req, tdi) == 8);
static_assert(offsetof(jtag_sir_req, tdo) == 12);
static_assert(offsetof(jtag_sir_req, end) == 16);
static_assert(_IOWR('T', 1, jtag_sir_req) == jtagSirRequest);

static_assert(sizeof(jtag_sdr_req) == 16);
static_assert(offsetof(jtag_sdr_req, data) == 8);
static_assert(offsetof(jtag_sdr_req, end) == 12);
static_assert(_IOWR('T', 2, jtag_sdr_req) == jtagSdrRequest);
#endif
