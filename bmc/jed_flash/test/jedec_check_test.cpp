// SPDX-License-Identifier: Apache-2.0
// The check a JEDEC file passes before programming: the list the reader
// uses, the fuse map the fields describe, the fuse checksum over it, and
// that the rows as programmed are that fuse map.

#include "fuses.hpp"
#include "jedec_check.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// The supported device: 2559 rows of 128 fuses are programmed.
constexpr unsigned int rowBits = 128;
constexpr unsigned int rowsProgrammed = 2559;

JedecCheck checkText(const std::string& text, unsigned int bits = rowBits,
                     unsigned int rows = rowsProgrammed)
{
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    JedecCheck check = jed_check_file(fp, bits, rows);
    fclose(fp);
    return check;
}

std::string sample()
{
    std::ifstream in(JED_SAMPLE_PATH, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CheckCase
{
    const char* name;
    std::string text;
    JedecFault fault;
    unsigned int character = 0;
    uint64_t fuse = 0;
};

void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileCheck : public testing::TestWithParam<CheckCase>
{};

TEST_P(FileCheck, AcceptsOrRefuses)
{
    const CheckCase& c = GetParam();
    JedecCheck check = checkText(c.text);
    EXPECT_EQ(check.fault, c.fault);
    if (c.fault == JedecFault::badFuseCharacter ||
        c.fault == JedecFault::badFuseField ||
        c.fault == JedecFault::badAddressLine)
    {
        EXPECT_EQ(check.character, c.character);
    }
    if (c.fault != JedecFault::none &&
        c.fault != JedecFault::checksumMismatch &&
        c.fault != JedecFault::badChecksumField &&
        c.fault != JedecFault::badAddressLine)
    {
        EXPECT_EQ(check.fuse, c.fuse);
    }
}

// Checksums below are worked out by hand: bytes of 8 fuses, the first fuse
// in the least significant bit, summed. "1000000001000000" is the bytes
// 0x01 and 0x02, sum 0003.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, FileCheck,
    testing::Values(
        CheckCase{"ValidWithChecksum",
                  "\x02*\r\nQF16*\r\nF0*\r\nL0\r\n10000000\r\n01000000\r\n*\r\n"
                  "C0003*\r\n\x03"
                  "0000",
                  JedecFault::none},
        CheckCase{"ValidWithoutChecksum", "\x02*\nL0\n1111\n*\n\x03",
                  JedecFault::none},
        CheckCase{"ListClosedEarly", "\x02*\nL0\n11\n*\n", JedecFault::none},
        CheckCase{"LowerCaseChecksumDigits", "*\nQF8*\nL0\n11111111\n*\nC00ff*",
                  JedecFault::none},
        CheckCase{"SpaceInList", "\x02*\nL0\n1111\n11 1\n*\n",
                  JedecFault::badFuseCharacter, 0x20, 6},
        CheckCase{"TabInList", "L0\n1\t\n*", JedecFault::badFuseCharacter, 0x09,
                  1},
        CheckCase{"EtxInsideList", "\x02*\nL0\n1111\x03",
                  JedecFault::badFuseCharacter, 0x03, 4},
        CheckCase{"ListNotClosed", "\x02*\nL0\n1111\n0000\n",
                  JedecFault::listNotClosed, 0xFF, 8},
        CheckCase{"NoListAtAll", "\x02*\nNOTE nothing*\n",
                  JedecFault::listNotClosed, 0xFF, 0},
        CheckCase{"FusesOnTheAddressLine", "*\nL0 1111\n0000\n*\n",
                  JedecFault::badAddressLine, '1'},
        CheckCase{"BlanksAfterTheAddress", "*\nL000000 \t\r\n11\n*\n",
                  JedecFault::none},
        CheckCase{"ChecksumMismatch",
                  "\x02*\nQF16*\nL0\n1000000001000000*\nC0004*\x03",
                  JedecFault::checksumMismatch},
        // The default state fills what no L field sets: byte 1 is ff, and
        // those fuses are not programmed.
        CheckCase{"DefaultStateCounts", "*\nQF16*F1*\nL0\n00000000*C00FF*",
                  JedecFault::rowsDifferFromMap, 0, 8},
        CheckCase{"DefaultStateOfProgrammedFuses",
                  "*\nF1*QF4*\nL0\n1111*C000F*", JedecFault::none},
        // Both L fields count: bytes 0x80 and (at fuse 16) 0x01; the
        // second one is not programmed.
        CheckCase{"EverySecondListCounts",
                  "*\nQF24*\nL0\n00000001*L16\n1*C0081*",
                  JedecFault::rowsDifferFromMap, 0, 16},
        CheckCase{"LaterZeroListMatches",
                  "*\nQF24*\nL0\n00000001*L16\n00000000*C0080*",
                  JedecFault::none},
        CheckCase{"SecondListChangesChecksum",
                  "*\nQF24*\nL0\n00000001*L16\n1*C0080*",
                  JedecFault::checksumMismatch},
        // Without a fuse count the map ends with the last fuse: "101"
        // alone is 0x05.
        CheckCase{"NoFuseCount", "*\nL0\n101*C0005*", JedecFault::none},
        CheckCase{"ChecksumNotHex", "*\nQF8*\nL0\n1*C00G1*",
                  JedecFault::badChecksumField},
        // Every C field counts, a malformed or differing one as well.
        CheckCase{"MalformedFirstChecksum", "*\nQF8*\nL0\n1*C0\n*C0001*",
                  JedecFault::badChecksumField},
        CheckCase{"SecondChecksumDiffers", "*\nQF8*\nL0\n1*C0001*C0002*",
                  JedecFault::checksumMismatch},
        CheckCase{"ChecksumTooLong", "*\nQF8*\nL0\n1*C00001*",
                  JedecFault::badChecksumField},
        CheckCase{"FuseBeyondCount", "*\nQF8*\nL0\n1*L8\n1*C0001*",
                  JedecFault::fuseOutsideMap, 0, 8},
        CheckCase{"BadCharacterInSecondList", "*\nQF16*\nL0\n1*L8 1x*C0001*",
                  JedecFault::badFuseField, 'x', 9},
        // The fields are read with or without a stated checksum.
        CheckCase{"BadSecondListWithoutChecksum", "*\nQF16*\nL0\n1*L8 1x*",
                  JedecFault::badFuseField, 'x', 9},
        CheckCase{"ListNotAtZero", "*\nQF256*\nL000128\n1*",
                  JedecFault::rowsDifferFromMap, 0, 0},
        CheckCase{"LaterFuseNotProgrammed", "*\nL0\n1*\nL000640 1*",
                  JedecFault::rowsDifferFromMap, 0, 640},
        // Fuses beyond the rows programmed are not written either.
        CheckCase{"FuseBeyondTheProgrammedRows", "*\nL0\n1*\nL327552 1*",
                  JedecFault::rowsDifferFromMap, 0, 327552},
        CheckCase{"ZerosBeyondTheProgrammedRows",
                  "*\nQF327560*\nL0\n1*\nL327552 00000000*", JedecFault::none},
        CheckCase{"AddressBeyondSixtyFourBits",
                  "*\nL0\n1*\nL99999999999999999999999 1*",
                  JedecFault::fuseOutsideMap, 0, UINT64_MAX},
        CheckCase{"AddressAtTheBound", "*\nL0\n1*\nL4194304 0*",
                  JedecFault::fuseOutsideMap, 0, jedMaxFuses},
        CheckCase{"CountAboveTheBound", "*\nQF4194305*\nL0\n1*",
                  JedecFault::fuseCountTooLarge, 0, 4194305},
        CheckCase{"CountBelowAFuseSet", "*\nL0\n1*\nL16\n0*QF8*",
                  JedecFault::fuseOutsideMap, 0, 16},
        // ETX ends the transmission: what follows is not part of the map.
        CheckCase{"ListAfterEtx", "\x02*\nQF8*\x03\nL0\n1*",
                  JedecFault::rowsDifferFromMap, 0, 0},
        // Without STX the first field is still the design specification.
        CheckCase{"ListInTheFirstField", "L0\n11\n*\n",
                  JedecFault::rowsDifferFromMap, 0, 0}),
    [](const testing::TestParamInfo<CheckCase>& info) {
        return info.param.name;
    });

TEST(FileCheck, RealDesignPasses)
{
    std::string crlf = sample();
    ASSERT_GT(crlf.size(), 400000U);
    EXPECT_EQ(checkText(crlf).fault, JedecFault::none);

    std::string lf;
    for (char c : crlf)
    {
        if (c != '\r')
        {
            lf += c;
        }
    }
    EXPECT_EQ(checkText(lf).fault, JedecFault::none);
}

TEST(FileCheck, HostileFilesAreRefused)
{
    const std::pair<JedecFault, uint64_t> expected[] = {
        {JedecFault::fuseCountTooLarge, 4294967295U},
        {JedecFault::fuseCountTooLarge, 4294967295U},
        {JedecFault::rowsDifferFromMap, 0},
        {JedecFault::rowsDifferFromMap, 0},
        {JedecFault::rowsDifferFromMap, 0},
        {JedecFault::badAddressLine, 0},
    };
    ASSERT_EQ(std::size(fuses::hostileFiles), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(fuses::hostileFiles[i].name);
        JedecCheck check =
            checkText(fuses::fromBase64(fuses::hostileFiles[i].base64));
        EXPECT_EQ(check.fault, expected[i].first);
        EXPECT_EQ(check.fuse, expected[i].second);
    }
}

TEST(FileCheck, ListLongerThanTheRowsProgrammed)
{
    // Two rows of 8 fuses programmed: a third row of zeros is fine, a fuse
    // set in it would not be written.
    EXPECT_EQ(checkText("*\nL0\n10000000\n00000001\n00000000*", 8, 2).fault,
              JedecFault::none);
    JedecCheck check = checkText("*\nL0\n10000000\n00000001\n00100000*", 8, 2);
    EXPECT_EQ(check.fault, JedecFault::rowsDifferFromMap);
    EXPECT_EQ(check.fuse, 18U);
    EXPECT_EQ(checkText("*\nL0\n10000000\n00000001\n0010 000*", 8, 2).fault,
              JedecFault::badFuseCharacter);
}

TEST(FileCheck, StreamThatCannotBeRewound)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "*\nL0\n1*", 7), 7);
    close(ends[1]);
    FILE* fp = fdopen(ends[0], "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(jed_check_file(fp, rowBits, rowsProgrammed).fault,
              JedecFault::unreadable);
    fclose(fp);
}

TEST(FileCheck, RealDesignWithOneFuseChanged)
{
    // Rows of the second list are all zeros; set one fuse of row 1000
    // (fuse 1000 * 128 + 5: bit 5 of its byte, 0x20 more in the sum).
    std::string text = sample();
    size_t second = text.find("L78080\r\n");
    ASSERT_NE(second, std::string::npos);
    size_t row1000 = second + 8 + (1000 - 610) * 130;
    ASSERT_EQ(text.substr(row1000 - 2, 2), "\r\n");
    text[row1000 + 5] = '1';
    JedecCheck check = checkText(text);
    EXPECT_EQ(check.fault, JedecFault::checksumMismatch);
    EXPECT_EQ(check.stated, 0xB49B);
    EXPECT_EQ(check.computed, 0xB49B + 0x20);

    // A fuse cleared in the first list: row 0 starts "11111111...", its
    // first fuse is bit 0 of byte 0.
    std::string cleared = sample();
    size_t first = cleared.find("L000000\r\n") + 9;
    ASSERT_EQ(cleared[first], '1');
    cleared[first] = '0';
    check = checkText(cleared);
    EXPECT_EQ(check.fault, JedecFault::checksumMismatch);
    EXPECT_EQ(check.computed, 0xB49B - 1);
}

TEST(FileCheck, ReportNamesTheFault)
{
    struct Report
    {
        JedecCheck check;
        std::string expect;
    };
    JedecCheck bad{JedecFault::badFuseCharacter, 0x20, 130, 0, 0, false};
    JedecCheck open{JedecFault::listNotClosed, 0xFF, 256, 0, 0, false};
    JedecCheck sum{JedecFault::checksumMismatch, 0, 0, 0xB4BB, 0xB49B, false};
    JedecCheck line{JedecFault::badAddressLine, 0, 0, 0, 0, false};
    JedecCheck count{JedecFault::fuseCountTooLarge, 0, 1U << 30, 0, 0, false};
    JedecCheck differs{JedecFault::rowsDifferFromMap, 0, 640, 0, 0, false};
    const Report reports[] = {
        {bad, "JEDEC file refused: character [20] in the fuse list (row 1, "
              "fuse 2); nothing was erased or programmed\n"},
        {open, "JEDEC file refused: the fuse list ends before its '*' (after "
               "256 fuses); nothing was erased or programmed\n"},
        {sum, "JEDEC file refused: fuse checksum B4BB, the file states B49B; "
              "nothing was erased or programmed\n"},
        {line, "JEDEC file refused: character [0] after the address of the "
               "fuse list (its L line); nothing was erased or programmed\n"},
        {count, "JEDEC file refused: its fuse count (QF field) is above the "
                "4194304 fuses this tool accepts; nothing was erased or "
                "programmed\n"},
        {differs, "JEDEC file refused: the rows it programs differ from its "
                  "fuse map at row 5, fuse 0 (programmed 0, the map holds "
                  "1); nothing was erased or programmed\n"},
    };
    for (const Report& r : reports)
    {
        testing::internal::CaptureStderr();
        jed_report_check(r.check, 128, "nothing was erased or programmed");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expect);
    }
}

} // namespace
