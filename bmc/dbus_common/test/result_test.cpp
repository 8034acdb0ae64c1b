// SPDX-License-Identifier: Apache-2.0
#include "sdbus.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <type_traits>

namespace korv::dbus::test
{
namespace
{

// `if (r)` on a Result of a number or bool would test success while it
// reads like a test of the value: such a Result must say has_value().
static_assert(!std::is_constructible_v<bool, Result<bool>>);
static_assert(!std::is_constructible_v<bool, Result<int>>);
static_assert(std::is_constructible_v<bool, Result<std::string>>);
static_assert(std::is_constructible_v<bool, Result<void>>);

SdBusError failedStep()
{
    return SdBusError(-5, "probe step");
}

TEST(ResultTest, HoldsItsValueOrItsError)
{
    Result<std::string> text = std::string("value");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text.value(), "value");
    EXPECT_EQ(*text, "value");
    EXPECT_EQ(text->size(), 5U);
    EXPECT_EQ(text.value_or("fallback"), "value");

    Result<std::string> failed = failedStep();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().errorNumber(), 5);
    EXPECT_EQ(failed.error().step(), "probe step");
    EXPECT_EQ(failed.value_or("fallback"), "fallback");

    // A false or zero value is a value, not a failure.
    const Result<bool> no = false;
    EXPECT_TRUE(no.has_value());
    EXPECT_FALSE(no.value_or(true));
    const Result<int> zero = 0;
    EXPECT_TRUE(zero.has_value());
    EXPECT_EQ(zero.value_or(-1), 0);

    EXPECT_TRUE(Result<void>().has_value());
    EXPECT_EQ(Result<void>(failedStep()).error().step(), "probe step");
}

// Reading a Result the wrong way ends the process (after a journal entry),
// whatever the type: value() in every build, as std::expected's throws;
// the unchecked accessors in every build without NDEBUG, the tests' own.
TEST(ResultDeathTest, MisuseEndsTheProcess)
{
    const Result<int> failed = failedStep();
    const Result<std::string> text = failedStep();
    const Result<int> value = 7;
    const Result<void> done;
    const Result<void> notDone = failedStep();
    EXPECT_EXIT(static_cast<void>(failed.value()),
                ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(notDone.value(), ::testing::KilledBySignal(SIGABRT), "");
    if (!details::checkedAccess)
    {
        GTEST_SKIP() << "built with NDEBUG: operator* and error() unchecked";
    }
    EXPECT_EXIT(static_cast<void>(*failed), ::testing::KilledBySignal(SIGABRT),
                "");
    EXPECT_EXIT(static_cast<void>(text->size()),
                ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(static_cast<void>(value.error()),
                ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(static_cast<void>(done.error()),
                ::testing::KilledBySignal(SIGABRT), "");
}

// Each overload of the checked accessors on an error, the const ones
// above aside: a Result the caller owns, one it hands on, and one of
// nothing, each reached through the overload a caller would use.
TEST(ResultDeathTest, EveryAccessorOverloadIsChecked)
{
    if (!details::checkedAccess)
    {
        GTEST_SKIP() << "built with NDEBUG: operator* and error() unchecked";
    }
    struct Misuse
    {
        const char* what;
        void (*use)();
    };
    const Misuse misuses[] = {
        {"operator* of a mutable Result",
         [] {
             Result<std::string> failed = failedStep();
             std::string& text = *failed;
             static_cast<void>(text.size());
         }},
        {"operator* of an rvalue Result",
         [] {
             std::string text = *Result<std::string>(failedStep());
             static_cast<void>(text.size());
         }},
        {"operator-> of a mutable Result",
         [] {
             Result<std::string> failed = failedStep();
             failed->push_back('x');
         }},
        {"operator* of a Result of nothing",
         [] {
             const Result<void> notDone = failedStep();
             *notDone;
         }},
    };
    for (const Misuse& misuse : misuses)
    {
        SCOPED_TRACE(misuse.what);
        EXPECT_EXIT(misuse.use(), ::testing::KilledBySignal(SIGABRT), "");
    }
}

// A daemon that cannot have its bus ends, as at start, whichever call
// opens the connection: before, the null connection's first call failed
// later with another error's text.
TEST(BusDeathTest, NoDefaultConnectionEndsTheDaemon)
{
    // The child forks without exec, so it also runs under qemu-user; it
    // opens its own default connection (sd-bus never hands a forked
    // child its parent's).
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            unsetenv("DBUS_STARTER_BUS_TYPE");
            static_cast<void>(Bus::openDefault());
            std::exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "");
}

} // namespace
} // namespace korv::dbus::test
