// SPDX-License-Identifier: Apache-2.0
#include "message_factory.hpp"
#include "sender.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace korv::dbus::test
{
namespace
{

TEST(SenderTest, AMessageThatNamesNoSenderHasNoUser)
{
    // A message that did not pass through a bus daemon carries no sender
    // field, so nobody can vouch for it: its user stays unknown, which
    // never counts as root.
    MessageFactory factory;
    auto msg =
        factory.signal("/xyz/openbmc_project/test", [](sd_bus_message* m) {
            built(sd_bus_message_append(m, "s", "x"), "append");
        });
    const SenderIdentity who = identifySender(msg);
    EXPECT_EQ(who.sender, "");
    EXPECT_FALSE(who.uid.has_value());
    EXPECT_FALSE(who.error.empty());
    EXPECT_FALSE(who.isRoot());
}

TEST(SenderTest, UserNumbersAreWrittenInDecimalWithoutLeadingZeros)
{
    // Every place where a digit is skipped or kept: zero, the powers of
    // ten and their neighbours, zeros inside, and the largest user.
    const std::pair<uint32_t, const char*> cases[] = {
        {0U, "0"},
        {7U, "7"},
        {10U, "10"},
        {99U, "99"},
        {1000U, "1000"},
        {65534U, "65534"},
        {100200U, "100200"},
        {999999999U, "999999999"},
        {1000000000U, "1000000000"},
        {4294967295U, "4294967295"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_STREQ(decimalText(value).data(), text) << value;
    }
}

} // namespace
} // namespace korv::dbus::test
