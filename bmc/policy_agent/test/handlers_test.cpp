// SPDX-License-Identifier: Apache-2.0
// policy_agent's settings handlers as tables, over the recording effects
// (the shell's iptables acting on a count of drop rules by port, the
// watchdog unit remembering what it serves, the settings service's answers
// as each case says): what each signal makes the agent do outside itself.
#include "handlers.hpp"
#include "message_factory.hpp"
#include "recording_effects.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace korv::policy
{
namespace
{

using standin::Answer;
using standin::events;
using standin::machine;
using standin::world;
using Events = std::vector<std::string>;

constexpr const char* owner = ":1.5";
constexpr const char* ssh = "/xyz/openbmc_project/control/service/ssh";
constexpr const char* https = "/xyz/openbmc_project/control/service/https";
constexpr const char* serviceInterface =
    "xyz.openbmc_project.Control.Service.Attributes";
constexpr const char* enabled =
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.enabled";
constexpr const char* disabled =
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.disabled";
constexpr const char* watchdogPath =
    "/xyz/openbmc_project/control/state/watchdog/bmc";
constexpr const char* watchdogInterface =
    "xyz.openbmc_project.State.BmcWatchdog";
constexpr const char* ipmiPath = "/xyz/openbmc_project/ipmi/support";
constexpr const char* ipmiInterface =
    "xyz.openbmc_project.State.Decorator.OperationalStatus";
constexpr const char* ignored =
    "error Ignored a settings signal not sent by the settings service";

std::string iptables(const char* option, const char* port)
{
    std::string command = std::string("run iptables ") + option +
                          " INPUT -p tcp --dport " + port + " -j DROP";
    return option == std::string("-C") ? command + " 2>/dev/null" : command;
}

std::string watchdog(uint64_t refresh, uint64_t reboot)
{
    return "watchdog -t " + std::to_string(refresh) + " -T " +
           std::to_string(reboot) + " /dev/watchdog1";
}

class HandlersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        world = standin::World{};
        world.settingsOwner = owner;
        world.senderUid = 0;
        machine = standin::Machine{};
        events.clear();
    }

    /** One PropertiesChanged of a single property, as sender sent it. */
    template <typename T>
    dbus::Message changed(const char* path, const char* interface,
                          const char* name, char type, T value,
                          const char* sender = owner)
    {
        const char signature[] = {type, '\0'};
        return factory.signal(
            path,
            [&](sd_bus_message* m) {
                dbus::test::built(sd_bus_message_append(m, "sa{sv}as",
                                                        interface, 1, name,
                                                        signature, value, 0),
                                  "sd_bus_message_append");
            },
            sender);
    }

    dbus::test::MessageFactory factory;
};

struct FirewallCase
{
    const char* what;
    const char* path;
    const char* state;
    std::map<std::string, int> rulesBefore;
    bool checkFails;
    Events done;
    std::map<std::string, int> rulesAfter;
};

TEST_F(HandlersTest, FirewallHoldsOneRuleWhileDisabledAndNoneWhileEnabled)
{
    const FirewallCase cases[] = {
        {"disabled adds the missing rule",
         ssh,
         disabled,
         {},
         false,
         {iptables("-C", "22"), iptables("-A", "22")},
         {{"22", 1}}},
        {"disabled again adds none",
         ssh,
         disabled,
         {{"22", 1}},
         false,
         {iptables("-C", "22")},
         {{"22", 1}}},
        {"enabled deletes every copy",
         https,
         enabled,
         {{"443", 2}},
         false,
         {iptables("-C", "443"), iptables("-D", "443"), iptables("-C", "443"),
          iptables("-D", "443"), iptables("-C", "443")},
         {{"443", 0}}},
        {"enabled with no rule runs only the check",
         https,
         enabled,
         {},
         false,
         {iptables("-C", "443")},
         {{"443", 0}}},
        {"a check that fails changes nothing",
         ssh,
         disabled,
         {},
         true,
         {iptables("-C", "22"),
          "error Could not check the firewall, left as it is"},
         {{"22", 0}}},
        {"another object below the services",
         "/xyz/openbmc_project/control/service/telnet",
         disabled,
         {},
         false,
         {},
         {}},
        {"another state",
         ssh,
         "xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
         "unknown",
         {},
         false,
         {},
         {}},
    };
    for (const FirewallCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        machine.dropRules = c.rulesBefore;
        world.firewallCheckFails = c.checkFails;
        dbus::Message msg =
            changed(c.path, serviceInterface, "Functional", 's', c.state);
        EXPECT_EQ(onServiceAttributesChanged(msg.get(), nullptr, nullptr), 0);
        EXPECT_EQ(events, c.done);
        for (const auto& [port, copies] : c.rulesAfter)
        {
            EXPECT_EQ(machine.dropRules[port], copies) << "port " << port;
        }
    }
}

struct SenderCase
{
    const char* what;
    const char* owner;
    const char* sender;
    bool acts;
};

TEST_F(HandlersTest, OnlyTheSettingsServiceItselfIsHeard)
{
    const SenderCase cases[] = {
        {"the owner", ":1.5", ":1.5", true},
        {"a sender whose name is a prefix of the owner's", ":1.55", ":1.5",
         false},
        {"a sender whose name starts with the owner's", ":1.5", ":1.55", false},
        {"nobody owns the settings name", "", ":1.5", false},
        {"no sender at all", ":1.5", nullptr, false},
    };
    for (const SenderCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        world.settingsOwner = c.owner;
        dbus::Message msg = changed(ssh, serviceInterface, "Functional", 's',
                                    disabled, c.sender);
        onServiceAttributesChanged(msg.get(), nullptr, nullptr);
        const Events acted = {iptables("-C", "22"), iptables("-A", "22")};
        EXPECT_EQ(events, c.acts ? acted : Events{ignored});
    }
}

struct WatchdogCase
{
    const char* what;
    const char* serving;
    Answer timeouts;
    uint64_t refresh;
    uint64_t reboot;
    bool enabled;
    bool unitCallFails;
    const char* property;
    uint64_t value;
    Events done;
    std::string servingAfter;
};

TEST_F(HandlersTest, WatchdogServesTheCurrentTimeoutsOnce)
{
    const std::string running = watchdog(30, 60);
    const WatchdogCase cases[] = {
        {"announced again, same command: left alone",
         running.c_str(),
         Answer::value,
         30,
         60,
         true,
         false,
         "RebootTimeout",
         60,
         {},
         running},
        {"the service's timeouts, not only the signal's",
         "",
         Answer::value,
         30,
         60,
         true,
         false,
         "RefreshTimeout",
         30,
         {"watchdog " + running},
         running},
        {"a changed timeout replaces the command",
         running.c_str(),
         Answer::value,
         30,
         90,
         true,
         false,
         "RebootTimeout",
         90,
         {"watchdog " + watchdog(30, 90)},
         watchdog(30, 90)},
        {"the service unreadable: the signal's value with the held one",
         "",
         Answer::failed,
         0,
         0,
         true,
         false,
         "RefreshTimeout",
         7,
         {"watchdog " + watchdog(7, 15)},
         watchdog(7, 15)},
        {"disabled: nothing",
         "",
         Answer::value,
         30,
         60,
         false,
         false,
         "RefreshTimeout",
         30,
         {},
         ""},
        {"a timeout of 0: nothing",
         "",
         Answer::value,
         30,
         0,
         true,
         false,
         "RebootTimeout",
         0,
         {},
         ""},
        {"a failed start is the handler's error",
         "",
         Answer::value,
         30,
         60,
         true,
         true,
         "RefreshTimeout",
         30,
         {"watchdog " + running, "error onBmcWatchdogChanged"},
         ""},
    };
    for (const WatchdogCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        watchdogTimeouts() = WatchdogTimeouts{};
        machine.watchdogCommand = c.serving;
        world.watchdogTimeouts = c.timeouts;
        world.refresh = c.refresh;
        world.reboot = c.reboot;
        world.watchdogEnabledValue = c.enabled;
        world.unitCallFails = c.unitCallFails;
        dbus::Message msg =
            changed(watchdogPath, watchdogInterface, c.property, 't', c.value);
        EXPECT_EQ(onBmcWatchdogChanged(msg.get(), nullptr, nullptr), 0);
        EXPECT_EQ(events, c.done);
        EXPECT_EQ(machine.watchdogCommand, c.servingAfter);
    }
}

TEST_F(HandlersTest, IpmiSupportStartsOrStopsItsTarget)
{
    struct Case
    {
        const char* what;
        bool functional;
        const char* unitCall;
    };
    const Case cases[] = {
        {"functional starts the target", true, "start ipmi-oob-support.target"},
        {"not functional stops it", false, "stop ipmi-oob-support.target"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        dbus::Message msg = changed(ipmiPath, ipmiInterface, "Functional", 'b',
                                    static_cast<int>(c.functional));
        onIpmiSupportChanged(msg.get(), nullptr, nullptr);
        EXPECT_EQ(events, Events{c.unitCall});
    }
}

} // namespace
} // namespace korv::policy
