// SPDX-License-Identifier: Apache-2.0
#include "number.hpp"

namespace korv::common
{

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

/** The value of c as a digit of base, or -1. */
int digitValue(char c, unsigned base)
{
    int digit = -1;
    if (c >= '0' && c <= '9')
    {
        digit = c - '0';
    }
    else if (c >= 'a' && c <= 'f')
    {
        digit = c - 'a' + 10;
    }
    else if (c >= 'A' && c <= 'F')
    {
        digit = c - 'A' + 10;
    }
    return digit >= 0 && static_cast<unsigned>(digit) < base ? digit : -1;
}

/** Whether text at pos begins with "0x" or "0X" and a hexadecimal digit:
 *  a prefix with no digit after it is the number 0 and the text "x...". */
bool hexPrefixAt(std::string_view text, std::size_t pos)
{
    return text.size() > pos + 2 && text[pos] == '0' &&
           (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
           digitValue(text[pos + 2], 16) >= 0;
}

} // namespace

namespace detail
{

std::optional<Magnitude> readMagnitude(std::string_view text,
                                       const NumberRules& rules,
                                       std::uint64_t maxPositive,
                                       std::uint64_t maxNegative)
{
    std::size_t pos = 0;
    while (rules.leadingBlanks && pos < text.size() && isBlank(text[pos]))
    {
        ++pos;
    }
    Magnitude result;
    if (rules.sign && pos < text.size() &&
        (text[pos] == '+' || text[pos] == '-'))
    {
        result.negative = text[pos] == '-';
        ++pos;
    }
    unsigned base = rules.base;
    if (rules.hexPrefix && hexPrefixAt(text, pos))
    {
        base = 16;
        pos += 2;
    }
    const std::size_t firstDigit = pos;
    bool overflow = false;
    for (; pos < text.size(); ++pos)
    {
        int digit = digitValue(text[pos], base);
        if (digit < 0)
        {
            break;
        }
        // Checked without a 64-bit division, which the 32-bit BMC would
        // take from the shared GCC runtime library.
        std::uint64_t next = 0;
        overflow =
            overflow || __builtin_mul_overflow(result.value, base, &next) ||
            __builtin_add_overflow(next, static_cast<unsigned>(digit), &next);
        result.value = next;
    }
    if (pos == firstDigit)
    {
        if (!rules.noDigitsIsZero)
        {
            return std::nullopt;
        }
        return Magnitude{};
    }
    if (pos != text.size() && !rules.trailingText)
    {
        return std::nullopt;
    }
    const std::uint64_t limit = result.negative ? maxNegative : maxPositive;
    if (overflow || result.value > limit)
    {
        if (rules.outOfRange == OutOfRange::refuse)
        {
            return std::nullopt;
        }
        result.value = limit;
    }
    return result;
}

} // namespace detail

} // namespace korv::common
