// SPDX-License-Identifier: Apache-2.0
// The shared number reader: each rule of NumberRules on and off, at the
// edges where a program's accepted syntax would change with it.

#include "number.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>

namespace
{

using korv::common::NumberRules;
using korv::common::OutOfRange;
using korv::common::parseNumber;

constexpr std::int64_t int32Min = INT32_MIN;
constexpr std::int64_t int32Max = INT32_MAX;
constexpr std::int64_t int64Min = INT64_MIN;
constexpr std::int64_t int64Max = INT64_MAX;

// Whole text, digits only.
constexpr NumberRules strictDecimal{};
constexpr NumberRules strictHex{.base = 16};
constexpr NumberRules hexWithPrefix{.base = 16, .hexPrefix = true};
// Decimal unless "0x" comes first.
constexpr NumberRules decimalOrPrefixedHex{.hexPrefix = true};
// Like the C library's conversions: blanks, a sign, the rest ignored.
constexpr NumberRules cLike{
    .leadingBlanks = true, .sign = true, .trailingText = true};
constexpr NumberRules cLikeZero{.leadingBlanks = true,
                                .sign = true,
                                .trailingText = true,
                                .noDigitsIsZero = true};
constexpr NumberRules cLikeClamped{.leadingBlanks = true,
                                   .sign = true,
                                   .trailingText = true,
                                   .noDigitsIsZero = true,
                                   .outOfRange = OutOfRange::clamp};

struct Case
{
    const char* name;
    NumberRules rules;
    const char* text;
    std::optional<std::int64_t> expected;
    std::int64_t min = int64Min;
    std::int64_t max = int64Max;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name << " \"" << c.text << '"';
}

const Case cases[] = {
    // digits and the base
    {"Decimal", strictDecimal, "493", 493},
    {"DecimalLeadingZeros", strictDecimal, "007", 7},
    {"DecimalRefusesHexDigit", strictDecimal, "1f", std::nullopt},
    {"HexBothCases", strictHex, "aBcD", 0xabcd},
    {"HexRefusesG", strictHex, "1g", std::nullopt},
    // empty input and no digits
    {"EmptyRefused", strictDecimal, "", std::nullopt},
    {"EmptyAsZero", cLikeZero, "", 0},
    {"NoDigitsRefused", cLike, "busy", std::nullopt},
    {"NoDigitsAsZero", cLikeZero, "busy", 0},
    {"SignAloneAsZero", cLikeZero, "-", 0},
    // the "0x" prefix
    {"PrefixRefusedWithoutTheRule", strictHex, "0x1f", std::nullopt},
    {"PrefixOptionalInHex", hexWithPrefix, "0X1f", 0x1f},
    {"HexWithoutPrefix", hexWithPrefix, "1f", 0x1f},
    {"PrefixSelectsHex", decimalOrPrefixedHex, "0x1F", 0x1f},
    {"NoPrefixStaysDecimal", decimalOrPrefixedHex, "10", 10},
    {"PrefixAloneIsZeroThenText", decimalOrPrefixedHex, "0x", std::nullopt},
    {"PrefixNotAfterOtherDigits", decimalOrPrefixedHex, "00x1", std::nullopt},
    {"HexDigitAfterDecimalRefused", decimalOrPrefixedHex, "12x", std::nullopt},
    // blanks and sign
    {"BlanksRefused", strictDecimal, " 1", std::nullopt},
    {"BlanksSkipped", cLike, " \t\n\v\f\r42", 42},
    {"BlankAfterSignIsNoNumber", cLike, "- 5", std::nullopt},
    {"SignRefused", strictDecimal, "+1", std::nullopt},
    {"MinusRefused", strictDecimal, "-1", std::nullopt},
    {"Plus", cLike, "+17", 17},
    {"Minus", cLike, "-17", -17},
    {"MinusZero", cLike, "-0", 0},
    // text after the digits
    {"TrailingRefused", strictDecimal, "12abc", std::nullopt},
    {"TrailingNewlineRefused", strictDecimal, "12\n", std::nullopt},
    {"TrailingIgnored", cLike, "76123\n", 76123},
    {"TrailingAfterSignIgnored", cLike, "-3 'C", -3},
    // range, refused or clamped
    {"AtMax", strictDecimal, "2147483647", int32Max, 0, int32Max},
    {"AboveMaxRefused", strictDecimal, "2147483648", std::nullopt, 0, int32Max},
    {"AtMin", cLike, "-2147483648", int32Min, int32Min, int32Max},
    {"BelowMinRefused", cLike, "-2147483649", std::nullopt, int32Min, int32Max},
    {"HexAboveMaxRefused", decimalOrPrefixedHex, "0x80000000", std::nullopt, 0,
     int32Max},
    {"AboveMaxClamped", cLikeClamped, "99999999999", int32Max, int64Min,
     int32Max},
    {"BelowMinClamped", cLikeClamped, "-99999999999", int32Min, int32Min,
     int32Max},
    {"NegativeNeedsRoom", cLike, "-1", std::nullopt, 0, int32Max},
    // beyond 64 bits: refused, or clamped however long the digits run
    {"Int64Min", cLike, "-9223372036854775808", int64Min},
    {"Beyond64BitsRefused", strictDecimal, "18446744073709551616",
     std::nullopt},
    {"Beyond64BitsClamped", cLikeClamped, "123456789012345678901234567890x",
     int64Max},
    {"Beyond64BitsNegativeClamped", cLikeClamped, "-99999999999999999999",
     int64Min},
    // Digits after the overflow that would not overflow on their own: 2^64
    // wraps to 0, and what follows wraps to a small number. An overflow
    // anywhere counts, not only at the last digit.
    {"OverflowThenDigitsRefused", strictDecimal, "184467440737095516160005",
     std::nullopt},
    {"OverflowFarBackRefused", strictDecimal,
     "18446744073709551616000000000000000000000000000007", std::nullopt},
    {"HexOverflowThenDigitsRefused", strictHex, "100000000000000000005",
     std::nullopt},
    {"PrefixedHexOverflowThenDigitsRefused", decimalOrPrefixedHex,
     "0x100000000000000000005", std::nullopt, 0, int32Max},
    {"OverflowThenDigitsClamped", cLikeClamped, "184467440737095516160005",
     int64Max},
    {"OverflowThenDigitsNegativeClamped", cLikeClamped,
     "-184467440737095516160005", int64Min},
};

class Number : public ::testing::TestWithParam<Case>
{};

TEST_P(Number, ReadsAsTheRulesSay)
{
    const Case& c = GetParam();
    EXPECT_EQ(parseNumber<std::int64_t>(c.text, c.rules, c.min, c.max),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, Number, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// The whole unsigned 64-bit range, which no signed table row can hold.
TEST(NumberUnsigned, FullRange)
{
    EXPECT_EQ(parseNumber<std::uint64_t>("18446744073709551615", strictDecimal),
              UINT64_MAX);
    EXPECT_EQ(parseNumber<std::uint64_t>("ffffffffffffffff", strictHex),
              UINT64_MAX);
    EXPECT_EQ(parseNumber<std::uint64_t>("10000000000000000", strictHex),
              std::nullopt);
    EXPECT_EQ(
        parseNumber<std::uint64_t>("184467440737095516160005", strictDecimal),
        std::nullopt);
    EXPECT_EQ(parseNumber<std::uint64_t>("-1", cLike), std::nullopt);
}

} // namespace
