// SPDX-License-Identifier: Apache-2.0
#include "options.hpp"

#include <unistd.h>

namespace boardreg
{

namespace
{

constexpr const char* optionString = "SIhr:w:v:cd";

std::optional<unsigned> digitValue(char c, int base)
{
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
    {
        digit = static_cast<unsigned>(c - '0');
    }
    else if (c >= 'a' && c <= 'f')
    {
        digit = static_cast<unsigned>(c - 'a') + 10;
    }
    else if (c >= 'A' && c <= 'F')
    {
        digit = static_cast<unsigned>(c - 'A') + 10;
    }
    else
    {
        return std::nullopt;
    }
    if (digit >= static_cast<unsigned>(base))
    {
        return std::nullopt;
    }
    return digit;
}

std::string_view withoutHexPrefix(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        return text.substr(2);
    }
    return text;
}

NumberArgument numberArgument(const char* text, int base)
{
    return NumberArgument{true, parseNumber(text, base)};
}

} // namespace

std::optional<uint64_t> parseNumber(std::string_view text, int base)
{
    if (base == 16)
    {
        text = withoutHexPrefix(text);
    }
    if (text.empty())
    {
        return std::nullopt;
    }
    const auto ubase = static_cast<uint64_t>(base);
    uint64_t number = 0;
    for (char c : text)
    {
        auto digit = digitValue(c, base);
        if (!digit)
        {
            return std::nullopt;
        }
        // Checked without a 64-bit division, which the 32-bit BMC would
        // take from the shared GCC runtime library.
        if (__builtin_mul_overflow(number, ubase, &number) ||
            __builtin_add_overflow(number, uint64_t{*digit}, &number))
        {
            return std::nullopt;
        }
    }
    return number;
}

ParsedCommandLine parseCommandLine(int argc, char* argv[])
{
    ParsedCommandLine parsed;
    RunState& state = parsed.state;
    int base = 10;
    int option = 0;
    while ((option = getopt(argc, argv, optionString)) != -1)
    {
        switch (option)
        {
            case 'h':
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
                parsed.outcome = ParseOutcome::usageError;
                return parsed;
        }
    }
    return parsed;
}

} // namespace boardreg
