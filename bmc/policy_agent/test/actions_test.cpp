// SPDX-License-Identifier: Apache-2.0
#include "actions.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korv::policy
{
namespace
{

// The two service objects whose settings have firewall rules: ssh on port 22, https on 443.
constexpr const char* sshPath = "/xyz/openbmc_project/control/service/ssh";
constexpr const char* httpsPath = "/xyz/openbmc_project/control/service/https";
constexpr const char* enabledState =
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.enabled";
constexpr const char* disabledState =
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.disabled";

// One property change, and the firewall command expected for it, or nullopt when it gives none.
struct FirewallCase
{
    const char* what;
    const char* path;
    const char* property;
    std::string value;
    std::optional<std::string> command;
};

// A command comes only when the path, property and whole state text each match exactly. "disabled"
// appends (-A) a DROP rule for the port; "enabled" deletes (-D) it. Any near miss gives nullopt: a
// sub-path, a longer name, other case, or a state with trailing text. So a value holding shell
// syntax, a newline or an embedded NUL never becomes part of a command.
TEST(FirewallCommand, FollowsObjectPropertyAndState)
{
    // Kept as a std::string so that cases can append text to it with +.
    const std::string disabled = disabledState;
    const std::vector<FirewallCase> cases = {
        {"ssh disabled closes 22", sshPath, "Functional", disabled,
         "iptables -A INPUT -p tcp --dport 22 -j DROP"},
        {"ssh enabled opens 22", sshPath, "Functional", enabledState,
         "iptables -D INPUT -p tcp --dport 22 -j DROP"},
        {"https disabled closes 443", httpsPath, "Functional", disabled,
         "iptables -A INPUT -p tcp --dport 443 -j DROP"},
        {"https enabled opens 443", httpsPath, "Functional", enabledState,
         "iptables -D INPUT -p tcp --dport 443 -j DROP"},
        {"another service object",
         "/xyz/openbmc_project/control/service/telnet", "Functional", disabled,
         std::nullopt},
        {"the namespace itself", "/xyz/openbmc_project/control/service",
         "Functional", disabled, std::nullopt},
        {"an object below ssh", "/xyz/openbmc_project/control/service/ssh/x",
         "Functional", disabled, std::nullopt},
        {"a path extending ssh's name",
         "/xyz/openbmc_project/control/service/sshd", "Functional", disabled,
         std::nullopt},
        {"another property", sshPath, "State", disabled, std::nullopt},
        {"a property name extending Functional", sshPath, "FunctionalX",
         disabled, std::nullopt},
        {"another state", sshPath, "Functional",
         "xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
         "unknown",
         std::nullopt},
        {"a state of other case", sshPath, "Functional",
         "xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
         "Disabled",
         std::nullopt},
        {"the empty text of a non-text value", sshPath, "Functional", "",
         std::nullopt},
        {"the state followed by a command", sshPath, "Functional",
         disabled + "; touch /tmp/owned", std::nullopt},
        {"a command substitution", sshPath, "Functional", "$(touch /tmp/owned)",
         std::nullopt},
        {"the state followed by a newline", sshPath, "Functional",
         disabled + "\nreboot", std::nullopt},
        {"the state cut at a NUL", sshPath, "Functional",
         std::string(disabledState) + std::string(1, '\0') + "x", std::nullopt},
    };
    for (const auto& c : cases)
    {
        // Streams the case's name into the failure message.
        EXPECT_EQ(firewallCommand(c.path, c.property, c.value), c.command)
            << c.what;
    }
}

// One stored timeout property with its value, the enabled flag passed with it, and the command
// expected after it.
struct WatchdogStep
{
    const char* property;
    uint64_t value;
    bool enabled;
    std::optional<std::string> command;
};

struct WatchdogCase
{
    const char* what;
    std::vector<WatchdogStep> steps;
};

std::string watchdogLine(const char* refresh, const char* reboot)
{
    return std::string("watchdog -t ") + refresh + " -T " + reboot +
           " /dev/watchdog1";
}

// storeWatchdogTimeout stores a value only under the exact names RefreshTimeout and RebootTimeout.
// So "Enabled", "Refresh" and "refreshTimeout" leave the default 1 and 15 in place.
// watchdogCommand gives a command only when enabled is true and both timeouts are nonzero. A
// disabled step still stores its value: 40 and 90 show up once Enabled is true. Values are written
// in full decimal: 2^64-1 and 2^32 appear unchanged, with no narrowing.
TEST(WatchdogCommand, FollowsStoredTimeoutsAndEnabled)
{
    constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();
    const std::vector<WatchdogCase> cases = {
        {"start values", {{"Enabled", 1, true, watchdogLine("1", "15")}}},
        {"both timeouts changed",
         {{"RebootTimeout", 60, true, watchdogLine("1", "60")},
          {"RefreshTimeout", 30, true, watchdogLine("30", "60")}}},
        {"a zero reboot timeout holds until a non-zero one",
         {{"RebootTimeout", 0, true, std::nullopt},
          {"RefreshTimeout", 5, true, std::nullopt},
          {"Enabled", 1, true, std::nullopt},
          {"RebootTimeout", 20, true, watchdogLine("5", "20")}}},
        {"a zero refresh timeout holds until a non-zero one",
         {{"RefreshTimeout", 0, true, std::nullopt},
          {"RefreshTimeout", 7, true, watchdogLine("7", "15")}}},
        {"disabled stores and runs nothing",
         {{"RefreshTimeout", 40, false, std::nullopt},
          {"RebootTimeout", 90, false, std::nullopt},
          {"Enabled", 1, true, watchdogLine("40", "90")}}},
        {"other names store nothing",
         {{"Enabled", 99, true, watchdogLine("1", "15")},
          {"Refresh", 5, true, watchdogLine("1", "15")},
          {"refreshTimeout", 5, true, watchdogLine("1", "15")},
          {"", 5, true, watchdogLine("1", "15")}}},
        {"the whole unsigned 64-bit range",
         {{"RefreshTimeout", max64, true,
           watchdogLine("18446744073709551615", "15")},
          {"RebootTimeout", 4294967296ULL, true,
           watchdogLine("18446744073709551615", "4294967296")}}},
    };
    for (const auto& c : cases)
    {
        // Fresh timeouts for each case; within a case the steps build on each other.
        WatchdogTimeouts timeouts;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            const auto& step = c.steps[i];
            storeWatchdogTimeout(timeouts, step.property, step.value);
            EXPECT_EQ(watchdogCommand(timeouts, step.enabled), step.command)
                << c.what << ", step " << i;
        }
    }
}

TEST(WatchdogCommand, RunsInTheForegroundUnderItsOwnName)
{
    // The journal and the unit's description name the command as it is;
    // the unit runs it in the foreground, as its main process, with the
    // device still the last word.
    const std::string command = watchdogLine("30", "60");
    // The exec prefix makes the watchdog the unit's main process; -F goes just before the device,
    // which stays last.
    EXPECT_EQ(watchdogExecLine(command),
              "exec watchdog -t 30 -T 60 -F /dev/watchdog1");
    EXPECT_EQ(watchdogDescription(command),
              "BMC hardware watchdog (started by policy_agent): " + command);
}

// The reading is in microwatts. It is divided by 1 000 000 with truncation toward zero, and then
// the low 32 bits are kept as a signed value. For example, -1 500 000 gives -1, not -2. 2 147 483
// 648 000 000 gives 2 147 483 648 W, which is 0x80000000, so -2147483648. 4 294 967 296 999 999
// gives 2^32 W, whose low 32 bits are 0.
TEST(TotalPowerWatts, TruncatesTowardZeroAndKeepsLow32Bits)
{
    const std::vector<std::pair<int64_t, int32_t>> cases = {
        {250000000, 250},
        {200000000, 200},
        {200999999, 200},
        {199999999, 199},
        {999999, 0},
        {0, 0},
        {-999999, 0},
        {-1500000, -1},
        // 2 147 483 648 W does not fit: it wraps to the smallest value.
        {2147483648000000LL, -2147483648},
        {4294967296999999LL, 0},
        {std::numeric_limits<int64_t>::max(), 2077252342},
        {std::numeric_limits<int64_t>::min(), -2077252342},
    };
    for (const auto& [reading, watts] : cases)
    {
        EXPECT_EQ(totalPowerWatts(reading), watts) << reading;
    }
}

// One reading, whether the cap is enabled for it, and whether alarmDue must report an alarm.
struct Reading
{
    int64_t microwatts;
    bool capEnabled;
    bool alarm;
};

struct LatchCase
{
    const char* what;
    std::vector<Reading> readings;
};

// An alarm is due on the reading that first reaches the cap, meaning watts >= cap. Later readings
// at or above the cap stay silent. A reading below the cap, or a disabled cap, clears the latch,
// so the next excursion alarms again. For example, 200 999 999 µW gives 200 and alarms; 199 999
// 999 gives 199 and clears; 200 000 000 gives 200 and alarms again.
TEST(PowerCapLatch, RaisesOneAlarmPerExcursion)
{
    constexpr int32_t cap = 200;
    const std::vector<LatchCase> cases = {
        {"above twice", {{250000000, true, true}, {260000000, true, false}}},
        {"exactly the cap", {{200000000, true, true}}},
        {"a fraction above, then a fraction below, then above",
         {{200999999, true, true},
          {199999999, true, false},
          {200000000, true, true}}},
        {"below then above again",
         {{250000000, true, true},
          {150000000, true, false},
          {250000000, true, true}}},
        {"disabled then re-enabled",
         {{250000000, true, true},
          {250000000, false, false},
          {250000000, true, true}}},
        {"a negative reading clears",
         {{250000000, true, true},
          {-1500000, true, false},
          {250000000, true, true}}},
        {"a disabled cap never alarms",
         {{300000000, false, false}, {300000000, false, false}}},
        {"below the cap never alarms",
         {{199999999, true, false}, {0, true, false}}},
    };
    for (const auto& c : cases)
    {
        // A fresh latch for each case; the readings within a case share it.
        PowerCapLatch latch;
        for (std::size_t i = 0; i < c.readings.size(); ++i)
        {
            const auto& r = c.readings[i];
            EXPECT_EQ(latch.alarmDue(totalPowerWatts(r.microwatts), cap,
                                     r.capEnabled),
                      r.alarm)
                << c.what << ", reading " << i;
        }
    }
}

// Under an unsigned comparison, a cap of 0x80000000 or more lies above every int32 total. A total
// of -1 is below even a cap of 0, while a total of 0 reaches a cap of 0.
TEST(PowerCapLatch, ComparesTheCapAsUnsigned)
{
    // OpenBMC's unset cap is the largest 32-bit value; it and any cap above
    // the largest signed value must never be reached, and a negative total
    // reaches no cap, not even 0.
    struct Case
    {
        const char* what;
        int32_t total;
        uint32_t cap;
        bool alarm;
    };
    constexpr int32_t largestTotal = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {"unset cap, largest total", largestTotal, 0xFFFFFFFFU, false},
        {"unset cap, ordinary total", 250, 0xFFFFFFFFU, false},
        {"cap just above the signed range", largestTotal, 0x80000000U, false},
        {"cap at the top of the signed range", largestTotal, 0x7FFFFFFFU, true},
        {"negative total, cap 0", -1, 0, false},
        {"zero total, cap 0", 0, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        PowerCapLatch latch;
        // On a fresh latch, wouldChange, alarmDue and then exceeded must all agree.
        EXPECT_EQ(latch.wouldChange(c.total, c.cap, true), c.alarm);
        EXPECT_EQ(latch.alarmDue(c.total, c.cap, true), c.alarm);
        EXPECT_EQ(latch.exceeded(), c.alarm);
    }
}

// The watts are truncated toward zero and must then fit in int32; otherwise the result is nullopt,
// as it is for NaN and either infinity. For example, 2147483647.9 gives 2147483647 but
// 2147483648.0 is refused, and -2147483648.9 truncates to -2147483648, which fits.
TEST(TotalPower, FromWattsTruncatesOrRefuses)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, std::optional<int32_t>> cases[] = {
        {250.0, 250},
        {200.999999, 200},
        {199.999999, 199},
        {0.5, 0},
        {-0.5, 0},
        {-1.5, -1},
        {2147483647.9, 2147483647},
        {2147483648.0, std::nullopt},
        {-2147483648.9, -2147483648},
        {-2147483649.0, std::nullopt},
        {1e300, std::nullopt},
        {nan, std::nullopt},
        {-nan, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::numeric_limits<double>::denorm_min(), 0},
    };
    for (const auto& [watts, total] : cases)
    {
        EXPECT_EQ(totalPowerFromWatts(watts), total) << watts;
    }
}

TEST(PowerCapLatch, WouldChangeTellsWhetherAReadingActs)
{
    // A reading from a sender that is not root is used only when it would
    // change nothing, so this must agree with what alarmDue then does.
    constexpr int32_t cap = 200;
    struct Case
    {
        const char* what;
        bool latched;
        int32_t total;
        bool capEnabled;
        bool changes;
    };
    const Case cases[] = {
        {"first reading above the cap raises", false, 250, true, true},
        {"reaching the cap exactly raises", false, 200, true, true},
        {"below the cap with nothing raised", false, 199, true, false},
        {"disabled cap with nothing raised", false, 250, false, false},
        {"above again while raised", true, 260, true, false},
        {"below the cap clears", true, 199, true, true},
        {"disabling the cap clears", true, 250, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        PowerCapLatch latch;
        if (c.latched)
        {
            // A total equal to the cap raises the latch, since 200 >= 200.
            ASSERT_TRUE(latch.alarmDue(cap, cap, true));
        }
        EXPECT_EQ(latch.wouldChange(c.total, cap, c.capEnabled), c.changes);
        // wouldChange only answers: it leaves the latch as it was.
        EXPECT_EQ(latch.exceeded(), c.latched);
        latch.alarmDue(c.total, cap, c.capEnabled);
        // The reading changes something exactly when alarmDue flips the latch, whether it raises
        // it or clears it.
        EXPECT_EQ(latch.exceeded() != c.latched, c.changes);
    }
}

} // namespace
} // namespace korv::policy
