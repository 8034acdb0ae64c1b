// SPDX-License-Identifier: Apache-2.0
#include "message_factory.hpp"
#include "sender.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace korv::dbus::test
