// SPDX-License-Identifier: Apache-2.0
#include "vr_apply.hpp"
#include "vr_table.hpp"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

/** Registers by (address, register), without pages: the order and values
 *  of the transfers are what the tool controls. Records every transfer and
 *  fails the one whose record starts with failOn. */
class FakeBus : public SmbusBus
{
public:
    std::map<std::pair<unsigned, unsigned>, uint16_t> registers;
    std::vector<std::string> transfers;
    std::string failOn;
    int failErrno = 0;

    int selectAddress(uint8_t addr) override
    {
        if (record("select " + hex(addr, 2)))
        {
            return -failErrno;
        }
        addr_ = addr;
        return 0;
    }

    int read(uint8_t reg, bool word) override
    {
        if (record(std::string("read ") + (word ? "word " : "byte ") +
                   hex(addr_, 2) + " " + hex(reg, 2)))
        {
            return -failErrno;
        }
        return registers[{addr_, reg}];
    }

    int write(uint8_t reg, uint16_t value, bool word) override
    {
        if (record(std::string("write ") + (word ? "word " : "byte ") +
                   hex(addr_, 2) + " " + hex(reg, 2) + " " +
                   hex(value, word ? 4 : 2)))
        {
            return -failErrno;
        }
        registers[{addr_, reg}] = value;
        return 0;
    }

private:
    bool record(const std::string& transfer)
    {
        transfers.push_back(transfer);
        return !failOn.empty() && transfer.rfind(failOn, 0) == 0;
    }

    unsigned addr_ = 0;
};

// Values the read-modify-write steps find, and what they must write back:
// (read AND NOT mask) OR set, worked out by hand from the settings table.
//   0x38/0x13: 0xA5C3 -> clear 0x00FF, set 0x0002 -> 0xA502
//   0x38/0x39: 0xFFFF -> clear 0x03FF, set 0x009B -> 0xFC9B
//   0x56/0x11: 0x1234 -> clear 0x00FF, set 0x00F8 -> 0x12F8
//   0x56/0x35: 0xFC00 -> clear 0x03FF, set 0x009E -> 0xFC9E
//   0x56/0x12: 0xBEEF -> clear 0x00FF, set 0x00FD -> 0xBEFD
//   0x56/0x37: 0x0F0F -> clear 0x03FF, set 0x009B -> 0x0C9B
//   0x10/0x38: 0xA7   -> clear 0x0F,   set 0x00   -> 0xA0
const std::map<std::pair<unsigned, unsigned>, uint16_t> startValues = {
    {{0x38, 0x13}, 0xA5C3}, {{0x38, 0x39}, 0xFFFF}, {{0x56, 0x11}, 0x1234},
    {{0x56, 0x35}, 0xFC00}, {{0x56, 0x12}, 0xBEEF}, {{0x56, 0x37}, 0x0F0F},
    {{0x10, 0x38}, 0x00A7},
};

const std::vector<std::string> fullRun = {
    "select 0x38",
    "write byte 0x38 0x00 0x3f",
    "write word 0x38 0x27 0x4e91",
    "write byte 0x38 0x00 0x2f",
    "read word 0x38 0x13",
    "write word 0x38 0x13 0xa502",
    "read word 0x38 0x39",
    "write word 0x38 0x39 0xfc9b",
    "write byte 0x38 0x00 0x3f",
    "write word 0x38 0x27 0x0000",
    "select 0x56",
    "write byte 0x56 0x00 0x3f",
    "write word 0x56 0x27 0x4e91",
    "write byte 0x56 0x00 0x2f",
    "read word 0x56 0x11",
    "write word 0x56 0x11 0x12f8",
    "read word 0x56 0x35",
    "write word 0x56 0x35 0xfc9e",
    "read word 0x56 0x12",
    "write word 0x56 0x12 0xbefd",
    "read word 0x56 0x37",
    "write word 0x56 0x37 0x0c9b",
    "write byte 0x56 0x00 0x3f",
    "write word 0x56 0x27 0x0000",
    "select 0x10",
    "write byte 0x10 0x39 0x00",
    "read byte 0x10 0x38",
    "write byte 0x10 0x38 0xa0",
};

TEST(ApplySettings, FullRunMakesTheTablesTransfersInOrder)
{
    FakeBus bus;
    bus.registers = startValues;

    VrFailure f = applySettings(bus, vrTable());

    EXPECT_EQ(f.error, 0);
    EXPECT_STREQ(f.message, "");
    EXPECT_EQ(bus.transfers, fullRun);
}

struct FailureCase
{
    const char* name;
    std::string failOn;
    int error;
    std::string message;
};

class ApplySettingsFailure : public testing::TestWithParam<FailureCase>
{};

TEST_P(ApplySettingsFailure, StopsAtTheFailingTransferAndReportsIt)
{
    const FailureCase& c = GetParam();
    FakeBus bus;
    bus.registers = startValues;
    bus.failOn = c.failOn;
    bus.failErrno = c.error;

    VrFailure f = applySettings(bus, vrTable());

    EXPECT_EQ(f.error, c.error);
    EXPECT_STREQ(f.message, c.message.c_str());
    // Everything up to the failing transfer was made, nothing after it.
    std::vector<std::string> expected;
    for (const std::string& t : fullRun)
    {
        expected.push_back(t);
        if (t.rfind(c.failOn, 0) == 0)
        {
            break;
        }
    }
    EXPECT_EQ(bus.transfers, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, ApplySettingsFailure,
    testing::Values(
        FailureCase{"FirstAddressBusy", "select 0x38", EBUSY,
                    "[VR] Failed to set device address '0x38'"},
        FailureCase{"SecondAddressBusy", "select 0x56", EBUSY,
                    "[VR] Failed to set device address '0x56'"},
        FailureCase{"ReadOfPxe1110cStep5", "read word 0x56 0x35", EIO,
                    "[VR] Failed to read from device:'0x56' at addr:'0x35'"},
        FailureCase{"ByteReadOfIr38163", "read byte 0x10 0x38", ETIMEDOUT,
                    "[VR] Failed to read from device:'0x10' at addr:'0x38'"},
        FailureCase{"AccessValueClearOfPxe1610c", "write word 0x38 0x27 0x0000",
                    ENXIO,
                    "[VR] Failed to write to device:'0x38' at addr:'0x27'"},
        FailureCase{"FirstByteWriteOfIr38163", "write byte 0x10 0x39", EIO,
                    "[VR] Failed to write to device:'0x10' at addr:'0x39'"}),
    [](const testing::TestParamInfo<FailureCase>& info) {
        return info.param.name;
    });

struct StepCase
{
    const char* name;
    vr_step step;
    uint16_t readValue;
    bool reads;
    uint16_t written;
};

class StepValue : public testing::TestWithParam<StepCase>
{};

TEST_P(StepValue, ReadsOnlyWhenTheMaskLeavesBitsAndMergesThem)
{
    const StepCase& c = GetParam();
    EXPECT_EQ(stepReads(c.step), c.reads);
    EXPECT_EQ(stepValue(c.step, c.readValue), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, StepValue,
    testing::Values(
        // 0xA7 with the low four bits cleared, 0x05 set: 0xA5.
        StepCase{
            "BytePartialMask", {"c", 1, 2, 0x05, 0x0F, 0}, 0xA7, true, 0xA5},
        // (0xFF & ~0x0F) | 0x1F0 = 0x1F0, cut to 8 bits: 0xF0.
        StepCase{"ByteResultCutTo8Bits",
                 {"c", 1, 2, 0x1F0, 0x0F, 0},
                 0xFF,
                 true,
                 0xF0},
        StepCase{
            "ByteWholeMask", {"c", 1, 2, 0x3F, 0x00FF, 0}, 0x12, false, 0x3F},
        // A word-wide mask also covers a byte access.
        StepCase{"ByteMaskWiderThanByte",
                 {"c", 1, 2, 0x2F, 0xFFFF, 0},
                 0x12,
                 false,
                 0x2F},
        StepCase{"WordWholeMask",
                 {"c", 1, 2, 0x4E91, 0xFFFF, 1},
                 0x1234,
                 false,
                 0x4E91},
        // A byte-wide mask does not cover a word: 0xBEEF -> 0xBE00 | 0xFD.
        StepCase{"WordByteMask",
                 {"c", 1, 2, 0x00FD, 0x00FF, 1},
                 0xBEEF,
                 true,
                 0xBEFD}),
    [](const testing::TestParamInfo<StepCase>& info) {
        return info.param.name;
    });

} // namespace
