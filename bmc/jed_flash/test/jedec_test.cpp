// SPDX-License-Identifier: Apache-2.0
// The JEDEC row reader on small fixtures, called the way the flows call it:
// rewind, skip the header once, then one cleared row buffer per row and no
// further reads once the end of the list was met.

#include "jedec.hpp"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Words = std::vector<uint32_t>;

struct ReadResult
{
    std::vector<Words> rows;
    std::vector<int> results; // one per call actually made
    std::string output;
    std::string rest; // what the stream still holds afterwards
};

/** A stream over text, as fopen(path, "rb") would give it. */
FILE* streamOf(const std::string& text)
{
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

std::string restOf(FILE* fp)
{
    std::string rest;
    int c = 0;
    while ((c = fgetc(fp)) != EOF)
    {
        rest += static_cast<char>(c);
    }
    return rest;
}

ReadResult readRows(const std::string& text, unsigned int bits,
                    unsigned int rows, bool debug = false)
{
    ReadResult r;
    FILE* fp = streamOf(text);
    debug_mode = debug ? 1 : 0;
    testing::internal::CaptureStdout();
    rewind(fp);
    jed_skip_header(fp);
    bool end = false;
    for (unsigned int i = 0; i < rows; ++i)
    {
        Words words(bits / 32 + 1, 0);
        if (!end)
        {
            int result = jed_read_row(fp, bits, words.data());
            r.results.push_back(result);
            end = result == 1;
        }
        words.resize((bits + 31) / 32);
        r.rows.push_back(words);
    }
    r.output = testing::internal::GetCapturedStdout();
    debug_mode = 0;
    r.rest = restOf(fp);
    fclose(fp);
    return r;
}

/** Packs a row of '0'/'1' the way a data scan shifts it: character k is
 *  bit k % 32 of word k / 32. */
Words packed(const std::string& fuses)
{
    Words words((fuses.size() + 31) / 32, 0);
    for (size_t k = 0; k < fuses.size(); ++k)
    {
        if (fuses[k] == '1')
        {
            words[k / 32] |= 1U << (k % 32);
        }
    }
    return words;
}

struct RowCase
{
    const char* name;
    std::string text;
    unsigned int bits;
    unsigned int rows;
    std::vector<Words> expectRows;
    std::vector<int> expectResults;
    std::string expectOutput;
};

class ReaderRows : public testing::TestWithParam<RowCase>
{};

TEST_P(ReaderRows, ReadsRowsAndReportsFaults)
{
    const RowCase& c = GetParam();
    ReadResult r = readRows(c.text, c.bits, c.rows);
    EXPECT_EQ(r.rows, c.expectRows);
    EXPECT_EQ(r.results, c.expectResults);
    EXPECT_EQ(r.output, c.expectOutput);
}

const std::string header = "\x02*\r\nNOTE a design*\r\nQF24*\r\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReaderRows,
    testing::Values(
        // First character of a row is bit 0 of word 0.
        RowCase{"RowsLineUpWithLines",
                header + "L000000\r\n10000001\r\n01000000\r\n00000011\r\n*",
                8,
                3,
                {{0x81}, {0x02}, {0xC0}},
                {0, 0, 0},
                ""},
        RowCase{"LfLineEnds",
                "L0\n10000001\n01000000\n00000011\n*\n",
                8,
                3,
                {{0x81}, {0x02}, {0xC0}},
                {0, 0, 0},
                ""},
        RowCase{"StarAfterLastFullRow",
                "L0\n11111111\n*\nNOTE more*\n",
                8,
                4,
                {{0xFF}, {0}, {0}, {0}},
                {0, 1},
                ""},
        RowCase{"StarInTheMiddleOfARow",
                "L0\n1111*\n",
                8,
                2,
                {{0x0F}, {0}},
                {1},
                ""},
        // The space is consumed; the next row starts right after it.
        RowCase{"SpaceInFuseData",
                "L0\n1010 0101\n*",
                8,
                3,
                {{0x05}, {0x0A}, {0}},
                {0, 1},
                "parser error [20]\nFile Error \n"},
        RowCase{"TabInFuseData",
                "L0\n11\t111111\n00000000\n*",
                8,
                2,
                {{0x03}, {0x3F}},
                {0, 0},
                "parser error [9]\nFile Error \n"},
        // Every row after the end of file reads as ff and stays zero.
        RowCase{"EndOfFileBeforeStar",
                "L0\n11111111\n",
                8,
                3,
                {{0xFF}, {0}, {0}},
                {0, 0, 0},
                "parser error [ff]\nFile Error \n"
                "parser error [ff]\nFile Error \n"},
        RowCase{"NoAddressLine",
                "NOTE nothing here*\n11111111\n",
                8,
                1,
                {{0}},
                {0},
                "parser error [ff]\nFile Error \n"},
        // Fuses on the L line go with the line; rows start on the next.
        RowCase{"FusesOnTheAddressLineAreSkipped",
                "L0 11111111\n00000001\n*",
                8,
                1,
                {{0x80}},
                {0},
                ""},
        // Only the first list is read; a second L field is never reached.
        RowCase{"OnlyTheFirstListIsRead",
                "L0\n00000011\n*\nL8\n11111111\n*",
                8,
                3,
                {{0xC0}, {0}, {0}},
                {0, 1},
                ""}),
    [](const testing::TestParamInfo<RowCase>& info) {
        return info.param.name;
    });

TEST(Reader, RowSplitOverTwoLinesReadsAsOneLine)
{
    std::string row;
    for (int k = 0; k < 128; ++k)
    {
        row += (k % 3 == 0 || k == 127) ? '1' : '0';
    }
    ReadResult oneLine = readRows("L0\r\n" + row + "\r\n*", 128, 1);
    ReadResult split = readRows("L0\r\n" + row.substr(0, 64) + "\r\n" +
                                    row.substr(64) + "\r\n*",
                                128, 1);
    EXPECT_EQ(oneLine.rows[0], packed(row));
    EXPECT_EQ(split.rows[0], packed(row));
    EXPECT_EQ(split.output, "");
    // Bit 127 is the top bit of word 3, bit 0 the bottom bit of word 0.
    EXPECT_EQ(split.rows[0][3] & 0x80000000U, 0x80000000U);
    EXPECT_EQ(split.rows[0][0] & 1U, 1U);
}

TEST(Reader, WordsPackFirstCharacterIntoBitZero)
{
    ReadResult r = readRows("L0\n11000000000000000000000000000001"
                            "00000000000000000000000000000010\n*",
                            64, 1);
    EXPECT_EQ(r.rows[0], (Words{0x80000003U, 0x40000000U}));
}

TEST(Reader, LongHeaderLineEndsSkipAtItsHundredTwentiethCharacter)
{
    // The 120th character of the first line is an 'L': the skip stops
    // there, not at the real address line below.
    std::string line(119, 'N');
    std::string text = line + "L\n11110000\nL0\n00001111\n*";
    ReadResult r = readRows(text, 8, 1);
    EXPECT_EQ(r.rows[0], Words{0x0F});

    // With the 'L' at the 119th character the line is one ordinary piece
    // and a bare continuation; the real address line is found.
    std::string shorter(118, 'N');
    ReadResult s = readRows(shorter + "L\n11110000\nL0\n00001111\n*", 8, 1);
    EXPECT_EQ(s.rows[0], Words{0xF0});
}

TEST(Reader, ExtraRowsAreNeverRead)
{
    ReadResult r = readRows("L0\n00000001\n00000010\n00000011\n*", 8, 2);
    EXPECT_EQ(r.rows, (std::vector<Words>{{0x80}, {0x40}}));
    // The row ends with its last fuse: the line end after it is still there.
    EXPECT_EQ(r.rest, "\n00000011\n*");
}

TEST(Reader, ZeroBitsReadsNothing)
{
    FILE* fp = streamOf("101*");
    uint32_t words[1] = {0x1234};
    debug_mode = 1;
    testing::internal::CaptureStdout();
    int result = jed_read_row(fp, 0, words);
    std::string output = testing::internal::GetCapturedStdout();
    debug_mode = 0;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output, " [0] : 1234 , Total 0 \n");
    EXPECT_EQ(restOf(fp), "101*");
    fclose(fp);
}

TEST(Reader, DebugModeShowsHeaderBitsAndWords)
{
    ReadResult r = readRows("NOTE x*\nL0\n1000000000000000000000000000000"
                            "1\n*",
                            32, 1, true);
    EXPECT_EQ(r.output, "NOTE x*\n \nL0\n \n"
                        "10000000000000000000000000000001 [0] : 80000001 \n"
                        " [1] : 0 , Total 32 \n");
}

TEST(Reader, DebugModeSummaryOfAShortRow)
{
    ReadResult r = readRows("L0\n101x\n", 8, 1, true);
    EXPECT_EQ(r.output, "L0\n \n101parser error [78]\n [0] : 5 , Total 3 \n"
                        "File Error \n");
}

} // namespace
