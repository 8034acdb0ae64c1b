// SPDX-License-Identifier: Apache-2.0
#include "message_factory.hpp"
#include "property_map.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korv::dbus::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::Pair;

// Every test signal is built at this path and names this interface as its first argument.
constexpr const char* path = "/xyz/openbmc_project/test";
constexpr const char* iface = "xyz.openbmc_project.Test";

/** Appends "s a{sv} as" with the entries given as (name, signature,
 *  value-appender) and an invalidated list. */
struct Entry
{
    std::string name;
    // This writes the entry's "v" part into the message, so each entry can carry a variant of its
    // own type.
    std::function<void(sd_bus_message*)> appendVariant;
};

template <typename T>
Entry entry(std::string name, char type, T value)
{
    return {name, [type, value](sd_bus_message* m) {
                // A one-character signature string, such as "x", for the variant's contained type.
                const char sig[] = {type, '\0'};
                built(sd_bus_message_append(m, "v", sig, value), "append");
            }};
}

// Builds the PropertiesChanged body: the interface name, an a{sv} dictionary with the entries in
// the order given, then the invalidated names as "as". Each container opened here is closed in the
// same order.
void appendBody(sd_bus_message* m, const std::vector<Entry>& entries,
                const std::vector<const char*>& invalidated = {})
{
    built(sd_bus_message_append(m, "s", iface), "append");
    built(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
    for (const auto& e : entries)
    {
        built(sd_bus_message_open_container(m, 'e', "sv"), "open");
        built(sd_bus_message_append(m, "s", e.name.c_str()), "append");
        e.appendVariant(m);
        built(sd_bus_message_close_container(m), "close");
    }
    built(sd_bus_message_close_container(m), "close");
    built(sd_bus_message_open_container(m, 'a', "s"), "open");
    for (const char* name : invalidated)
    {
        built(sd_bus_message_append(m, "s", name), "append");
    }
    built(sd_bus_message_close_container(m), "close");
}

class DecodeTest : public ::testing::Test
{
protected:
    // Decodes a signal carrying entries as properties of type T. A decoding error is thrown as an
    // exception, so gtest reports the test as failed with the step text; value() would instead end
    // the whole test process.
    template <typename T>
    PropertiesChanged<T> decode(const std::vector<Entry>& entries,
                                const std::vector<const char*>& inv = {})
    {
        auto msg = factory.signal(
            path, [&](sd_bus_message* m) { appendBody(m, entries, inv); });
        auto got = readPropertiesChanged<T>(msg.get());
        if (!got)
        {
            throw std::runtime_error(got.error().what());
        }
        // The rvalue operator* moves the decoded map out rather than copying it.
        return std::move(*got);
    }

    MessageFactory factory;
};

// The keys differ first at the third byte, where 'b' (0x62) sorts before 'f' (0x66), so
// RebootTimeout comes first although it was sent second.
TEST_F(DecodeTest, KeysComeOutInByteOrderWhateverTheSignalOrder)
{
    auto got = decode<uint64_t>({entry("RefreshTimeout", 't', uint64_t{30}),
                                 entry("RebootTimeout", 't', uint64_t{60})});
    EXPECT_EQ(got.interface, iface);
    EXPECT_THAT(got.properties, ElementsAre(Pair("RebootTimeout", 60U),
                                            Pair("RefreshTimeout", 30U)));
}

// Byte order puts 'B' (0x42) before 'a' (0x61), and puts "a" before "ab" because a prefix sorts
// first.
TEST_F(DecodeTest, ByteOrderPutsPrefixFirstAndHighBytesLast)
{
    auto got = decode<int64_t>(
        {entry("b\xc3\xa9", 'x', int64_t{3}), entry("ab", 'x', int64_t{2}),
         entry("a", 'x', int64_t{1}), entry("B", 'x', int64_t{-4})});
    EXPECT_THAT(got.properties,
                ElementsAre(Pair("B", -4), Pair("a", 1), Pair("ab", 2),
                            Pair("b\xc3\xa9", 3)));
}

/** n names in descending order, each sent twice: first with the value
 *  1000 + i, then with 2000 + i. */
std::vector<Entry> descendingTwice(int n)
{
    // Adding 100000 gives every name six digits (P100000 to P100999 for n = 1000), so byte order
    // equals numeric order. The expected map is then the first round in ascending order.
    std::vector<Entry> entries;
    for (int round : {1000, 2000})
    {
        for (int i = n - 1; i >= 0; --i)
        {
            entries.push_back(entry("P" + std::to_string(100000 + i), 'x',
                                    int64_t{round + i}));
        }
    }
    return entries;
}

/** One name sent n times, with the values 0 to n - 1. */
std::vector<Entry> sameNameTimes(int n)
{
    // Every repeat carries a larger value, so only a reader that keeps the first occurrence gives
    // Same = 0.
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i)
    {
        entries.push_back(entry("Same", 'x', int64_t{i}));
    }
    return entries;
}

std::vector<std::pair<std::string, int64_t>> firstRound(int n)
{
    // These are the expected pairs for descendingTwice: ascending names with the 1000 + i values
    // of the first round.
    std::vector<std::pair<std::string, int64_t>> expected;
    for (int i = 0; i < n; ++i)
    {
        expected.emplace_back("P" + std::to_string(100000 + i), 1000 + i);
    }
    return expected;
}

TEST_F(DecodeTest, FirstOccurrenceOfARepeatedNameWins)
{
    struct Case
    {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::pair<std::string, int64_t>> expected;
    };
    // In each case the first occurrence of a name decides its value, even when that occurrence has
    // the wrong type and reads as 0. In the high-byte case, 'e' (0x65) sorts before 0xc3, so bytes
    // are compared as unsigned.
    const Case cases[] = {
        {"a name twice with another between",
         {entry("State", 'x', int64_t{1}), entry("Other", 'x', int64_t{2}),
          entry("State", 'x', int64_t{3})},
         {{"Other", 2}, {"State", 1}}},
        {"a name three times, the smallest value last",
         {entry("B", 'x', int64_t{5}), entry("B", 'x', int64_t{6}),
          entry("B", 'x', int64_t{-7})},
         {{"B", 5}}},
        {"a first occurrence of another type reads as 0 and still wins",
         {entry("Value", 's', "text"), entry("Value", 'x', int64_t{9})},
         {{"Value", 0}}},
        {"a second occurrence of another type is dropped",
         {entry("Value", 'x', int64_t{9}), entry("Value", 'u', uint32_t{4})},
         {{"Value", 9}}},
        {"two names alternating in descending order",
         {entry("b", 'x', int64_t{1}), entry("a", 'x', int64_t{2}),
          entry("b", 'x', int64_t{3}), entry("a", 'x', int64_t{4})},
         {{"a", 2}, {"b", 1}}},
        {"a prefix and its extension repeated",
         {entry("AB", 'x', int64_t{1}), entry("A", 'x', int64_t{2}),
          entry("AB", 'x', int64_t{3}), entry("A", 'x', int64_t{4})},
         {{"A", 2}, {"AB", 1}}},
        {"the empty name twice",
         {entry("", 'x', int64_t{1}), entry("Z", 'x', int64_t{2}),
          entry("", 'x', int64_t{3})},
         {{"", 1}, {"Z", 2}}},
        {"names that differ in a high byte",
         {entry("e\xcc\x81", 'x', int64_t{1}),
          entry("\xc3\xa9", 'x', int64_t{2}),
          entry("e\xcc\x81", 'x', int64_t{3}),
          entry("\xc3\xa9", 'x', int64_t{4})},
         {{"e\xcc\x81", 1}, {"\xc3\xa9", 2}}},
        {"a repeat of the smallest name after larger ones",
         {entry("Z", 'x', int64_t{1}), entry("A", 'x', int64_t{2}),
          entry("M", 'x', int64_t{3}), entry("A", 'x', int64_t{4})},
         {{"A", 2}, {"M", 3}, {"Z", 1}}},
        {"one name a hundred times", sameNameTimes(100), {{"Same", 0}}},
        {"a thousand names in descending order, each twice",
         descendingTwice(1000), firstRound(1000)},
    };
    // SCOPED_TRACE labels any failure with the case's text.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto got = decode<int64_t>(c.entries);
        EXPECT_THAT(got.properties, ::testing::ElementsAreArray(c.expected));
    }
}

TEST_F(DecodeTest, VariantOfAnotherTypeYieldsTheDefault)
{
    // Alarm is sent as a string, so it reads as the default false; only the 'b' variant gives
    // true.
    auto flags =
        decode<bool>({entry("Alarm", 's', "true"), entry("Present", 'b', 1)});
    EXPECT_THAT(flags.properties,
                ElementsAre(Pair("Alarm", false), Pair("Present", true)));

    // Only an exact 't' yields the number. The 'u' and 'x' variants holding 7 both read 0, so no
    // widening or sign conversion happens.
    auto counts = decode<uint64_t>({entry("Narrow", 'u', uint32_t{7}),
                                    entry("Wide", 't', uint64_t{7}),
                                    entry("Signed", 'x', int64_t{7})});
    EXPECT_THAT(
        counts.properties,
        ElementsAre(Pair("Narrow", 0U), Pair("Signed", 0U), Pair("Wide", 7U)));

    // An object path ('o') is not taken as std::string and reads as the empty text.
    auto texts = decode<std::string>({entry("Path", 'o', "/a/b")});
    EXPECT_THAT(texts.properties, ElementsAre(Pair("Path", "")));
}

TEST_F(DecodeTest, SensorValueIsAnIntegerADoubleOrNeither)
{
    using Kind = SensorValue::Kind;
    // Only 'x' gives an integer and only 'd' gives a real. 'i', 's' and 't' give other, with both
    // fields 0.
    auto got = decode<SensorValue>(
        {entry("A", 'x', int64_t{-5}), entry("B", 'd', 2.5),
         entry("C", 'i', int32_t{7}), entry("D", 's', "1"),
         entry("E", 't', uint64_t{9}), entry("F", 'd', -0.25)});
    struct Expected
    {
        const char* name;
        Kind kind;
        int64_t integer;
        double real;
    };
    const Expected expected[] = {
        {"A", Kind::integer, -5, 0.0}, {"B", Kind::real, 0, 2.5},
        {"C", Kind::other, 0, 0.0},    {"D", Kind::other, 0, 0.0},
        {"E", Kind::other, 0, 0.0},    {"F", Kind::real, 0, -0.25},
    };
    // Checking the size first keeps the loop below from walking past the end of properties.
    ASSERT_EQ(got.properties.size(), std::size(expected));
    auto it = got.properties.begin();
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.name);
        const auto& [name, value] = *it++;
        EXPECT_EQ(name, e.name);
        EXPECT_EQ(value.kind, e.kind);
        EXPECT_EQ(value.integer, e.integer);
        EXPECT_EQ(value.real, e.real);
    }
}

TEST_F(DecodeTest, EmptyDictionaryDecodesToEmptyMap)
{
    auto got = decode<bool>({});
    EXPECT_EQ(got.interface, iface);
    EXPECT_TRUE(got.properties.empty());
}

TEST_F(DecodeTest, InvalidatedListIsNeverRead)
{
    // The invalidated names, including one that is also in the dictionary and the empty name, add
    // nothing to the map.
    auto got = decode<bool>({entry("Asserted", 'b', 1)},
                            {"Asserted", "", "anything at all"});
    EXPECT_THAT(got.properties, ElementsAre(Pair("Asserted", true)));
}

TEST_F(DecodeTest, DecodingLeavesMessageAfterTheDictionary)
{
    auto msg = factory.signal(path, [](sd_bus_message* m) {
        appendBody(m, {entry("A", 'b', 1)}, {"gone"});
    });
    ASSERT_TRUE(readPropertiesChanged<bool>(msg.get()));
    // After decoding, the read position sits at the invalidated "as" array, so verify_type returns
    // 1 for it.
    EXPECT_EQ(sd_bus_message_verify_type(msg.get(), 'a', "s"), 1);
}

// One malformed body, and the step text the decoding error must name.
struct BadBody
{
    const char* what;
    std::function<void(sd_bus_message*)> fill;
    const char* step;
};

class DecodeErrorTest : public ::testing::TestWithParam<BadBody>
{
protected:
    MessageFactory factory;
};

TEST_P(DecodeErrorTest, FailsWithTheStepText)
{
    auto msg = factory.signal(path, GetParam().fill);
    auto got = readPropertiesChanged<bool>(msg.get());
    ASSERT_FALSE(got) << "no error";
    const SdBusError& e = got.error();
    EXPECT_EQ(e.step(), GetParam().step);
    // The errno is stored as a positive number, although sd-bus returns it negated.
    EXPECT_GT(e.errorNumber(), 0);
    EXPECT_THAT(e.what(), ::testing::StartsWith(GetParam().step));
}

// The one-pass reader fails where the map reader does, with the same text.
TEST_P(DecodeErrorTest, FirstChangeFailsWithTheSameStepText)
{
    auto msg = factory.signal(path, GetParam().fill);
    // readFirstChange must fail at the same step as readPropertiesChanged on the same bad body.
    auto got = readFirstChange(msg.get());
    ASSERT_FALSE(got) << "no error";
    EXPECT_EQ(got.error().step(), GetParam().step);
}

TEST_F(DecodeTest, FirstChangeIsTheSmallestNameFirstSent)
{
    struct Case
    {
        const char* what;
        std::vector<Entry> entries;
        std::optional<std::string> name;
        char type;
        uint64_t number;
    };
    // number holds the value as uint64_t, and type is the variant's type character. The empty
    // dictionary gives no name, with type and number left at 0.
    const Case cases[] = {
        {"empty dictionary", {}, std::nullopt, 0, 0},
        {"smallest by byte order, wherever it was sent",
         {entry("b", 'b', 0), entry("B", 'b', 1), entry("a", 'b', 0)},
         "B",
         'b',
         1},
        {"of a name sent twice the first",
         {entry("Present", 'b', 0), entry("Present", 'b', 1)},
         "Present",
         'b',
         0},
        {"a prefix sorts first",
         {entry("ab", 'b', 1), entry("a", 'u', 7U)},
         "a",
         'u',
         7},
        {"a signed value is sign-extended",
         {entry("Value", 'i', int32_t{-2})},
         "Value",
         'i',
         static_cast<uint64_t>(int64_t{-2})},
        {"a container is skipped, its type unknown",
         {{"List",
           [](sd_bus_message* m) {
               // A variant holding an array of one string; the reader is expected to skip it and
               // report type 0 and number 0.
               built(sd_bus_message_append(m, "v", "as", 1, "x"), "append");
           }}},
         "List",
         0,
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto msg = factory.signal(
            path, [&](sd_bus_message* m) { appendBody(m, c.entries); });
        auto got = readFirstChange(msg.get());
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(got->interface, iface);
        // The sizes must agree before got->first is dereferenced below.
        ASSERT_EQ(got->first.has_value(), c.name.has_value());
        if (c.name)
        {
            EXPECT_EQ(got->first->first, *c.name);
            EXPECT_EQ(got->first->second.type, c.type);
            EXPECT_EQ(got->first->second.number, c.number);
        }
    }
}

TEST_F(DecodeTest, VariantOfEveryBasicTypeIsRead)
{
    // Turns a readVariant error into an exception, for the same reason as decode.
    auto read = [this](const std::function<void(sd_bus_message*)>& fill) {
        auto msg = factory.signal(path, fill);
        auto got = readVariant(msg.get());
        if (!got)
        {
            throw std::runtime_error(got.error().what());
        }
        return std::move(*got);
    };
    const auto variant = [](const char* sig, auto value) {
        return [sig, value](sd_bus_message* m) {
            built(sd_bus_message_append(m, "v", sig, value), "append");
        };
    };
    EXPECT_EQ(read(variant("y", uint8_t{200})).number, 200U);
    EXPECT_TRUE(read(variant("b", 1)).boolean());
    // boolean() is expected to be true only for a 'b' variant; a 'u' holding 1 reads false.
    EXPECT_FALSE(read(variant("u", 1U)).boolean());
    // The int16 value -1 is sign-extended to 64 bits, so every bit is set and it equals
    // UINT64_MAX.
    EXPECT_EQ(read(variant("n", int16_t{-1})).number, UINT64_MAX);
    EXPECT_EQ(read(variant("q", uint16_t{65535})).number, 65535U);
    EXPECT_EQ(read(variant("x", int64_t{-5})).number,
              static_cast<uint64_t>(int64_t{-5}));
    EXPECT_EQ(read(variant("t", UINT64_MAX)).number, UINT64_MAX);
    EXPECT_EQ(read(variant("d", 1.5)).real, 1.5);
    EXPECT_EQ(read(variant("s", "on")).text, "on");
    EXPECT_EQ(read(variant("o", "/a/b")).text, "/a/b");
    EXPECT_EQ(read(variant("g", "ss")).text, "ss");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeErrorTest,
    ::testing::Values(
        BadBody{"dictionary of texts",
                [](sd_bus_message* m) {
                    // The dictionary has signature {ss} instead of {sv}, so entering it fails.
                    built(sd_bus_message_append(m, "sa{ss}as", iface, 1, "A",
                                                "b", 0),
                          "append");
                },
                "sd_bus_message_enter_container emplace_container"},
        BadBody{"no interface name",
                [](sd_bus_message* m) {
                    // The body starts with a uint32 where the interface string is expected.
                    built(sd_bus_message_append(m, "u", 5U), "append");
                },
                "sd_bus_message_read_basic string"},
        BadBody{"empty body", [](sd_bus_message*) {},
                "sd_bus_message_read_basic string"}),
    [](const auto& info) {
        // gtest parameter names may hold only letters, digits and '_', so "no interface name"
        // becomes "no_interface_name".
        std::string name = info.param.what;
        for (char& c : name)
        {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(SdBusErrorTest, NamesTheErrnoAndTheStep)
{
    // Both signs of the errno must give the same positive errorNumber and the same text.
    for (int error : {-ENOENT, ENOENT, -ECONNRESET})
    {
        SdBusError e(error, "sd_bus_process discard");
        EXPECT_EQ(e.errorNumber(), std::abs(error));
        EXPECT_FALSE(e.name().empty());
        EXPECT_EQ(e.description(), std::strerror(std::abs(error)));
        EXPECT_EQ(std::string(e.what()), "sd_bus_process discard: " + e.name() +
                                             ": " + e.description());
    }
}

TEST(SdBusErrorTest, KeepsTheBusErrorRecord)
{
    sd_bus_error record = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&record, "org.freedesktop.DBus.Error.ServiceUnknown",
                     "The name is not activatable");
    // The record's name and message are used in place of the ones derived from EHOSTUNREACH.
    SdBusError e(-EHOSTUNREACH, record, "sd_bus_call noreply");
    // The record is freed before what() is read, which shows that SdBusError keeps its own copies
    // of the texts.
    sd_bus_error_free(&record);
    EXPECT_STREQ(e.what(), "sd_bus_call noreply: "
                           "org.freedesktop.DBus.Error.ServiceUnknown: "
                           "The name is not activatable");
}

} // namespace
} // namespace korv::dbus::test
