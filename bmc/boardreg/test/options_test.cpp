// SPDX-License-Identifier: Apache-2.0
#include "options.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace boardreg
{
namespace
{

// The largest value parseNumber can give, 2^64 - 1.
constexpr uint64_t maxNumber = std::numeric_limits<uint64_t>::max();

struct NumberCase
{
    const char* text;
    int base;
    // Empty when the text must be refused.
    std::optional<uint64_t> expected;
};

class ParseNumberTest : public testing::TestWithParam<NumberCase>
{};

TEST_P(ParseNumberTest, TakesOnlyWholeNumbersOfTheBase)
{
    const NumberCase& c = GetParam();
    // On failure the text and base are printed, so the failing case can be found.
    EXPECT_EQ(parseNumber(c.text, c.base), c.expected)
        << "\"" << c.text << "\" in base " << c.base;
}

// In base 10, "010" is ten and not octal. One past 2^64 - 1 is refused, as are a hex prefix,
// letters, signs, spaces and the empty string.
INSTANTIATE_TEST_SUITE_P(
    Decimal, ParseNumberTest,
    testing::Values(
        NumberCase{"0", 10, 0}, NumberCase{"79", 10, 79},
        NumberCase{"300", 10, 300}, NumberCase{"010", 10, 10},
        // Leading zeros count for nothing, however many (here 80).
        NumberCase{"0000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000009",
                   10, 9},
        NumberCase{"18446744073709551615", 10, maxNumber},
        NumberCase{"18446744073709551616", 10, std::nullopt},
        // Past 64 bits, then digits that wrap the value to 5.
        NumberCase{"184467440737095516160005", 10, std::nullopt},
        NumberCase{"0x56", 10, std::nullopt},
        NumberCase{"abc", 10, std::nullopt}, NumberCase{"5a", 10, std::nullopt},
        NumberCase{"", 10, std::nullopt}, NumberCase{"-1", 10, std::nullopt},
        NumberCase{"+5", 10, std::nullopt}, NumberCase{" 5", 10, std::nullopt},
        NumberCase{"5 ", 10, std::nullopt}));

// In base 16 the prefix is optional and may be 0X. "10000000000000000" is 2^64 and is refused, and
// so is a prefix with no digits after it or with a sign after it.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, ParseNumberTest,
    testing::Values(NumberCase{"0x56", 16, 0x56}, NumberCase{"56", 16, 0x56},
                    NumberCase{"0XA1", 16, 0xA1}, NumberCase{"a1", 16, 0xA1},
                    NumberCase{"abc", 16, 0xABC}, NumberCase{"0", 16, 0},
                    NumberCase{"00", 16, 0},
                    NumberCase{"ffffffffffffffff", 16, maxNumber},
                    NumberCase{"10000000000000000", 16, std::nullopt},
                    NumberCase{"0x100000000000000000005", 16, std::nullopt},
                    NumberCase{"0x", 16, std::nullopt},
                    NumberCase{"0xg", 16, std::nullopt},
                    NumberCase{"x5", 16, std::nullopt},
                    NumberCase{"0x-1", 16, std::nullopt},
                    NumberCase{"", 16, std::nullopt}));

/** What a command line should leave in the run state. */
struct CommandLineCase
{
    const char* name;
    std::vector<std::string> args;
    bool sgpio;
    bool i2c;
    Operation operation;
    // The given flag and the number are checked apart: an offset that was given but did not parse
    // has given true and an empty number.
    bool offsetGiven;
    std::optional<uint64_t> offset;
    bool valueGiven;
    std::optional<uint64_t> value;
};

class CommandLineFixture : public testing::Test
{
protected:
    ParsedCommandLine parse(const std::vector<std::string>& args)
    {
        // The program name takes argv[0], since getopt starts scanning after it.
        storage_.assign({"boardreg"});
        storage_.insert(storage_.end(), args.begin(), args.end());
        argv_.clear();
        for (std::string& arg : storage_)
        {
            // These point into storage_, which must not grow while argv_ is in use.
            argv_.push_back(arg.data());
        }
        // A null pointer follows the last argument, as in the argv that main receives.
        argv_.push_back(nullptr);
        optind = 0; // a fresh scan of a new argument vector
        // argc counts the program name but not the null pointer.
        return parseCommandLine(static_cast<int>(storage_.size()),
                                argv_.data());
    }

private:
    // Owns the strings argv_ points into; as members they outlive the parse call.
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

class ParseCommandLineTest : public CommandLineFixture,
                             public testing::WithParamInterface<CommandLineCase>
{};

TEST_P(ParseCommandLineTest, SetsTheRunState)
{
    const CommandLineCase& c = GetParam();
    const ParsedCommandLine parsed = parse(c.args);
    // ASSERT rather than EXPECT: if parsing ended early, the state checks that follow mean
    // nothing.
    ASSERT_EQ(parsed.outcome, ParseOutcome::run);
    const RunState& state = parsed.state;
    EXPECT_EQ(state.sgpioSelected, c.sgpio);
    EXPECT_EQ(state.i2cSelected, c.i2c);
    EXPECT_EQ(state.operation, c.operation);
    EXPECT_EQ(state.offset.given, c.offsetGiven);
    EXPECT_EQ(state.offset.number, c.offset);
    EXPECT_EQ(state.value.given, c.valueGiven);
    EXPECT_EQ(state.value.number, c.value);
}

// Cases of note: in BaseChangesMidway, -v 10 is read in base 10 and -w 10 after -I in base 16,
// giving 0x10. In WriteThenRead, -r replaces the operation and the offset, but the value 1 from -v
// stays. In DecimalBeforeI, 0x56 is refused because -I came later.
constexpr auto none = std::nullopt;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Options, ParseCommandLineTest,
    testing::Values(
        //              name, args,
        //              -S, -I, operation, offset given, offset, value given, value
        CommandLineCase{"SgpioRead", {"-S", "-r", "50"},
                        true, false, Operation::read, true, 50, false, none},
        CommandLineCase{"OffsetKeptWhole", {"-S", "-r", "300"},
                        true, false, Operation::read, true, 300, false, none},
        CommandLineCase{"SgpioWrite", {"-S", "-w", "79", "-v", "2"},
                        true, false, Operation::write, true, 79, true, 2},
        CommandLineCase{"HexAfterI", {"-I", "-r", "0x56"},
                        false, true, Operation::read, true, 0x56, false, none},
        CommandLineCase{"HexWithoutPrefixAfterI", {"-I", "-w", "a1", "-v", "43"},
                        false, true, Operation::write, true, 0xA1, true, 0x43},
        CommandLineCase{"DecimalBeforeI", {"-r", "0x56", "-I"},
                        false, true, Operation::read, true, none, false, none},
        CommandLineCase{"BaseChangesMidway", {"-v", "10", "-I", "-w", "10"},
                        false, true, Operation::write, true, 0x10, true, 10},
        CommandLineCase{"NotANumber", {"-S", "-r", "abc"},
                        true, false, Operation::read, true, none, false, none},
        CommandLineCase{"LastOperationWins", {"-I", "-r", "5", "-d"},
                        false, true, Operation::dump, true, 5, false, none},
        CommandLineCase{"WriteThenRead", {"-S", "-w", "3", "-v", "1", "-r", "4"},
                        true, false, Operation::read, true, 4, true, 1},
        CommandLineCase{"Version", {"-c"},
                        false, false, Operation::version, false, none, false, none},
        CommandLineCase{"BothInterfaces", {"-S", "-I", "-d"},
                        true, true, Operation::dump, false, none, false, none},
        CommandLineCase{"ValueAlone", {"-v", "3"},
                        false, false, Operation::none, false, none, true, 3},
        CommandLineCase{"Nothing", {},
                        false, false, Operation::none, false, none, false, none}),
    [](const testing::TestParamInfo<CommandLineCase>& info) {
        // Case names become test names, so they hold only letters.
        return std::string(info.param.name);
    });
// clang-format on

struct EndingCase
{
    const char* name;
    std::vector<std::string> args;
    // The outcome expected when parsing stops.
    ParseOutcome outcome;
};

class ParsingEndsEarlyTest : public CommandLineFixture,
                             public testing::WithParamInterface<EndingCase>
{};

TEST_P(ParsingEndsEarlyTest, AtHelpOrTheFirstBadOption)
{
    const EndingCase& c = GetParam();
    // Only the outcome is checked here, not the state.
    EXPECT_EQ(parse(c.args).outcome, c.outcome);
}

// UnknownBeforeHelp ends at -x, so -h is never seen. ArgumentTakesTheNextOption gives run because
// getopt takes -h as the argument of -r, leaving an offset that is not a number.
INSTANTIATE_TEST_SUITE_P(
    Options, ParsingEndsEarlyTest,
    testing::Values(
        EndingCase{"HelpFirst", {"-h", "-x"}, ParseOutcome::help},
        EndingCase{
            "HelpAfterOperation", {"-S", "-r", "1", "-h"}, ParseOutcome::help},
        EndingCase{"UnknownBeforeHelp", {"-x", "-h"}, ParseOutcome::usageError},
        EndingCase{"MissingArgument", {"-S", "-r"}, ParseOutcome::usageError},
        EndingCase{"ArgumentTakesTheNextOption",
                   {"-S", "-r", "-h"},
                   ParseOutcome::run}),
    [](const testing::TestParamInfo<EndingCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
} // namespace boardreg
