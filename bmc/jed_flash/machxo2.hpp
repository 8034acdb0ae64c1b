// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the programmer knows about the CPLD: the supported device and its
// erase, program and verify flows over the JTAG port they are given.

#include "jtag.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

struct cpld_device
{
    const char* name;
    uint32_t idcode;
    uint16_t row_bits;
    uint32_t flash_rows;
    uint32_t skip_rows; // rows at the end that are neither written nor read
    int (*erase)(JtagPort& jtag);
    int (*program)(JtagPort& jtag, FILE* fp);
    int (*verify)(JtagPort& jtag, FILE* fp);
};

/** The supported devices. */
extern const std::array<cpld_device, 1> cpld_devices;

/** The device whose ID code matched at start-up; the flows read its
 *  figures. */
extern const cpld_device* current_device;

/** The operations return 0 when they did their job and -1 when they did
 *  not: another ID code in the operation's own ID read, a refused JEDEC
 *  file, a row still busy after its polls, a verification difference or a
 *  failed JTAG request. The flows carry on after a failed request, as the
 *  device expects its sequences complete, but the result says so. */
int machxo2_erase(JtagPort& jtag);
int machxo2_program(JtagPort& jtag, FILE* fp);
int machxo2_verify(JtagPort& jtag, FILE* fp);

/** The start-up identity read: the IDCODE instruction, then 32 bits into
 *  id. Returns 0. */
int read_idcode(JtagPort& jtag, uint32_t* id);
