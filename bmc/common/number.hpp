// SPDX-License-Identifier: Apache-2.0
#pragma once

// One reader for the numbers the BMC programs take from their command
// lines and from sysfs. The programs differ in what they accept (the
// base, a sign, blanks, a "0x" prefix, text after the digits, no digits,
// values out of range); NumberRules names each difference, so every
// program states its syntax as one value and the reading is shared.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace korv::common
{

/** What a value outside [min, max] gives. */
enum class OutOfRange
{
    refuse, // no number
    clamp,  // the nearer limit
};

struct NumberRules
{
    unsigned base = 10; // 10 or 16
    // "0x" or "0X" before the digits makes them hexadecimal (in base 16
    // the prefix is then optional).
    bool hexPrefix = false;
    bool leadingBlanks = false;  // spaces, tabs and line ends are skipped
    bool sign = false;           // one '+' or '-' may precede the digits
    bool trailingText = false;   // the number ends at the first non-digit
    bool noDigitsIsZero = false; // no digits at all reads as 0, not refused
    OutOfRange outOfRange = OutOfRange::refuse;
};

namespace detail
{

struct Magnitude
{
    bool negative = false;
    std::uint64_t value = 0;
};

/** The text read under rules as a sign and a magnitude, within
 *  maxPositive and (negative) maxNegative. */
std::optional<Magnitude> readMagnitude(std::string_view text,
                                       const NumberRules& rules,
                                       std::uint64_t maxPositive,
                                       std::uint64_t maxNegative);

} // namespace detail

/** The number text holds under rules, within [min, max] (min <= 0 <= max),
 *  or nothing when the text is refused. */
template <std::integral T>
std::optional<T> parseNumber(std::string_view text, const NumberRules& rules,
                             T min = std::numeric_limits<T>::min(),
                             T max = std::numeric_limits<T>::max())
{
    const auto maxPositive = static_cast<std::uint64_t>(max);
    // Two's complement: the magnitude of min, INT64_MIN included.
    const std::uint64_t maxNegative =
        min < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(min) : 0;
    auto read = detail::readMagnitude(text, rules, maxPositive, maxNegative);
    if (!read)
    {
        return std::nullopt;
    }
    if (read->negative)
    {
        return static_cast<T>(static_cast<std::int64_t>(0 - read->value));
    }
    return static_cast<T>(read->value);
}

} // namespace korv::common
