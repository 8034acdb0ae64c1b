// SPDX-License-Identifier: Apache-2.0
// The simulated MachXO2 behind the JTAG port: a flow that sends the wrong
// instruction or data must leave a different flash image than the right
// one, and the registers must shift like real ones.

#include "machxo2_tap.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using devsim::jtag::FlashRow;
using devsim::jtag::Machxo2State;
using devsim::jtag::Machxo2Tap;
using devsim::jtag::Settings;
using Words = std::vector<uint32_t>;

/** Drives the TAP the way the JTAG master does. */
class Port
{
public:
    // A default Machxo2State starts with an erased flash and configuration mode off.
    explicit Port(Settings settings = {}, Machxo2State state = {}) :
        tap(settings, std::move(state))
    {}

    // Only the low 8 bits of instruction are shifted, and TDO is discarded.
    Port& ir(uint32_t instruction)
    {
        tap.shiftInstruction(&instruction, nullptr, 8);
        return *this;
    }
    // Pads with zero words so a short list such as {0x08} covers the whole scan.
    Port& write(unsigned bits, Words data)
    {
        data.resize((bits + 31) / 32, 0);
        tap.shiftData(data.data(), nullptr, bits);
        return *this;
    }
    // TDI defaults to zeros; the result holds the TDO bits, with the captured bits first.
    Words read(unsigned bits, Words in = {})
    {
        in.resize((bits + 31) / 32, 0);
        Words out(in.size(), 0);
        tap.shiftData(in.data(), out.data(), bits);
        return out;
    }

    Machxo2Tap tap;
};

// Bits at both ends of the words, for example 0x80000001, make a one-place shift or a cut-short
// write show up.
const std::vector<FlashRow> design = {
    {0x11111111, 0x22222222, 0x33333333, 0x80000001},
    {0xDEADBEEF, 0x00000000, 0xFFFFFFFF, 0x12345678},
    {0x00000001, 0x00000002, 0x00000004, 0x00000008},
};

/** One step of a programming flow; the variants below change one. */
struct Flow
{
    uint32_t enable = 0xC6;
    uint32_t erase = 0x0E;
    // 0x0E contains both 0x04 and 0x02, so the flash and the feature row are erased.
    uint32_t eraseOperand = 0x0E;
    bool initAddress = true;
    uint32_t program = 0x70;
    unsigned rowBits = 128;
    bool disableFirst = false;
};

// Ends with ISC_DISABLE, so programming stops after the design rows.
void runFlow(Port& port, const Flow& flow)
{
    if (flow.disableFirst)
    {
        port.ir(0x26);
    }
    else
    {
        // The model ignores the enable operand; any data scan enters configuration mode.
        port.ir(flow.enable).write(8, {0x08});
    }
    port.ir(flow.erase).write(8, {flow.eraseOperand});
    if (flow.initAddress)
    {
        port.ir(0x46).write(8, {0x04});
    }
    for (const FlashRow& row : design)
    {
        port.ir(flow.program)
            .write(flow.rowBits, Words(row.begin(), row.end()));
    }
    port.ir(0x26);
}

/** Flash that already holds something, with the address moved on. */
Machxo2State used()
{
    // Old bits sit in rows 0 and 1, where design rows land, and address 1500 shows whether the
    // flow resets the address.
    Machxo2State state;
    state.rows[0] = {0x0000F000, 0, 0, 0};
    state.rows[1] = {0, 0x00F00000, 0, 0};
    state.address = 1500;
    return state;
}

bool holdsDesign(const Machxo2State& state)
{
    for (size_t r = 0; r < design.size(); ++r)
    {
        if (state.rows[r] != design[r])
        {
            return false;
        }
    }
    return true;
}

TEST(Machxo2Tap, RightFlowWritesTheDesignAndReadsItBack)
{
    Port port({}, used());
    runFlow(port, Flow{});
    EXPECT_TRUE(holdsDesign(port.tap.state()));
    // Row 3 staying zero shows that only three rows were programmed after the erase.
    EXPECT_EQ(port.tap.state().rows[3], FlashRow{});

    // Each 128-bit read captures the addressed row and then advances the address.
    port.ir(0x46).write(8, {0x04}).ir(0x73);
    for (const FlashRow& row : design)
    {
        EXPECT_EQ(port.read(128), Words(row.begin(), row.end()));
    }
}

TEST(Machxo2Tap, WrongFlowsLeaveAnotherImage)
{
    struct Case
    {
        const char* name;
        std::function<void(Flow&)> change;
        std::function<void(const Machxo2State&)> check;
    };
    const Case cases[] = {
        {"no ISC_ENABLE", [](Flow& f) { f.disableFirst = true; },
         [](const Machxo2State& s) { EXPECT_EQ(s.rows[0], used().rows[0]); }},
        {"erase without the flash bit", [](Flow& f) { f.eraseOperand = 0x01; },
         [](const Machxo2State& s) {
             // Programming only sets bits: old and new content together.
             EXPECT_EQ(s.rows[0][0], design[0][0] | 0x0000F000U);
         }},
        {"another erase instruction", [](Flow& f) { f.erase = 0x0F; },
         [](const Machxo2State& s) { EXPECT_EQ(s.rows[1][1], 0x00F00000U); }},
        {"no LSC_INIT_ADDRESS", [](Flow& f) { f.initAddress = false; },
         [](const Machxo2State& s) {
             // Without LSC_INIT_ADDRESS the rows go to 1500..1502, so the erased rows 0 and 1 stay
             // zero.
             EXPECT_EQ(s.rows[0], FlashRow{});
             EXPECT_EQ(s.rows[1500], design[0]);
         }},
        {"another program instruction", [](Flow& f) { f.program = 0x72; },
         [](const Machxo2State& s) { EXPECT_EQ(s.rows[0], FlashRow{}); }},
        {"rows one bit short", [](Flow& f) { f.rowBits = 127; },
         [](const Machxo2State& s) {
             // 127 bits into a 128-bit register: every bit stops one
             // place short of its own, one place higher.
             EXPECT_EQ(s.rows[2], (FlashRow{0x2, 0x4, 0x8, 0x10}));
         }},
    };
    // Each case gets a fresh Port and a fresh used() state, so the cases don't affect each other.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Flow flow;
        c.change(flow);
        Port port({}, used());
        runFlow(port, flow);
        EXPECT_FALSE(holdsDesign(port.tap.state()));
        c.check(port.tap.state());
    }
}

TEST(Machxo2Tap, BusyAfterProgramAndErase)
{
    Settings settings;
    settings.rowBusyReads = 2;
    settings.eraseBusyReads = 3;
    Port port(settings);
    port.ir(0xC6).write(8, {0x08});
    port.ir(0x0E).write(8, {0x0E}).ir(0xF0);
    // eraseBusyReads = 3 gives three busy reads, then 0.
    EXPECT_EQ(port.read(1), Words{1});
    EXPECT_EQ(port.read(1), Words{1});
    EXPECT_EQ(port.read(1), Words{1});
    EXPECT_EQ(port.read(1), Words{0});

    port.ir(0x46).write(8, {0x04});
    port.ir(0x70).write(128, {1, 0, 0, 0}).ir(0xF0);
    EXPECT_EQ(port.read(1), Words{1});
    // The status read uses up the second of the two row busy reads, so the next check reads idle.
    EXPECT_EQ(port.ir(0x3C).read(32)[0] >> 12 & 1U, 1U); // status busy
    EXPECT_EQ(port.ir(0xF0).read(1), Words{0});
}

TEST(Machxo2Tap, StuckRowStaysBusyAndKeepsItsContent)
{
    Settings settings;
    settings.stuckRow = 1;
    Port port(settings);
    port.ir(0xC6).write(8, {0x08}).ir(0x46).write(8, {0});
    port.ir(0x70).write(128, {1, 0, 0, 0}).ir(0xF0);
    // rowBusyReads defaults to 0, so row 0 is idle at once.
    EXPECT_EQ(port.read(1), Words{0});
    port.ir(0x70).write(128, {2, 0, 0, 0}).ir(0xF0);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(port.read(1), Words{1});
    }
    // Programming row 2 clears the stuck flag and starts a zero count.
    port.ir(0x70).write(128, {4, 0, 0, 0}).ir(0xF0);
    EXPECT_EQ(port.read(1), Words{0});
    const Machxo2State& s = port.tap.state();
    EXPECT_EQ(s.rows[0][0], 1U);
    EXPECT_EQ(s.rows[1][0], 0U);
    EXPECT_EQ(s.rows[2][0], 4U);
}

TEST(Machxo2Tap, IdCodeAndShiftOrder)
{
    Settings settings;
    settings.idcode = 0x012BB043;
    settings.idcodeReads = 1;
    settings.idcodeLater = 0x0000BEEF;
    Port port(settings);
    // 40 bits through the 32-bit register: the ID code, then the first 8
    // bits shifted in.
    EXPECT_EQ(port.ir(0xE0).read(40, {0xA5, 0}), (Words{0x012BB043, 0xA5}));
    // The second capture exceeds idcodeReads = 1, so the later code is returned.
    EXPECT_EQ(port.read(32), Words{0x0000BEEF});
    // Test-Logic-Reset selects the ID code again.
    port.ir(0xFF);
    port.tap.testLogicReset();
    EXPECT_EQ(port.tap.instruction(), 0xE0);
}

TEST(Machxo2Tap, TrailerRegisters)
{
    Port port;
    port.ir(0xC6).write(8, {0x08});
    // The USERCODE write only fills the shadow; loading 0xC2 ORs it into usercode.
    port.ir(0xC0).write(32, {0xCAFE0001}).ir(0xC2);
    // Word 0 carries bits 0..31, so the feature becomes 0x8000000000000005.
    port.ir(0xE4).write(64, {0x5, 0x80000000});
    port.ir(0xF8).write(16, {0x0620});
    port.ir(0x5E);
    uint32_t status = port.ir(0x3C).read(32)[0];
    EXPECT_EQ(status >> 8 & 1U, 1U); // DONE
    EXPECT_EQ(status >> 9 & 1U, 1U); // configuration mode
    port.ir(0x26);
    EXPECT_EQ(port.ir(0x3C).read(32)[0] >> 9 & 1U, 0U);
    // Outside configuration mode the flash keeps what it has.
    port.ir(0x0E).write(8, {0x0E});
    EXPECT_EQ(port.ir(0xC0).read(32), Words{0xCAFE0001});
    EXPECT_EQ(port.ir(0xE7).read(64), (Words{0x5, 0x80000000}));
    EXPECT_EQ(port.ir(0xFB).read(16), Words{0x0620});
}

TEST(Machxo2Tap, StateFilesRoundTrip)
{
    Machxo2State state;
    state.rows[1][0] = 1U << 9; // fuse 9 of row 1
    state.rows[3197][3] = 0x80000000U;
    std::vector<uint8_t> bytes = devsim::jtag::flashBytes(state);
    ASSERT_EQ(bytes.size(), 3198U * 16);
    // Fuse 9 of row 1 is byte 16 + 9 / 8 = 17, bit 9 % 8 = 1, which gives 0x02.
    EXPECT_EQ(bytes[16 + 1], 0x02);
    // Bit 31 of row 3197's word 3 is bit 7 of the last byte.
    EXPECT_EQ(bytes[3198 * 16 - 1], 0x80);
    Machxo2State back;
    devsim::jtag::setFlashBytes(back, bytes);
    EXPECT_EQ(back.rows, state.rows);

    state.usercode = 0x1234;
    state.feature = 0x8000000000000001ULL;
    state.feabits = 0x620;
    state.done = true;
    state.address = 77;
    // back was not used for the register fields yet, so these checks compare the values parsed
    // from the text.
    devsim::jtag::setRegisterText(back, devsim::jtag::registerText(state));
    EXPECT_EQ(back.usercode, state.usercode);
    EXPECT_EQ(back.feature, state.feature);
    EXPECT_EQ(back.feabits, state.feabits);
    EXPECT_EQ(back.done, state.done);
    EXPECT_EQ(back.enabled, state.enabled);
    EXPECT_EQ(back.address, state.address);
}

} // namespace
