// SPDX-License-Identifier: Apache-2.0
// closeOutput on real streams: a file that takes every byte, /dev/full
// (which refuses every write with ENOSPC) with the loss found at the end or
// while printing, and a stream whose writes failed for a reason no longer
// known.

#include "memory_stream.hpp"
#include "tool_output.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

using korv::tool_output::closeOutput;

constexpr const char* noSpace =
    "Unable to write the results: No space left on device\n";

struct Case
{
    const char* name;
    const char* path;
    const char* mode;
    size_t bytes; // written before the close
    bool kept;
    const char* message;
};

class CloseOutput : public testing::TestWithParam<Case>
{};

TEST_P(CloseOutput, FailsExactlyWhenWrittenBytesWereLost)
{
    const Case& c = GetParam();
    FILE* out = std::fopen(c.path, c.mode);
    ASSERT_NE(out, nullptr) << c.path;
    for (size_t i = 0; i < c.bytes; ++i)
    {
        std::fputc('x', out);
    }
    korv::test::MemoryStream err;
    EXPECT_EQ(closeOutput(out, err.file()), c.kept);
    EXPECT_EQ(err.text(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CloseOutput,
    testing::Values(
        Case{"EveryByteKept", "/dev/null", "w", 100000, true, ""},
        Case{"NothingWrittenNothingLost", "/dev/full", "w", 0, true, ""},
        // Held in the stream's buffer until the close.
        Case{"LostAtTheEnd", "/dev/full", "w", 10, false, noSpace},
        // More than a buffer: the first loss happens while printing.
        Case{"LostWhilePrinting", "/dev/full", "w", 100000, false, noSpace},
        // Writes to a stream opened for reading fail at once; the reason
        // is gone by the close.
        Case{"LostForAnUnknownReason", "/dev/null", "r", 1, false,
             "Unable to write the results\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
