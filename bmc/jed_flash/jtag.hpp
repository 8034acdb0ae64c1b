// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JTAG master of the BMC, "/dev/aspeed-jtag": one ioctl per operation
// on one process-wide descriptor. Failed requests are reported on standard
// error (perror) and returned; callers decide what a failure means.

#include <cstdint>

/** Transfer mode put into every request: 0 hardware, 1 software (-s). */
extern int sw_mode;

/** Opens the device read-write; 0, or -1 when it cannot be opened. */
int jtag_open();
/** Closes the device; the result of closing the descriptor. */
int jtag_close();
/** The TCK frequency in Hz; 0 when the request fails. */
unsigned int jtag_get_freq();
/** Sets the TCK frequency; 0, or -1 when the request fails. */
int jtag_set_freq(int freq);
/** Goes to Run-Test/Idle (through Test-Logic-Reset when reset is 1) and
 *  clocks tck cycles there; 0 or -1. */
int jtag_run_test_idle(uint8_t reset, uint8_t end, uint8_t tck);
/** Shifts bits (at most 32) of tdi into the instruction register; what it
 *  shifts out goes to tdo. end 0: Run-Test/Idle, 1: Pause-IR. 0 or -1. */
int jtag_sir(uint8_t end, unsigned int bits, uint32_t tdi, uint32_t* tdo);
/** Shifts bits of buffer (ceil(bits / 32) words) into the data register;
 *  0 or -1. */
int jtag_sdr_write(uint8_t end, uint16_t bits, uint32_t* buffer);
/** Captures bits of the data register into buffer; 0 or -1. */
int jtag_sdr_read(uint8_t end, uint16_t bits, uint32_t* buffer);
