// SPDX-License-Identifier: Apache-2.0
// policy_agent's settings handlers as tables, over the recording effects
// (the shell's iptables acting on a count of drop rules by port, a model of
// systemd keeping the watchdog unit, the settings service's answers as each
// case says): what each signal makes the agent do outside itself, and how
// the watchdog converger brings the unit to the settings through a slow,
// silent or refusing systemd.
#include "handlers.hpp"
#include "message_factory.hpp"
#include "recording_effects.hpp"
#include "startup.hpp"
#include "watchdog_unit.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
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
constexpr const char* stopWatchdog = "stop korv-bmc-watchdog.service";
constexpr const char* stepFailed = "error Watchdog unit step failed, retrying";
constexpr const char* alreadyRunning = "6 Watchdog command already running";
constexpr const char* recovered = "5 Watchdog unit recovered";
constexpr const char* commandStopped = "6 Watchdog command stopped";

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
        standin::journal.clear();
        watchdogTimeouts() = WatchdogTimeouts{};
        converger = std::make_unique<WatchdogConverger>();
    }

    /** The settings service's watchdog signal of one timeout, handled. */
    void watchdogSignal(const char* property, uint64_t value)
    {
        dbus::Message msg =
            changed(watchdogPath, watchdogInterface, property, 't', value);
        EXPECT_EQ(onBmcWatchdogChanged(msg.get(), converger.get(), nullptr), 0);
    }

    /** The converger settled on command (empty: none) with its unit. */
    void serving(const std::string& command)
    {
        world.refresh = 0;
        world.watchdogTimeouts = Answer::failed;
        world.watchdogEnabledValue = !command.empty();
        if (!command.empty())
        {
            machine.watchdog = standin::runningUnit(command);
        }
        converger->serve(command.empty() ? std::nullopt
                                         : std::optional<std::string>(command));
        standin::settle(*converger);
        events.clear();
        standin::journal.clear();
    }

    /** The journal entries of the watchdog converger so far. */
    static std::vector<std::string> watchdogNotes()
    {
        std::vector<std::string> notes;
        for (const std::string& entry : standin::journal)
        {
            if (entry.find("atchdog") != std::string::npos &&
                !entry.starts_with("6 /"))
            {
                notes.push_back(entry);
            }
        }
        return notes;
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
    std::unique_ptr<WatchdogConverger> converger;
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
    /** The watchdog unit before the signal. */
    standin::WatchdogUnit unit;
    Answer timeouts;
    uint64_t refresh;
    uint64_t reboot;
    bool enabled;
    /** Calls on the watchdog unit of one kind refused before the first
     *  one answers. */
    int refusals;
    standin::UnitCall::Kind refused;
    const char* property;
    uint64_t value;
    /** What reached systemd and the journal's errors, in order. */
    Events done;
    /** The command the unit serves afterwards; empty: no unit. */
    std::string servingAfter;
    /** The converger's entries, in order. */
    Events notes;
};

standin::WatchdogUnit unitIn(const std::string& command, const char* active,
                             const char* sub)
{
    return standin::WatchdogUnit{true, command, active, sub, 0};
}

TEST_F(HandlersTest, WatchdogServesTheCurrentTimeoutsOnce)
{
    const std::string running = watchdog(30, 60);
    const standin::WatchdogUnit runningUnit = standin::runningUnit(running);
    const WatchdogCase cases[] = {
        {"announced again, same command: left alone",
         runningUnit,
         Answer::value,
         30,
         60,
         true,
         0,
         standin::UnitCall::list,
         "RebootTimeout",
         60,
         {},
         running,
         {alreadyRunning}},
        {"the service's timeouts, not only the signal's",
         {},
         Answer::value,
         30,
         60,
         true,
         0,
         standin::UnitCall::list,
         "RefreshTimeout",
         30,
         {"watchdog " + running},
         running,
         {"6 " + running}},
        {"a changed timeout replaces the command",
         runningUnit,
         Answer::value,
         30,
         90,
         true,
         0,
         standin::UnitCall::list,
         "RebootTimeout",
         90,
         {stopWatchdog, "watchdog " + watchdog(30, 90)},
         watchdog(30, 90),
         {"6 " + watchdog(30, 90)}},
        {"the service unreadable: the signal's value with the held one",
         {},
         Answer::failed,
         0,
         0,
         true,
         0,
         standin::UnitCall::list,
         "RefreshTimeout",
         7,
         {"watchdog " + watchdog(7, 15)},
         watchdog(7, 15),
         {"6 " + watchdog(7, 15)}},
        {"disabled stops the command",
         runningUnit,
         Answer::value,
         30,
         60,
         false,
         0,
         standin::UnitCall::list,
         "RefreshTimeout",
         30,
         {stopWatchdog},
         "",
         {commandStopped}},
        {"disabled with no command: nothing",
         {},
         Answer::value,
         30,
         60,
         false,
         0,
         standin::UnitCall::list,
         "RefreshTimeout",
         30,
         {},
         "",
         {}},
        {"a timeout of 0 stops the command",
         runningUnit,
         Answer::value,
         30,
         0,
         true,
         0,
         standin::UnitCall::list,
         "RebootTimeout",
         0,
         {stopWatchdog},
         "",
         {commandStopped}},
        {"active with its process gone is not running: started again",
         unitIn(running, "active", "exited"),
         Answer::value,
         30,
         60,
         true,
         0,
         standin::UnitCall::list,
         "RebootTimeout",
         60,
         {stopWatchdog, "watchdog " + running},
         running,
         {"6 " + running}},
        {"a failed unit of the command is started again",
         unitIn(running, "failed", "failed"),
         Answer::value,
         30,
         60,
         true,
         0,
         standin::UnitCall::list,
         "RebootTimeout",
         60,
         {stepFailed, stopWatchdog, "watchdog " + running},
         running,
         {"3 Watchdog unit step failed, retrying", "6 " + running, recovered}},
        {"refused lists are retried until the command serves, said once",
         runningUnit,
         Answer::value,
         30,
         90,
         true,
         3,
         standin::UnitCall::list,
         "RebootTimeout",
         90,
         {stepFailed, stopWatchdog, "watchdog " + watchdog(30, 90)},
         watchdog(30, 90),
         {"3 Watchdog unit step failed, retrying", "6 " + watchdog(30, 90),
          recovered}},
        {"a refused stop is retried",
         runningUnit,
         Answer::value,
         30,
         90,
         true,
         3,
         standin::UnitCall::stop,
         "RebootTimeout",
         90,
         {stepFailed, stopWatchdog, "watchdog " + watchdog(30, 90)},
         watchdog(30, 90),
         {"3 Watchdog unit step failed, retrying", "6 " + watchdog(30, 90),
          recovered}},
        {"a refused start is retried, its command named once",
         runningUnit,
         Answer::value,
         30,
         90,
         true,
         3,
         standin::UnitCall::start,
         "RebootTimeout",
         90,
         {stopWatchdog, stepFailed, "watchdog " + watchdog(30, 90)},
         watchdog(30, 90),
         {"6 " + watchdog(30, 90), "3 Watchdog unit step failed, retrying",
          recovered}},
    };
    for (const WatchdogCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        machine.watchdog = c.unit;
        world.watchdogTimeouts = c.timeouts;
        world.refresh = c.refresh;
        world.reboot = c.reboot;
        world.watchdogEnabledValue = c.enabled;
        world.refusals = c.refusals;
        world.refusedCall = c.refused;
        watchdogSignal(c.property, c.value);
        // The handler only sets the goal: systemd has not been asked yet.
        EXPECT_EQ(events, Events{});
        EXPECT_EQ(machine.watchdog.command, c.unit.command);
        standin::settle(*converger);
        EXPECT_TRUE(converger->settled());
        EXPECT_EQ(events, c.done);
        EXPECT_EQ(machine.watchdog.loaded, !c.servingAfter.empty());
        EXPECT_EQ(machine.watchdog.command, c.servingAfter);
        EXPECT_EQ(machine.watchdog.subState,
                  c.servingAfter.empty() ? "" : "running");
        EXPECT_EQ(watchdogNotes(), c.notes);
        EXPECT_EQ(machine.startsOverLoadedUnit, 0);
    }
}

struct SlowStopCase
{
    const char* what;
    /** systemd's signals about the unit reach the agent. */
    bool signals;
    /** A further change while the old unit is stopping: its reboot
     *  timeout, or 0 for none. */
    uint64_t secondReboot;
    /** Rounds of systemd before the further change comes. */
    int roundsBefore;
    /** Times the timer must have fired at least. */
    int timerFirings;
};

TEST_F(HandlersTest, WatchdogChangeWhileTheOldUnitIsStopping)
{
    // The old command takes its whole stop timeout to go: the handler
    // returns at once, a critical alarm in the meantime is acted on at
    // once, and the new command starts once the old unit is gone, without
    // a further signal from the settings.
    const SlowStopCase cases[] = {
        {"systemd's signals bring the start", true, 0, 0, 0},
        {"without systemd's signals the timer does", false, 0, 0, 1},
        {"a second change while the list is out", true, 120, 0, 0},
        {"a second change while the stop is out", true, 120, 1, 0},
        {"a second change while the unit goes, without systemd's signals",
         false, 120, 3, 1},
    };
    for (const SlowStopCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        serving(watchdog(1, 15));
        world.stopRounds = 8;
        world.unitSignals = c.signals;
        world.watchdogTimeouts = Answer::failed;
        world.watchdogEnabledValue = true;
        watchdogSignal("RebootTimeout", 60);
        for (int round = 0; round < 4; ++round)
        {
            if (round == c.roundsBefore && c.secondReboot != 0)
            {
                watchdogSignal("RebootTimeout", c.secondReboot);
            }
            standin::systemdRound(*converger);
        }
        EXPECT_EQ(events, Events{stopWatchdog});
        EXPECT_EQ(machine.watchdog.activeState, "deactivating");
        dbus::Message alarm = factory.signal(
            "/xyz/openbmc_project/sensors/temperature/temp_pci",
            [](sd_bus_message* m) {
                dbus::test::built(
                    sd_bus_message_append(
                        m, "sa{sv}as",
                        "xyz.openbmc_project.Sensor.Threshold.Critical", 1,
                        "CriticalAlarmHigh", "b", 1, 0),
                    "sd_bus_message_append");
            });
        onPciTemperatureCritical(alarm.get(), converger.get(), nullptr);
        EXPECT_EQ(events,
                  (Events{stopWatchdog, "start obmc-host-shutdown@0.target"}));
        const uint64_t reboot = c.secondReboot != 0 ? c.secondReboot : 60;
        EXPECT_GE(standin::settle(*converger), c.timerFirings);
        EXPECT_TRUE(converger->settled());
        EXPECT_EQ(events,
                  (Events{stopWatchdog, "start obmc-host-shutdown@0.target",
                          "watchdog " + watchdog(1, reboot)}));
        EXPECT_EQ(machine.watchdog.command, watchdog(1, reboot));
        EXPECT_EQ(machine.startsOverLoadedUnit, 0);
    }
}

TEST_F(HandlersTest, WatchdogRetriesBackOffToTenSecondsAndSayItOnce)
{
    serving(watchdog(1, 15));
    world.refusals = 1000;
    world.watchdogTimeouts = Answer::failed;
    world.watchdogEnabledValue = true;
    watchdogSignal("RebootTimeout", 60);
    // 1, 2, 4, 8, then every 10 s: each retry is due within its bound and
    // more than half of it away.
    const uint64_t bounds[] = {1, 2, 4, 8, 10, 10, 10};
    for (uint64_t bound : bounds)
    {
        SCOPED_TRACE(bound);
        standin::systemdRound(*converger);
        ASSERT_TRUE(converger->timer().armed());
        const uint64_t remaining =
            converger->timer().remaining(dbus::monotonicUsec());
        EXPECT_LE(remaining, bound * 1000000);
        EXPECT_GT(remaining, bound * 500000);
        converger->timer().fireIfDue(UINT64_MAX - 1);
    }
    EXPECT_EQ(events, Events{stepFailed});
    EXPECT_EQ(machine.watchdog.command, watchdog(1, 15));
    world.refusals = 0;
    standin::settle(*converger);
    EXPECT_EQ(machine.watchdog.command, watchdog(1, 60));
    EXPECT_EQ(
        std::count(standin::journal.begin(), standin::journal.end(), recovered),
        1);
    // A new episode of failures is said again.
    world.refusals = 2;
    watchdogSignal("RebootTimeout", 90);
    standin::settle(*converger);
    EXPECT_EQ(events, (Events{stepFailed, stopWatchdog,
                              "watchdog " + watchdog(1, 60), stepFailed,
                              stopWatchdog, "watchdog " + watchdog(1, 90)}));
}

TEST_F(HandlersTest, WatchdogProcessDeadIsNotReportedRunning)
{
    // The process ended and systemd is about to run it again: the unit is
    // not serving until it has.
    const std::string command = watchdog(1, 15);
    serving(command);
    machine.watchdog.activeState = "activating";
    machine.watchdog.subState = "auto-restart";
    machine.watchdog.rounds = 3;
    world.watchdogTimeouts = Answer::failed;
    world.watchdogEnabledValue = true;
    world.unitSignals = false;
    watchdogSignal("RebootTimeout", 15);
    standin::systemdRound(*converger);
    EXPECT_FALSE(converger->settled());
    EXPECT_EQ(watchdogNotes(), Events{});
    // The timer finds it running once systemd has run it again.
    EXPECT_GE(standin::settle(*converger), 1);
    EXPECT_TRUE(converger->settled());
    // systemd brought it back itself: nothing stopped or started.
    EXPECT_EQ(events, Events{});
    EXPECT_EQ(watchdogNotes(), Events{alreadyRunning});
}

struct StartupCase
{
    const char* what;
    standin::WatchdogUnit unit;
    Answer timeouts;
    bool enabled;
    Events done;
    std::string servingAfter;
};

TEST_F(HandlersTest, StartupBringsTheWatchdogUnitToTheSettings)
{
    const std::string wanted = watchdog(30, 60);
    const std::string other = watchdog(1, 15);
    const StartupCase cases[] = {
        {"no unit: the command starts",
         {},
         Answer::value,
         true,
         {"watchdog " + wanted},
         wanted},
        {"the command running: left alone",
         standin::runningUnit(wanted),
         Answer::value,
         true,
         {},
         wanted},
        {"another command: replaced",
         standin::runningUnit(other),
         Answer::value,
         true,
         {stopWatchdog, "watchdog " + wanted},
         wanted},
        {"disabled: the command stops",
         standin::runningUnit(wanted),
         Answer::value,
         false,
         {stopWatchdog},
         ""},
        {"timeouts unreadable: the unit left as it is",
         standin::runningUnit(other),
         Answer::failed,
         true,
         {},
         other},
    };
    for (const StartupCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        machine.watchdog = c.unit;
        world.watchdogTimeouts = c.timeouts;
        world.refresh = 30;
        world.reboot = 60;
        world.watchdogEnabledValue = c.enabled;
        runStartupAction(*converger);
        standin::settle(*converger);
        EXPECT_TRUE(converger->settled());
        Events done;
        std::copy_if(events.begin(), events.end(), std::back_inserter(done),
                     [](const std::string& e) {
                         return e.starts_with("watchdog ") ||
                                e.starts_with(stopWatchdog) || e == stepFailed;
                     });
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(machine.watchdog.command, c.servingAfter);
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
