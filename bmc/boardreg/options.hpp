// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace boardreg
{

enum class Operation
{
    none,
    read,
    write,
    dump,
    version,
};

/** A number given on the command line. */
struct NumberArgument
{
    bool given = false;
    /** Empty when the argument was not a whole number. */
    std::optional<uint64_t> number;
};

/** Everything the command line chose. */
struct RunState
{
    bool sgpioSelected = false;
    bool i2cSelected = false;
    /** The last of -r, -w, -d and -c given. */
    Operation operation = Operation::none;
    /** Shared by -r and -w. */
    NumberArgument offset;
    NumberArgument value;
};

enum class ParseOutcome
{
    run,
    help,
    usageError,
};

struct ParsedCommandLine
{
    ParseOutcome outcome = ParseOutcome::run;
    RunState state;
};

/** The whole of text as a number in base 10, or in base 16 with an
 *  optional "0x" prefix; empty for anything else (signs, spaces, trailing
 *  characters, or more than 64 bits). */
std::optional<uint64_t> parseNumber(std::string_view text, int base);

/** Parses the options with the POSIX option parser, which the caller
 *  resets (optind) before a second use in one process. Numbers are read in
 *  base 16 once -I has been seen, in base 10 before. -h and the first
 *  unrecognised option or missing argument end the parsing at once. */
ParsedCommandLine parseCommandLine(int argc, char* argv[]);

} // namespace boardreg
