// SPDX-License-Identifier: Apache-2.0
#pragma once

// A Lattice MachXO2 CPLD as seen through its JTAG port: the TAP's
// instruction register and the data registers its programming interface
// selects, over a configuration flash of 3198 rows of 128 bits.
//
// What it does with the instructions it knows:
//   IDCODE_PUB 0xE0        32-bit ID code (settable, see Settings)
//   SAMPLE/PRELOAD 0x1C    664-bit boundary register, no effect
//   ISC_ENABLE 0xC6        enters configuration mode (8-bit operand)
//   ISC_ERASE 0x0E         8-bit operand: 0x04 erases the configuration
//                          flash with the user code and DONE, 0x02 the
//                          feature row and bits, 0x01 the SRAM
//   ISC_NOOP 0xFF          bypass
//   LSC_READ_STATUS 0x3C   32 bits: DONE 8, enabled 9, busy 12, fail 13
//   LSC_CHECK_BUSY 0xF0    1 bit, set for a number of reads after each
//                          program or erase
//   LSC_INIT_ADDRESS 0x46  flash address back to row 0 (operand ignored)
//   LSC_PROG_INCR_NV 0x70  128 bits programmed into the addressed row,
//                          then the address advances
//   LSC_READ_INCR_NV 0x73  each 128-bit scan reads the addressed row, then
//                          the address advances
//   USERCODE 0xC0          32 bits: reads the user code, a write loads the
//                          value ISC_PROGRAM_USERCODE 0xC2 programs
//   LSC_PROG_FEATURE 0xE4, LSC_READ_FEATURE 0xE7    64-bit feature row
//   LSC_PROG_FEABITS 0xF8, LSC_READ_FEABITS 0xFB    16-bit feature bits
//   ISC_PROGRAM_DONE 0x5E  sets DONE
//   ISC_DISABLE 0x26       leaves configuration mode
// Anything else selects the bypass register.
//
// As in flash, programming only sets bits: a row written without an erase
// before holds both contents. Commands that change the flash are ignored
// outside configuration mode. Data registers shift like real ones: the
// first bit in is bit 0, a scan longer than the register leaves its last
// bits in it, and the bits captured come out first.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim::jtag
{

constexpr unsigned machxo2Rows = 3198;
constexpr unsigned machxo2RowWords = 4;
constexpr uint32_t machxo2Idcode = 0x012BB043;

using FlashRow = std::array<uint32_t, machxo2RowWords>;

/** Faults and timing; all optional. */
struct Settings
{
    uint32_t idcode = machxo2Idcode;
    /** After this many ID reads (in one session), the ID code reads as
     *  idcodeLater. Negative: never. */
    long idcodeReads = -1;
    uint32_t idcodeLater = 0;
    /** Busy reads (LSC_CHECK_BUSY or LSC_READ_STATUS) that still report
     *  busy after a row is programmed, and after an erase. */
    unsigned rowBusyReads = 0;
    unsigned eraseBusyReads = 400;
    /** A row whose programming never finishes: its busy flag stays set and
     *  the row keeps its content. Negative: none. */
    long stuckRow = -1;
};

/** What survives between sessions: the flash and the device's registers. */
struct Machxo2State
{
    std::vector<FlashRow> rows = std::vector<FlashRow>(machxo2Rows);
    uint32_t usercode = 0;
    uint64_t feature = 0;
    uint16_t feabits = 0;
    bool done = false;
    bool enabled = false;
    uint32_t address = 0;
    uint32_t usercodeShadow = 0;
};

class Machxo2Tap
{
public:
    Machxo2Tap(Settings settings, Machxo2State state);

    /** Test-Logic-Reset: the instruction register selects IDCODE. */
    void testLogicReset();
    /** Shifts bits through the instruction register (8 bits long). */
    void shiftInstruction(const uint32_t* tdi, uint32_t* tdo, unsigned bits);
    /** Capture, shift and update of the selected data register. */
    void shiftData(const uint32_t* tdi, uint32_t* tdo, unsigned bits);

    const Machxo2State& state() const
    {
        return state_;
    }
    uint8_t instruction() const
    {
        return instruction_;
    }

private:
    using Bits = std::vector<uint8_t>;

    unsigned registerLength() const;
    Bits capture();
    void update(const Bits& reg);
    void afterScan();
    bool takeBusyRead();
    void startBusy(unsigned reads);
    uint32_t status();
    void erase(uint32_t operand);
    void programRow(const Bits& reg);
    void instructionAction();

    Settings settings_;
    Machxo2State state_;
    uint8_t instruction_ = 0xE0;
    unsigned busyReads_ = 0;
    bool stuck_ = false;
    long idReads_ = 0;
};

/** The flash as bytes for the state file: row r at 16 r, each word little
 *  endian, so fuse k of a row is bit k % 8 of byte k / 8. */
std::vector<uint8_t> flashBytes(const Machxo2State& state);
void setFlashBytes(Machxo2State& state, const std::vector<uint8_t>& bytes);

/** The registers as "key=value" lines, and back. */
std::string registerText(const Machxo2State& state);
void setRegisterText(Machxo2State& state, const std::string& text);

} // namespace devsim::jtag
