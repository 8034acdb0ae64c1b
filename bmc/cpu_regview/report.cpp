// SPDX-License-Identifier: Apache-2.0
#include "report.hpp"

#include <cstddef>

namespace korv::regview
{

namespace
{

// Every listing row reads the completion code and four data bytes.
constexpr uint8_t fullRead = 5;

// The register labels of the dump, padded to six characters, in the order
// the registers are read.
constexpr std::array<const char*, 5> registerLabels = {
    "ctl   ", "status", "addr  ", "misc  ", "ctl2  ",
};

// The values of one register stand four to a line; the lines after the
// first one start under the first value, after the 20-character label.
constexpr unsigned valuesPerLine = 4;
// Twenty spaces follow the newline, the width of a dump label: two of indent, "ia32_mc" (7), a
// bank number padded to two characters, "_", a six-character register label, then ": ".
constexpr const char* continuation = "\n                    ";

// Holds the longest value text, "0x%016llx" or "<complCode = 0x%02x>"
// (18 characters), and its terminator.
using ValueText = char[19];

// The addresses come in the order of registerLabels, so index r of the result pairs with label r
// in msrDump.
std::array<uint16_t, 5> registersOf(const McBank& bank)
{
    return {bank.ctl, bank.status, bank.addr, bank.misc, bank.ctl2};
}

/** The architectural MSR numbering of a machine-check bank. */
constexpr bool followsMsrRule(const McBank& b)
{
    // For bank 19: ctl = 0x400 + 76 = 0x44C, so status through misc must be 0x44D to 0x44F and
    // ctl2 must be 0x280 + 19 = 0x293. The uint16_t fields are promoted to int for these
    // comparisons.
    const int ctl = 0x400 + 4 * b.bank;
    return b.ctl == ctl && b.status == ctl + 1 && b.addr == ctl + 2 &&
           b.misc == ctl + 3 && b.ctl2 == 0x280 + b.bank;
}

// Chooses the text after thread id's value. The last thread ends the line. Otherwise every fourth
// value is followed by the continuation. For threads = 8, ids 0 to 2 get " ", id 3 gets the
// continuation and id 7 gets "\n". For threads = 4, id 3 gets "\n", since the last-thread test
// comes first.
const char* separatorAfter(unsigned id, unsigned threads)
{
    if (id + 1 == threads)
    {
        return "\n";
    }
    return (id + 1) % valuesPerLine == 0 ? continuation : " ";
}

} // namespace

// Each row gives the name, the RdPkgConfig index, the parameter, the read length and an optional
// formatter. The 61 named rows are followed by the terminating row that registerListing stops at.
constexpr std::array<PkgConfigReg, 62> pkgConfigRegs = {{
    {"Cpu Id", 0, 0, fullRead, nullptr},
    {"Platform Id", 0, 1, fullRead, nullptr},
    {"Uncore Device Id", 0, 2, fullRead, nullptr},
    {"Logical Cores", 0, 3, fullRead, nullptr},
    {"Cpu Microcode Rev", 0, 4, fullRead, nullptr},
    {"VR controller access", 1, 0, fullRead, nullptr},
    {"Processor package temperature", 2, 0xFF, fullRead, fmtTempRel},
    {"Power Plane 0 Accumulated Energy", 3, 0, fullRead, nullptr},
    {"Power Plane 1 Accumulated Energy", 3, 1, fullRead, nullptr},
    {"Psys Accumulated Energy", 3, 0xFE, fullRead, nullptr},
    {"Pkg Accumulated Energy", 3, 0xFF, fullRead, nullptr},
    {"DDR accumulated Energy", 4, 0, fullRead, nullptr},
    {"Package RAPL performance status", 8, 0, fullRead, nullptr},
    {"DTS temp core 0", 9, 0, fullRead, fmtTempRel},
    {"DTS temp core 1", 9, 1, fullRead, fmtTempRel},
    {"DTS temp core 2/GT", 9, 2, fullRead, fmtTempRel},
    {"DTS temp core 3", 9, 3, fullRead, fmtTempRel},
    {"DTS temp core 4/GT", 9, 4, fullRead, fmtTempRel},
    {"DTS temp PCH", 9, 0xD0, fullRead, fmtTempRel},
    {"DTS temp eDRAM", 9, 0xE0, fullRead, fmtTempRel},
    {"DTS temp System Agent", 9, 0xFF, fullRead, fmtTempRel},
    {"Thermal Margin", 10, 0, fullRead, nullptr},
    {"TDP Config Control", 12, 0, fullRead, nullptr},
    {"CONFIG_TDP_NOMINAL", 13, 0, fullRead, nullptr},
    {"CONFIG_TDP_LEVEL_1 low", 13, 2, fullRead, nullptr},
    {"CONFIG_TDP_LEVEL_1 high", 13, 3, fullRead, nullptr},
    {"CONFIG_TDP_LEVEL_2 low", 13, 4, fullRead, nullptr},
    {"CONFIG_TDP_LEVEL_2 high", 13, 5, fullRead, nullptr},
    {"Channel 0 DDR DIMM per Rank Temp", 14, 0, fullRead, nullptr},
    {"Channel 1 DDR DIMM per Rank Temp", 14, 1, fullRead, nullptr},
    {"Processor Tj max & Tcontrol", 16, 0, fullRead, fmtTjMax},
    {"Channel 0 DDR DIMM Temperature", 18, 0, fullRead, nullptr},
    {"Channel 1 DDR DIMM Temperature", 18, 1, fullRead, nullptr},
    {"Processor package thermal status", 20, 0, fullRead, nullptr},
    {"DDR per Channel thermal status", 23, 0, fullRead, nullptr},
    {"Absolute Temp of all DDR Ranks", 24, 0, fullRead, nullptr},
    {"Power Limit 1 and Time Limit 1", 26, 0, fullRead, nullptr},
    {"Power Limit 2", 27, 0, fullRead, nullptr},
    {"Package min Pwr & Time limit Info", 28, 0, fullRead, nullptr},
    {"Package max Pwr & Time limit Info", 29, 0, fullRead, nullptr},
    {"Time, Energy and Power Units", 30, 0, fullRead, nullptr},
    {"Total Processor Run Time", 31, 0, fullRead, nullptr},
    {"Thermally Constrained Time", 32, 0, fullRead, nullptr},
    {"Turbo Activation Ratio", 33, 0, fullRead, nullptr},
    {"DDR RAPL PL1", 34, 0, fullRead, nullptr},
    {"DDR RAPL PL2", 37, 0, fullRead, nullptr},
    {"DDR RAPL Performance Status", 38, 0, fullRead, nullptr},
    {"DDR Hottest DIMM Absolute Temp", 43, 0, fullRead, nullptr},
    {"DDR Hottest DIMM Relative Temp", 44, 0, fullRead, nullptr},
    {"Channel 0 DDR Thermal Status", 45, 0, fullRead, nullptr},
    {"Channel 1 DDR Thermal Status", 45, 1, fullRead, nullptr},
    {"DDR Thermal Status", 46, 0, fullRead, nullptr},
    {"Average Temperature", 47, 0, fullRead, nullptr},
    {"Channel 0 DDR WARM Power Budget", 55, 0, fullRead, nullptr},
    {"Channel 1 DDR WARM Power Budget", 55, 1, fullRead, nullptr},
    {"Channel 0 DDR HOT Power Budget", 56, 0, fullRead, nullptr},
    {"Channel 1 DDR HOT Power Budget", 56, 1, fullRead, nullptr},
    {"Package/Psys Pwr Limit3", 57, 0, fullRead, nullptr},
    {"Psys PL1", 58, 0, fullRead, nullptr},
    {"Psys PL2", 59, 0, fullRead, nullptr},
    {"PL4", 60, 0, fullRead, nullptr},
    {nullptr, 0, 0, 0, nullptr},
}};

// Bank 6 is not read.
constexpr std::array<McBank, 19> mcBanks = {{
    {0, 0x400, 0x401, 0x402, 0x403, 0x280, "IFU"},
    {1, 0x404, 0x405, 0x406, 0x407, 0x281, "DCU"},
    {2, 0x408, 0x409, 0x40A, 0x40B, 0x282, "DTLB"},
    {3, 0x40C, 0x40D, 0x40E, 0x40F, 0x283, "MLC"},
    {4, 0x410, 0x411, 0x412, 0x413, 0x284, "PCU"},
    {5, 0x414, 0x415, 0x416, 0x417, 0x285, "UPI[0]"},
    {7, 0x41C, 0x41D, 0x41E, 0x41F, 0x287, "IMC[0]"},
    {8, 0x420, 0x421, 0x422, 0x423, 0x288, "IMC[1]"},
    {9, 0x424, 0x425, 0x426, 0x427, 0x289, "CHA[0]"},
    {10, 0x428, 0x429, 0x42A, 0x42B, 0x28A, "CHA[1]"},
    {11, 0x42C, 0x42D, 0x42E, 0x42F, 0x28B, "CHA[2]"},
    {12, 0x430, 0x431, 0x432, 0x433, 0x28C, "UPI[1]"},
    {13, 0x434, 0x435, 0x436, 0x437, 0x28D, "IMC[0,0]"},
    {14, 0x438, 0x439, 0x43A, 0x43B, 0x28E, "IMC[0,1]"},
    {15, 0x43C, 0x43D, 0x43E, 0x43F, 0x28F, "IMC[1,0]"},
    {16, 0x440, 0x441, 0x442, 0x443, 0x290, "IMC[1,1]"},
    {17, 0x444, 0x445, 0x446, 0x447, 0x291, "IMC[0,2]"},
    {18, 0x448, 0x449, 0x44A, 0x44B, 0x292, "IMC[1,2]"},
    {19, 0x44C, 0x44D, 0x44E, 0x44F, 0x293, "UPI[2]"},
}};

// The lambda runs at compile time, which is why followsMsrRule is constexpr. A mistyped address in
// mcBanks then stops the build instead of dumping the wrong register.
static_assert(
    [] {
        for (const McBank& b : mcBanks)
        {
            if (!followsMsrRule(b))
            {
                return false;
            }
        }
        return true;
    }(),
    "a machine-check bank's MSR addresses break the architectural rule");

// registerListing stops at the first row with a null name and never looks at the array's size.
// This row is what keeps that walk inside the table.
static_assert(pkgConfigRegs.back().name == nullptr,
              "the register table must end with an empty row");

// Walks the table in order, sending one rdPkgConfig request per row.
int registerListing(PeciPort& port, const Console& con, bool showRejected)
{
    for (const PkgConfigReg* reg = pkgConfigRegs.data(); reg->name != nullptr;
         ++reg)
    {
        uint8_t cc = 0;
        uint32_t value = 0;
        int status = rdPkgConfig(port, con, 0, reg->index, reg->parameter,
                                 reg->readLength, cc, value);
        // A nonzero status means the request itself failed, as opposed to a completion code from
        // the processor. The status text goes to stdout and the listing stops there; rows already
        // printed stay.
        if (status != 0)
        {
            std::fprintf(con.out, "\n*** %s ***\n", peciStatusText(status));
            return -1;
        }
        // With showRejected, a rejected row is printed like any other non-success code.
        if (cc == peciCcRejected && !showRejected)
        {
            continue;
        }
        ValueText text;
        // shown starts out pointing at the local buffer. A formatter supplies its own string,
        // which is printed instead, and the buffer then goes unused.
        const char* shown = text;
        // Any code other than success is printed in place of the value, so the row still appears.
        if (cc != peciCcSuccess)
        {
            std::snprintf(text, sizeof(text), "<cc: 0x%02x>", cc);
        }
        else if (reg->format != nullptr)
        {
            shown = reg->format(value);
        }
        else
        {
            // The four data bytes are shown as eight zero-padded hex digits.
            std::snprintf(text, sizeof(text), "0x%08x", value);
        }
        // The name is left-aligned in 40 columns. "Cpu Id" is therefore followed by 34 spaces
        // before ": ", which is the line the tests look for.
        std::fprintf(con.out, "%-40s: %s\n", reg->name, shown);
    }
    return 0;
}

// The order is bank, then register, then thread, with one rdIAMSR request each. For threads = 2
// that makes 19 * 5 * 2 = 190 requests. Each bank gets a header line, and each of its five
// registers gets one label followed by every thread's value.
int msrDump(PeciPort& port, const Console& con, unsigned threads)
{
    for (const McBank& bank : mcBanks)
    {
        std::fprintf(con.out, "%s (bank %d):\n", bank.name, bank.bank);
        const auto msrs = registersOf(bank);
        for (std::size_t r = 0; r < msrs.size(); ++r)
        {
            // One digit of bank number takes one space of pad, so that
            // every label is 20 characters wide.
            std::fprintf(con.out, "  ia32_mc%d_%s%s: ", bank.bank,
                         registerLabels[r], bank.bank <= 9 ? " " : "");
            for (unsigned id = 0; id < threads; ++id)
            {
                uint8_t cc = 0;
                uint64_t value = 0;
                int status = rdIAMSR(port, con, 0, static_cast<uint8_t>(id),
                                     msrs[r], cc, value);
                // A failed request stops the whole dump mid-row. The newline before the status
                // text ends the partial line.
                if (status != 0)
                {
                    std::fprintf(con.out, "\n*** %s ***\n",
                                 peciStatusText(status));
                    return -1;
                }
                ValueText text;
                // On success the 64-bit value is printed as 16 zero-padded hex digits. Any other
                // completion code is printed in its place, and the row goes on to the next thread.
                if (cc == peciCcSuccess)
                {
                    std::snprintf(text, sizeof(text), "0x%016llx",
                                  static_cast<unsigned long long>(value));
                }
                else
                {
                    std::snprintf(text, sizeof(text), "<complCode = 0x%02x>",
                                  cc);
                }
                // The id is printed in hexadecimal, so thread 10 appears as Id_a.
                std::fprintf(con.out, "Id_%x:%s%s", id, text,
                             separatorAfter(id, threads));
            }
        }
    }
    return 0;
}

} // namespace korv::regview
