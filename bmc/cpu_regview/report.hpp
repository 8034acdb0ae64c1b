// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two reports of the tool: the package-configuration register listing
// and the machine-check MSR dump of every processor thread.

#include "peci.hpp"

#include <array>
#include <cstdint>

namespace korv::regview
{

/** One package-configuration register; a row without a formatter is shown
 *  in hexadecimal. */
struct PkgConfigReg
{
    const char* name;
    uint8_t index;
    uint16_t parameter;
    uint8_t readLength;
    const char* (*format)(uint32_t value);
};

/** The registers of the listing in walking order; a row without a name
 *  ends the table. */
extern const std::array<PkgConfigReg, 62> pkgConfigRegs;

/** One machine-check bank and the MSR addresses of its registers. */
struct McBank
{
    int bank;
    uint16_t ctl;
    uint16_t status;
    uint16_t addr;
    uint16_t misc;
    uint16_t ctl2;
    const char* name;
};

/** The machine-check banks of the dump, in walking order. */
extern const std::array<McBank, 19> mcBanks;

/** Lists every register of pkgConfigRegs. Rows the processor rejects
 *  (0x90) are left out unless showRejected. Returns 0, or -1 when a request
 *  failed (the listing stops there). */
int registerListing(PeciPort& port, const Console& con, bool showRejected);

/** Dumps every register of mcBanks for processor threads 0 to threads-1.
 *  Returns 0, or -1 when a request failed (the dump stops there). */
int msrDump(PeciPort& port, const Console& con, unsigned threads);

} // namespace korv::regview
