// SPDX-License-Identifier: Apache-2.0
#include "options.hpp"

#include "number.hpp"

#include <unistd.h>

namespace boardreg
{

namespace
{

// r, w and v take an argument. With no leading colon, getopt prints its own message on stderr for
// an unknown option or a missing argument and returns '?'.
constexpr const char* optionString = "SIhr:w:v:cd";

NumberArgument numberArgument(const char* text, int base)
{
    // given is true even when the text is not a number, so later checks can tell a bad number from
    // a missing one.
    return NumberArgument{true, parseNumber(text, base)};
}

} // namespace

std::optional<uint64_t> parseNumber(std::string_view text, int base)
{
    // Nothing but digits, the whole of the text; "0x" only in base 16.
    const korv::common::NumberRules rules{.base = static_cast<unsigned>(base),
                                          .hexPrefix = base == 16};
    return korv::common::parseNumber<uint64_t>(text, rules);
}

ParsedCommandLine parseCommandLine(int argc, char* argv[])
{
    ParsedCommandLine parsed;
    RunState& state = parsed.state;
    // The base applies only to numbers read after it is set. -I switches to 16 for the rest of the
    // line, so in -r 0x56 -I the offset was read in base 10 and is empty.
    int base = 10;
    int option = 0;
    while ((option = getopt(argc, argv, optionString)) != -1)
    {
        switch (option)
        {
            case 'h':
                // Returns at once: options after -h are never looked at, not even unknown ones.
                parsed.outcome = ParseOutcome::help;
                return parsed;
            case 'S':
                state.sgpioSelected = true;
                break;
            case 'I':
                state.i2cSelected = true;
                base = 16;
                break;
            case 'r':
                state.operation = Operation::read;
                state.offset = numberArgument(optarg, base);
                break;
            case 'w':
                state.operation = Operation::write;
                state.offset = numberArgument(optarg, base);
                break;
            case 'v':
                state.value = numberArgument(optarg, base);
                break;
            case 'd':
                state.operation = Operation::dump;
                break;
            case 'c':
                state.operation = Operation::version;
                break;
            default:
                // getopt's '?' lands here, for an unknown option or for -r, -w or -v with nothing
                // after it.
                parsed.outcome = ParseOutcome::usageError;
                return parsed;
        }
    }
    return parsed;
}

} // namespace boardreg
