// SPDX-License-Identifier: Apache-2.0
#include "machxo2_tap.hpp"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace devsim::jtag
{
namespace
{

// Unscoped so each value compares directly with the uint8_t instruction_ and serves as a case
// label in the switches below.
enum Opcode : uint8_t
{
    idcodePub = 0xE0,
    samplePreload = 0x1C,
    iscEnable = 0xC6,
    iscErase = 0x0E,
    lscReadStatus = 0x3C,
    lscCheckBusy = 0xF0,
    lscInitAddress = 0x46,
    lscProgIncrNv = 0x70,
    lscReadIncrNv = 0x73,
    usercode = 0xC0,
    iscProgramUsercode = 0xC2,
    lscProgFeature = 0xE4,
    lscReadFeature = 0xE7,
    lscProgFeabits = 0xF8,
    lscReadFeabits = 0xFB,
    iscProgramDone = 0x5E,
    iscDisable = 0x26,
};

// One entry of the table that registerLength scans; an opcode with no entry gets length 1.
struct RegisterInfo
{
    uint8_t opcode;
    unsigned length;
};

// Data register lengths; every other instruction selects the 1-bit bypass.
constexpr RegisterInfo registers[] = {
    {idcodePub, 32},      {samplePreload, 664}, {iscEnable, 8},
    {iscErase, 8},        {lscReadStatus, 32},  {lscCheckBusy, 1},
    {lscInitAddress, 8},  {lscProgIncrNv, 128}, {lscReadIncrNv, 128},
    {usercode, 32},       {lscProgFeature, 64}, {lscReadFeature, 64},
    {lscProgFeabits, 16}, {lscReadFeabits, 16},
};

// shiftInstruction always keeps exactly this many bits, so a shorter scan pulls captured bits into
// the new instruction: a 4-bit scan of 0xC leaves 0xC0.
constexpr unsigned instructionLength = 8;
// IEEE 1149.1: the instruction register captures ...01.
constexpr uint32_t instructionCapture = 0x01;

// Bits of the ISC_ERASE operand that erase() tests; an operand with neither bit set erases nothing
// and starts no busy count.
constexpr uint32_t eraseFeature = 0x02;
constexpr uint32_t eraseConfig = 0x04;

constexpr unsigned statusDone = 8;
constexpr unsigned statusEnabled = 9;
constexpr unsigned statusBusy = 12;

using Bits = std::vector<uint8_t>;

// Bit k of a little-endian word array: bit 0 is the LSB of words[0] and bit 32 the LSB of
// words[1]; the array needs at least k / 32 + 1 words.
unsigned bitOf(const uint32_t* words, unsigned k)
{
    return (words[k / 32] >> (k % 32)) & 1U;
}

// Changes one bit and leaves the rest of the word alone, so TDO words past the scan keep what the
// caller put there.
void setBitOf(uint32_t* words, unsigned k, unsigned bit)
{
    uint32_t mask = 1U << (k % 32);
    words[k / 32] = bit != 0 ? words[k / 32] | mask : words[k / 32] & ~mask;
}

// Expands a value LSB first into one byte per bit; positions from 64 up stay 0, so a register
// longer than 64 bits captured from a value is zero above bit 63.
Bits bitsOf(uint64_t value, unsigned length)
{
    Bits bits(length, 0);
    for (unsigned k = 0; k < length && k < 64; ++k)
    {
        bits[k] = static_cast<uint8_t>((value >> k) & 1U);
    }
    return bits;
}

// Only the first 64 bits count, so a 128-bit row operand can't pass through here; programRow works
// from the Bits instead.
uint64_t valueOf(const Bits& bits)
{
    uint64_t value = 0;
    for (unsigned k = 0; k < bits.size() && k < 64; ++k)
    {
        value |= static_cast<uint64_t>(bits[k]) << k;
    }
    return value;
}

/** The register is a shift register between TDI and TDO: what comes out
 *  is the captured bits, then the bits shifted in; what stays is the last
 *  register-length bits of that stream. */
Bits shift(const Bits& captured, const uint32_t* tdi, uint32_t* tdo,
           unsigned bits)
{
    size_t length = captured.size();
    // Position s of the combined stream, captured bits first and TDI after: with an 8-bit capture,
    // s = 10 is TDI bit 2.
    auto stream = [&](size_t s) -> unsigned {
        return s < length ? captured[s]
                          : bitOf(tdi, static_cast<unsigned>(s - length));
    };
    // A null tdo skips the output; the kept bits come out the same either way.
    if (tdo != nullptr)
    {
        for (unsigned k = 0; k < bits; ++k)
        {
            setBitOf(tdo, k, stream(k));
        }
    }
    // After `bits` shifts, cell i holds stream bit i + bits: a shorter scan moves captured bits
    // down into the low cells, and a longer one keeps only the last TDI bits.
    Bits kept(length, 0);
    for (size_t i = 0; i < length; ++i)
    {
        kept[i] = static_cast<uint8_t>(stream(i + bits));
    }
    return kept;
}

} // namespace

// The resize fixes the row count at machxo2Rows whatever the loaded state held, so any address
// below machxo2Rows indexes a valid row.
Machxo2Tap::Machxo2Tap(Settings settings, Machxo2State state) :
    settings_(settings), state_(std::move(state))
{
    state_.rows.resize(machxo2Rows);
}

// Only the instruction changes; configuration mode, address, busy count and the ID-read counter
// keep their values.
void Machxo2Tap::testLogicReset()
{
    instruction_ = idcodePub;
}

// The capture 0x01 leaves first on TDO, and instructionAction runs after every instruction scan,
// so loading 0xC2 again repeats its effect and restarts the busy count.
void Machxo2Tap::shiftInstruction(const uint32_t* tdi, uint32_t* tdo,
                                  unsigned bits)
{
    Bits kept =
        shift(bitsOf(instructionCapture, instructionLength), tdi, tdo, bits);
    instruction_ = static_cast<uint8_t>(valueOf(kept));
    instructionAction();
}

// Capture runs before the shift and update after it, so every data scan has the capture side
// effects (ID-read count, busy countdown), even with a null tdo.
void Machxo2Tap::shiftData(const uint32_t* tdi, uint32_t* tdo, unsigned bits)
{
    Bits kept = shift(capture(), tdi, tdo, bits);
    update(kept);
}

unsigned Machxo2Tap::registerLength() const
{
    for (const RegisterInfo& info : registers)
    {
        if (info.opcode == instruction_)
        {
            return info.length;
        }
    }
    return 1;
}

// Builds the bits that leave first on TDO; the IDCODE, status and busy cases also change state.
Machxo2Tap::Bits Machxo2Tap::capture()
{
    unsigned length = registerLength();
    switch (instruction_)
    {
        case idcodePub:
        {
            // Counts every IDCODE capture over the object's life. With idcodeReads = 1, the first
            // capture returns idcode and the second returns idcodeLater.
            ++idReads_;
            bool later =
                settings_.idcodeReads >= 0 && idReads_ > settings_.idcodeReads;
            return bitsOf(later ? settings_.idcodeLater : settings_.idcode,
                          length);
        }
        case lscReadStatus:
            return bitsOf(status(), length);
        case lscCheckBusy:
            // One busy read is consumed per scan, whatever the scan length.
            return bitsOf(takeBusyRead() ? 1 : 0, length);
        case lscReadIncrNv:
        {
            Bits bits(length, 0);
            // A row past the flash reads as zeros; update still advances the address.
            if (state_.address < machxo2Rows)
            {
                const FlashRow& row = state_.rows[state_.address];
                for (unsigned k = 0; k < length; ++k)
                {
                    bits[k] = static_cast<uint8_t>(bitOf(row.data(), k));
                }
            }
            return bits;
        }
        case usercode:
            return bitsOf(state_.usercode, length);
        case lscReadFeature:
            return bitsOf(state_.feature, length);
        case lscReadFeabits:
            return bitsOf(state_.feabits, length);
        default:
            return Bits(length, 0);
    }
}

// Acts on what is left in the register after the shift; value holds only bits 0..63.
void Machxo2Tap::update(const Bits& reg)
{
    uint64_t value = valueOf(reg);
    switch (instruction_)
    {
        // The operand is ignored, so any data scan under ISC_ENABLE enters configuration mode.
        case iscEnable:
            state_.enabled = true;
            break;
        case iscErase:
            if (state_.enabled)
            {
                erase(static_cast<uint32_t>(value));
            }
            break;
        // Not gated on configuration mode, and the operand is ignored.
        case lscInitAddress:
            state_.address = 0;
            break;
        case lscProgIncrNv:
            if (state_.enabled)
            {
                programRow(reg);
            }
            break;
        // The address advances at update, after capture has read the row, so consecutive scans
        // read rows 0, 1, 2 in order.
        case lscReadIncrNv:
            ++state_.address;
            break;
        // Loaded even outside configuration mode, and by a read scan too, with whatever was
        // shifted in; only ISC_PROGRAM_USERCODE moves it into usercode.
        case usercode:
            state_.usercodeShadow = static_cast<uint32_t>(value);
            break;
        case lscProgFeature:
            if (state_.enabled)
            {
                // OR keeps flash behaviour: a set bit stays set until an erase with the feature
                // bit.
                state_.feature |= value;
                startBusy(settings_.rowBusyReads);
            }
            break;
        case lscProgFeabits:
            if (state_.enabled)
            {
                state_.feabits |= static_cast<uint16_t>(value);
                startBusy(settings_.rowBusyReads);
            }
            break;
        default:
            break;
    }
}

// These instructions act as soon as they are loaded, with no data scan.
void Machxo2Tap::instructionAction()
{
    switch (instruction_)
    {
        case iscProgramUsercode:
            if (state_.enabled)
            {
                state_.usercode |= state_.usercodeShadow;
                startBusy(settings_.rowBusyReads);
            }
            break;
        case iscProgramDone:
            if (state_.enabled)
            {
                state_.done = true;
                startBusy(settings_.rowBusyReads);
            }
            break;
        case iscDisable:
            state_.enabled = false;
            break;
        default:
            break;
    }
}

// A stuck row reports busy without using up reads; otherwise this counts down. eraseBusyReads = 3
// gives busy, busy, busy, then idle.
bool Machxo2Tap::takeBusyRead()
{
    if (stuck_)
    {
        return true;
    }
    if (busyReads_ > 0)
    {
        --busyReads_;
        return true;
    }
    return false;
}

// Clearing stuck_ here means the program or erase after a stuck row reports normally again.
void Machxo2Tap::startBusy(unsigned reads)
{
    stuck_ = false;
    busyReads_ = reads;
}

// Each status read uses up one busy read, the same as LSC_CHECK_BUSY.
uint32_t Machxo2Tap::status()
{
    uint32_t value = 0;
    value |= state_.done ? 1U << statusDone : 0U;
    value |= state_.enabled ? 1U << statusEnabled : 0U;
    value |= takeBusyRead() ? 1U << statusBusy : 0U;
    return value;
}

// A configuration erase also clears usercode and DONE but leaves the feature row; a feature erase
// leaves the rows.
void Machxo2Tap::erase(uint32_t operand)
{
    if ((operand & eraseConfig) != 0)
    {
        for (FlashRow& row : state_.rows)
        {
            row.fill(0);
        }
        state_.usercode = 0;
        state_.done = false;
    }
    if ((operand & eraseFeature) != 0)
    {
        state_.feature = 0;
        state_.feabits = 0;
    }
    // The SRAM holds nothing this model keeps; clearing it is immediate.
    if ((operand & (eraseConfig | eraseFeature)) != 0)
    {
        startBusy(settings_.eraseBusyReads);
    }
}

// The address advances even for a stuck or out-of-range row. A stuck row keeps its content and
// gets a zero count with stuck_ set, so it reports busy until the next startBusy.
void Machxo2Tap::programRow(const Bits& reg)
{
    uint32_t address = state_.address++;
    if (settings_.stuckRow >= 0 &&
        address == static_cast<uint32_t>(settings_.stuckRow))
    {
        startBusy(0);
        stuck_ = true;
        return;
    }
    if (address < machxo2Rows)
    {
        // Only set bits are ORed in; the 128 cells of LSC_PROG_INCR_NV map to bits 0..127, words 0
        // to 3.
        FlashRow& row = state_.rows[address];
        for (unsigned k = 0; k < reg.size(); ++k)
        {
            if (reg[k] != 0)
            {
                setBitOf(row.data(), k, 1);
            }
        }
    }
    startBusy(settings_.rowBusyReads);
}

// Word w of row r lands at byte 16 r + 4 w, LSB first.
std::vector<uint8_t> flashBytes(const Machxo2State& state)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(state.rows.size() * machxo2RowWords * 4);
    for (const FlashRow& row : state.rows)
    {
        for (uint32_t word : row)
        {
            for (unsigned b = 0; b < 4; ++b)
            {
                bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
            }
        }
    }
    return bytes;
}

// A trailing 1 to 3 bytes are ignored, bytes past the last row are dropped, and rows the input
// doesn't reach keep their old content.
void setFlashBytes(Machxo2State& state, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
    {
        size_t word = i / 4;
        size_t row = word / machxo2RowWords;
        if (row >= state.rows.size())
        {
            break;
        }
        state.rows[row][word % machxo2RowWords] =
            static_cast<uint32_t>(bytes[i]) |
            static_cast<uint32_t>(bytes[i + 1]) << 8 |
            static_cast<uint32_t>(bytes[i + 2]) << 16 |
            static_cast<uint32_t>(bytes[i + 3]) << 24;
    }
}

// Registers are written in hex with a 0x prefix; flags and the address in decimal.
std::string registerText(const Machxo2State& state)
{
    std::ostringstream out;
    out << std::hex << "usercode=0x" << state.usercode << "\nfeature=0x"
        << state.feature << "\nfeabits=0x" << state.feabits << "\nshadow=0x"
        << state.usercodeShadow << std::dec << "\ndone=" << (state.done ? 1 : 0)
        << "\nenabled=" << (state.enabled ? 1 : 0)
        << "\naddress=" << state.address << "\n";
    return out.str();
}

// strtoull with base 0 reads both the 0x hex and the decimal values registerText writes. Lines
// without '=' and unknown keys are skipped, a key missing from the text leaves its field as it
// was, and an unparsable value becomes 0.
void setRegisterText(Machxo2State& state, const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        auto eq = line.find('=');
        if (eq == std::string::npos)
        {
            continue;
        }
        std::string key = line.substr(0, eq);
        uint64_t value = std::strtoull(line.c_str() + eq + 1, nullptr, 0);
        if (key == "usercode")
        {
            state.usercode = static_cast<uint32_t>(value);
        }
        else if (key == "feature")
        {
            state.feature = value;
        }
        else if (key == "feabits")
        {
            state.feabits = static_cast<uint16_t>(value);
        }
        else if (key == "shadow")
        {
            state.usercodeShadow = static_cast<uint32_t>(value);
        }
        else if (key == "done")
        {
            state.done = value != 0;
        }
        else if (key == "enabled")
        {
            state.enabled = value != 0;
        }
        else if (key == "address")
        {
            state.address = static_cast<uint32_t>(value);
        }
    }
}

} // namespace devsim::jtag
