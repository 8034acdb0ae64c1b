// SPDX-License-Identifier: Apache-2.0
// policy_agent's handlers and start-up action as tables, each case on a
// fresh agent over fresh recording effects (the shell's iptables acting on
// a count of drop rules by port, a model of systemd keeping the watchdog
// unit, the settings service's answers as each case says): what each
// signal makes the agent do outside itself, the entries it writes for what
// failed, and how the watchdog converger brings the unit to the settings
// through a slow, silent or refusing systemd.
#include "agent.hpp"
#include "handlers.hpp"
#include "message_factory.hpp"
#include "recording_effects.hpp"
#include "startup.hpp"
#include "watchdog_unit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korv::policy
{
namespace
{

using standin::Answer;
using Events = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Unique bus name that fresh() makes the settings service's owner; changed() sends as this name
// unless a case passes another sender.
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
// Expected strings that begin with a digit are journal entries as the recording effects list them,
// the priority and then the message; 3, 5 and 6 are the syslog levels err, notice and info.
constexpr const char* ignored =
    "3 Ignored a settings signal not sent by the settings service";
// The event recorded when the converger asks systemd to stop the watchdog unit; a start is
// recorded as "watchdog " followed by the unit's command.
constexpr const char* stopWatchdog = "stop korv-bmc-watchdog.service";
constexpr const char* stepFailed = "3 Watchdog unit step failed, retrying";
constexpr const char* alreadyRunning = "6 Watchdog command already running";
constexpr const char* recovered = "5 Watchdog unit recovered";
constexpr const char* commandStopped = "6 Watchdog command stopped";

// Builds the event a drop rule's iptables command records. Comparing against a std::string
// compares the text, not the pointer. Only the check ("-C") sends its stderr to /dev/null, so
// iptables("-C", "22") ends in " 2>/dev/null", while iptables("-A", "22") is "run iptables -A
// INPUT -p tcp --dport 22 -j DROP".
std::string iptables(const char* option, const char* port)
{
    std::string command = std::string("run iptables ") + option +
                          " INPUT -p tcp --dport " + port + " -j DROP";
    return option == std::string("-C") ? command + " 2>/dev/null" : command;
}

// The command line the watchdog unit should run: watchdog(30, 60) gives "watchdog -t 30 -T 60
// /dev/watchdog1". A start of it is therefore recorded as "watchdog watchdog -t 30 -T 60
// /dev/watchdog1".
std::string watchdog(uint64_t refresh, uint64_t reboot)
{
    return "watchdog -t " + std::to_string(refresh) + " -T " +
           std::to_string(reboot) + " /dev/watchdog1";
}

/** One agent and what it acts on: made afresh for each case. */
struct Rig
{
    // Declared before agent so it is constructed first and destroyed last, because agent is built
    // over it.
    standin::RecordingEffects effects;
    Agent agent{effects};
};

class HandlersTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        fresh();
    }

    /** A new agent over new effects; the settings service is owner and
     *  the senders run as root until a case says otherwise. */
    void fresh()
    {
        // The old rig is destroyed before the new one is made, so two agents never exist at once.
        rig.reset();
        rig = std::make_unique<Rig>();
        world().settingsOwner = owner;
        world().senderUid = 0;
    }

    standin::World& world()
    {
        return rig->effects.world;
    }
    standin::Machine& machine()
    {
        return rig->effects.machine;
    }
    Events& events()
    {
        return rig->effects.events;
    }
    WatchdogConverger& converger()
    {
        return rig->agent.watchdog;
    }
    // Runs the recording effects until the converger has no more work, and returns a count that
    // the cases compare with the number of times the converger's timer had to fire.
    int settle()
    {
        return rig->effects.settle(converger());
    }
    // Advances the model of systemd by one round for the converger, so a case can stop partway
    // through a slow stop or a retry.
    bool systemdRound()
    {
        return rig->effects.systemdRound(converger());
    }

    /** Runs handler on msg as the bus would, with the agent as its user
     *  data; every handler returns 0. */
    void handle(sd_bus_message_handler_t handler, const dbus::Message& msg)
    {
        // Passes the raw message, the agent as user data and no error object, as the bus would.
        EXPECT_EQ(handler(msg.get(), &rig->agent, nullptr), 0);
    }

    /** The settings service's watchdog signal of one timeout, handled. */
    void watchdogSignal(const char* property, uint64_t value)
    {
        handle(onBmcWatchdogChanged,
               changed(watchdogPath, watchdogInterface, property, 't', value));
    }

    /** The converger settled on command (empty: none) with its unit. */
    void serving(const std::string& command)
    {
        // The service's timeouts read as failed, so the converger falls back on the values it
        // holds; the unit is enabled only when there is a command to serve.
        world().refresh = 0;
        world().watchdogTimeouts = Answer::failed;
        world().watchdogEnabledValue = !command.empty();
        if (!command.empty())
        {
            // The unit already runs the command, so serving it needs no stop or start.
            machine().watchdog = standin::runningUnit(command);
        }
        converger().serve(command.empty()
                              ? std::nullopt
                              : std::optional<std::string>(command));
        // Events and journal are cleared only after settling, so a case that calls serving() sees
        // only what its own steps cause.
        settle();
        events().clear();
        rig->effects.journal.clear();
    }

    /** The journal entries of the watchdog converger so far, as "PRIORITY
     *  MESSAGE". */
    std::vector<std::string> watchdogNotes()
    {
        std::vector<std::string> notes;
        for (const standin::JournalEntry& entry : rig->effects.journal)
        {
            // "atchdog" matches both "Watchdog ..." and the started command's own entry "watchdog
            // -t ...". Entries whose message starts with "/" are left out.
            if (entry.message.find("atchdog") != std::string::npos &&
                !entry.message.starts_with("/"))
            {
                notes.push_back(entry.shown());
            }
        }
        return notes;
    }

    /** The entries whose message is message. */
    std::vector<standin::JournalEntry> entries(const std::string& message)
    {
        std::vector<standin::JournalEntry> found;
        // Matches the whole message exactly, so an entry whose message only contains message is
        // not counted.
        std::ranges::copy_if(rig->effects.journal, std::back_inserter(found),
                             [&](const standin::JournalEntry& entry) {
                                 return entry.message == message;
                             });
        return found;
    }

    /** One PropertiesChanged of a single property, as sender sent it. */
    template <typename T>
    dbus::Message changed(const char* path, const char* interface,
                          const char* name, char type, T value,
                          const char* sender = owner)
    {
        // A one-character D-Bus signature, for example "s" for a string or "b" for a boolean, is
        // used as the variant's type.
        const char signature[] = {type, '\0'};
        return factory.signal(
            path,
            [&](sd_bus_message* m) {
                // The body of a PropertiesChanged signal: the interface name, a dictionary of one
                // entry mapping name to a variant of value, and an empty array of invalidated
                // properties (the trailing 0).
                dbus::test::built(sd_bus_message_append(m, "sa{sv}as",
                                                        interface, 1, name,
                                                        signature, value, 0),
                                  "sd_bus_message_append");
            },
            sender);
    }

    dbus::test::MessageFactory factory;
    std::unique_ptr<Rig> rig;
};

/** How iptables misbehaves in a firewall case. */
enum class Iptables
{
    // iptables answers every call as asked.
    works,
    // The -C check itself fails, so the agent cannot tell whether the rule is there.
    checkFails,
    // Every -A or -D fails.
    changeFails,
    // Each deletion seems to work, but the rule is still there at the next check.
    rulesComeBack,
};

struct FirewallCase
{
    // Label shown by SCOPED_TRACE when the case fails.
    const char* what;
    const char* path;
    const char* state;
    // Copies of each port's drop rule before the signal.
    std::map<std::string, int> rulesBefore;
    Iptables iptables;
    // Commands and error entries recorded, in order.
    Events done;
    // Copies of each port's rule afterwards; ports not listed here are not checked.
    std::map<std::string, int> rulesAfter;
};

/** Every deletion of port's rule the agent tries before it gives up on a
 *  rule that keeps coming back, each after its check, and the last check. */
Events deletionsThatDoNotLast(const char* port)
{
    Events done;
    // Sixteen rounds of a check that finds the rule and a deletion that does not last, then one
    // more check, 33 events in all, after which the agent gives up.
    for (int i = 0; i < 16; ++i)
    {
        done.push_back(iptables("-C", port));
        done.push_back(iptables("-D", port));
    }
    done.push_back(iptables("-C", port));
    return done;
}

TEST_F(HandlersTest, FirewallHoldsOneRuleWhileDisabledAndNoneWhileEnabled)
{
    // The rounds of vain deletions are followed by the error entry that ends them; the rule is
    // still counted afterwards.
    Events comingBack = deletionsThatDoNotLast("443");
    comingBack.emplace_back("3 Drop rules keep coming back, port left closed");
    // A disabled service should have exactly one drop rule on its port (22 for ssh, 443 for https)
    // and an enabled one none. Each deletion is followed by a fresh check, so two copies take two
    // check and delete pairs and a final check that finds none. A failing deletion stops the loop
    // with both copies still there. Another object below the services, or a state that is neither
    // enabled nor disabled, leaves iptables untouched.
    const FirewallCase cases[] = {
        {"disabled adds the missing rule",
         ssh,
         disabled,
         {},
         Iptables::works,
         {iptables("-C", "22"), iptables("-A", "22")},
         {{"22", 1}}},
        {"disabled again adds none",
         ssh,
         disabled,
         {{"22", 1}},
         Iptables::works,
         {iptables("-C", "22")},
         {{"22", 1}}},
        {"enabled deletes every copy",
         https,
         enabled,
         {{"443", 2}},
         Iptables::works,
         {iptables("-C", "443"), iptables("-D", "443"), iptables("-C", "443"),
          iptables("-D", "443"), iptables("-C", "443")},
         {{"443", 0}}},
        {"enabled with no rule runs only the check",
         https,
         enabled,
         {},
         Iptables::works,
         {iptables("-C", "443")},
         {{"443", 0}}},
        {"a check that fails changes nothing",
         ssh,
         disabled,
         {},
         Iptables::checkFails,
         {iptables("-C", "22"),
          "3 Could not check the firewall, left as it is"},
         {{"22", 0}}},
        {"an append that fails is an error",
         ssh,
         disabled,
         {},
         Iptables::changeFails,
         {iptables("-C", "22"), iptables("-A", "22"),
          "3 Changing the firewall failed"},
         {{"22", 0}}},
        {"a deletion that fails is an error, and the rest are not tried",
         https,
         enabled,
         {{"443", 2}},
         Iptables::changeFails,
         {iptables("-C", "443"), iptables("-D", "443"),
          "3 Changing the firewall failed"},
         {{"443", 2}}},
        {"a rule that keeps coming back is given up on",
         https,
         enabled,
         {{"443", 1}},
         Iptables::rulesComeBack,
         comingBack,
         {{"443", 1}}},
        {"another object below the services",
         "/xyz/openbmc_project/control/service/telnet",
         disabled,
         {},
         Iptables::works,
         {},
         {}},
        {"another state",
         ssh,
         "xyz.openbmc_project.Control.Service.Attributes.SupportedStates."
         "unknown",
         {},
         Iptables::works,
         {},
         {}},
    };
    for (const FirewallCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts from a new agent, so no rule counts or flags carry over from the case
        // before.
        fresh();
        machine().dropRules = c.rulesBefore;
        world().firewallCheckFails = c.iptables == Iptables::checkFails;
        world().firewallChangeFails = c.iptables == Iptables::changeFails;
        world().dropRulesComeBack = c.iptables == Iptables::rulesComeBack;
        // Every case sends its state as the string property "Functional" of the service's
        // attributes interface.
        handle(onServiceAttributesChanged,
               changed(c.path, serviceInterface, "Functional", 's', c.state));
        EXPECT_EQ(events(), c.done);
        // operator[] reads a port that has no entry as 0, so "no rule" and "never touched" compare
        // alike.
        for (const auto& [port, copies] : c.rulesAfter)
        {
            EXPECT_EQ(machine().dropRules[port], copies) << "port " << port;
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
    // The sender must equal the owner's unique name exactly: a prefix match in either direction,
    // an empty owner name (nobody owns it) or a missing sender all make the handler write the
    // ignored entry instead of acting.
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
        fresh();
        world().settingsOwner = c.owner;
        handle(onServiceAttributesChanged,
               changed(ssh, serviceInterface, "Functional", 's', disabled,
                       c.sender));
        // An ssh "disabled" signal that is heard checks port 22 and, finding no rule, appends one.
        const Events acted = {iptables("-C", "22"), iptables("-A", "22")};
        EXPECT_EQ(events(), c.acts ? acted : Events{ignored});
    }
}

struct WatchdogCase
{
    const char* what;
    /** The watchdog unit before the signal. */
    standin::WatchdogUnit unit;
    // How the settings service answers the agent's own read of both timeouts; refresh and reboot
    // are what it returns when it answers with a value.
    Answer timeouts;
    uint64_t refresh;
    uint64_t reboot;
    // The watchdog's Enabled setting as the service reports it.
    bool enabled;
    /** Calls on the watchdog unit of one kind refused before the first
     *  one answers. */
    int refusals;
    standin::UnitCall::Kind refused;
    // The property the signal changes, RefreshTimeout or RebootTimeout, and its new value.
    const char* property;
    uint64_t value;
    /** What reached systemd and the journal's errors, in order. */
    Events done;
    /** The command the unit serves afterwards; empty: no unit. */
    std::string servingAfter;
    /** The converger's entries, in order. */
    Events notes;
};

// A loaded unit running command in the given active and sub states, as systemd would report it.
standin::WatchdogUnit unitIn(const std::string& command, const char* active,
                             const char* sub)
{
    return standin::WatchdogUnit{true, command, active, sub, 0};
}

TEST_F(HandlersTest, WatchdogServesTheCurrentTimeoutsOnce)
{
    const std::string running = watchdog(30, 60);
    const standin::WatchdogUnit runningUnit = standin::runningUnit(running);
    // After a signal the converger should bring the unit to exactly one command. An unchanged
    // command gets no stop or start. A changed one is stopped before the new one starts. Disabled,
    // or a timeout of 0, stops the command. A unit of the right command that is not in the running
    // sub-state is restarted. With the service unreadable, the signal's value is paired with the
    // agent's held timeout, so watchdog(7, 15) shows that a fresh agent holds a reboot timeout of
    // 15. Refused calls are retried: the failure is written once, then "recovered" once the unit
    // serves.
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
        // Rebuilding the rig between cases also resets the converger's held timeouts and its
        // failure state.
        fresh();
        machine().watchdog = c.unit;
        world().watchdogTimeouts = c.timeouts;
        world().refresh = c.refresh;
        world().reboot = c.reboot;
        world().watchdogEnabledValue = c.enabled;
        world().refusals = c.refusals;
        world().refusedCall = c.refused;
        watchdogSignal(c.property, c.value);
        // The handler only sets the goal: systemd has not been asked yet.
        EXPECT_EQ(events(), Events{});
        // The unit must still hold its old command, which shows the handler did not touch systemd.
        EXPECT_EQ(machine().watchdog.command, c.unit.command);
        settle();
        EXPECT_TRUE(converger().settled());
        EXPECT_EQ(events(), c.done);
        // A unit stays loaded only when a command should be serving; with none to serve it is gone
        // altogether.
        EXPECT_EQ(machine().watchdog.loaded, !c.servingAfter.empty());
        EXPECT_EQ(machine().watchdog.command, c.servingAfter);
        EXPECT_EQ(machine().watchdog.subState,
                  c.servingAfter.empty() ? "" : "running");
        EXPECT_EQ(watchdogNotes(), c.notes);
        // No case may start the new command while an old unit is still loaded.
        EXPECT_EQ(machine().startsOverLoadedUnit, 0);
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
        fresh();
        // The agent starts out serving watchdog(1, 15), so the signal below asks for watchdog(1,
        // 60).
        serving(watchdog(1, 15));
        // The old unit takes eight systemd rounds to stop; the four rounds below leave it still
        // deactivating.
        world().stopRounds = 8;
        world().unitSignals = c.signals;
        // With the service's timeouts unreadable, each signal's reboot timeout is paired with the
        // held refresh timeout of 1.
        world().watchdogTimeouts = Answer::failed;
        world().watchdogEnabledValue = true;
        watchdogSignal("RebootTimeout", 60);
        for (int round = 0; round < 4; ++round)
        {
            // The second change comes in the round given by roundsBefore: before the first round
            // the list call is still out, after it the stop is.
            if (round == c.roundsBefore && c.secondReboot != 0)
            {
                watchdogSignal("RebootTimeout", c.secondReboot);
            }
            systemdRound();
        }
        // After four rounds only the stop has reached systemd; a second change never stops the old
        // unit twice.
        EXPECT_EQ(events(), Events{stopWatchdog});
        EXPECT_EQ(machine().watchdog.activeState, "deactivating");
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
        handle(onPciTemperatureCritical, alarm);
        // The alarm's shutdown target starts at once while the old watchdog unit is still
        // stopping, so that handler does not wait for the converger.
        EXPECT_EQ(events(),
                  (Events{stopWatchdog, "start obmc-host-shutdown@0.target"}));
        // A second change wins over the first one, so the new command uses its reboot timeout.
        const uint64_t reboot = c.secondReboot != 0 ? c.secondReboot : 60;
        EXPECT_GE(settle(), c.timerFirings);
        EXPECT_TRUE(converger().settled());
        EXPECT_EQ(events(),
                  (Events{stopWatchdog, "start obmc-host-shutdown@0.target",
                          "watchdog " + watchdog(1, reboot)}));
        EXPECT_EQ(machine().watchdog.command, watchdog(1, reboot));
        EXPECT_EQ(machine().startsOverLoadedUnit, 0);
    }
}

TEST_F(HandlersTest, WatchdogRetriesBackOffToTenSecondsAndSayItOnce)
{
    serving(watchdog(1, 15));
    // Far more refusals than the case makes calls, so every call on the unit is refused throughout
    // the loop.
    world().refusals = 1000;
    world().watchdogTimeouts = Answer::failed;
    world().watchdogEnabledValue = true;
    watchdogSignal("RebootTimeout", 60);
    // 1, 2, 4, 8, then every 10 s: each retry is due within its bound and
    // more than half of it away.
    const uint64_t bounds[] = {1, 2, 4, 8, 10, 10, 10};
    for (uint64_t bound : bounds)
    {
        SCOPED_TRACE(bound);
        systemdRound();
        ASSERT_TRUE(converger().timer().armed());
        const uint64_t remaining =
            converger().timer().remaining(dbus::monotonicUsec());
        // For a bound of 4 the time left must lie above 2 000 000 and at most 4 000 000
        // microseconds.
        EXPECT_LE(remaining, bound * 1000000);
        EXPECT_GT(remaining, bound * 500000);
        // A time close to the largest value is always due, so each retry fires at once, without
        // waiting.
        converger().timer().fireIfDue(UINT64_MAX - 1);
    }
    // Seven refused rounds write the step failure only once.
    EXPECT_EQ(events(), Events{stepFailed});
    // No step ever got through, so the old command is still serving.
    EXPECT_EQ(machine().watchdog.command, watchdog(1, 15));
    world().refusals = 0;
    settle();
    EXPECT_EQ(machine().watchdog.command, watchdog(1, 60));
    // Once refusals stop, the pending change goes through and the recovery is written a single
    // time.
    EXPECT_EQ(std::ranges::count(watchdogNotes(), recovered), 1);
    // A new episode of failures is said again.
    world().refusals = 2;
    // Two refusals make a new episode of failures, so the step failure is written again before the
    // stop and start for watchdog(1, 90).
    watchdogSignal("RebootTimeout", 90);
    settle();
    EXPECT_EQ(events(), (Events{stepFailed, stopWatchdog,
                                "watchdog " + watchdog(1, 60), stepFailed,
                                stopWatchdog, "watchdog " + watchdog(1, 90)}));
}

TEST_F(HandlersTest, WatchdogProcessDeadIsNotReportedRunning)
{
    // The process ended and systemd is about to run it again: the unit is
    // not serving until it has.
    const std::string command = watchdog(1, 15);
    serving(command);
    // The unit has the serving command but is in systemd's auto-restart state, with rounds set to
    // 3 on it.
    machine().watchdog.activeState = "activating";
    machine().watchdog.subState = "auto-restart";
    machine().watchdog.rounds = 3;
    world().watchdogTimeouts = Answer::failed;
    world().watchdogEnabledValue = true;
    world().unitSignals = false;
    // With the timeouts unreadable, the signal's reboot timeout of 15 and the held refresh of 1
    // give the command that is already loaded.
    watchdogSignal("RebootTimeout", 15);
    systemdRound();
    // After one round the converger must not settle or write "already running" while the unit is
    // still auto-restarting.
    EXPECT_FALSE(converger().settled());
    EXPECT_EQ(watchdogNotes(), Events{});
    // The timer finds it running once systemd has run it again.
    EXPECT_GE(settle(), 1);
    EXPECT_TRUE(converger().settled());
    // systemd brought it back itself: nothing stopped or started.
    EXPECT_EQ(events(), Events{});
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
    // At start-up the service's timeouts are 30 and 60. An unreadable answer leaves the unit
    // running another command untouched, where a signal with the same failure would fall back on
    // the held values.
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
        fresh();
        machine().watchdog = c.unit;
        world().watchdogTimeouts = c.timeouts;
        world().refresh = 30;
        world().reboot = 60;
        world().watchdogEnabledValue = c.enabled;
        // runStartupAction only sets the converger's goal; settle() lets systemd and the timer
        // carry it out.
        runStartupAction(rig->agent);
        settle();
        EXPECT_TRUE(converger().settled());
        Events done;
        // The start-up action also starts IPMI's target and checks the firewall, so only the
        // watchdog's starts, stops and step failures are compared.
        std::copy_if(events().begin(), events().end(), std::back_inserter(done),
                     [](const std::string& e) {
                         return e.starts_with("watchdog ") ||
                                e.starts_with(stopWatchdog) || e == stepFailed;
                     });
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(machine().watchdog.command, c.servingAfter);
    }
}

struct StartupFailureCase
{
    const char* what;
    // Changes the world's default answers for one case; the loop sets its defaults before calling
    // it.
    void (*arrange)(standin::World& world);
    Events done;
};

TEST_F(HandlersTest, StartupSaysWhatFailedAndGoesOn)
{
    const std::string ipmi = "start ipmi-oob-support.target";
    const std::string sshCheck = iptables("-C", "22");
    const std::string httpsCheck = iptables("-C", "443");
    const std::string started = "watchdog " + watchdog(30, 60);
    // The start-up action goes on after each failure. A call that could not be built writes a
    // priority-3 entry for its step. A failed answer to the IPMI read still starts the target, and
    // failed service reads leave their checks out. A failed read of the watchdog timeouts leaves
    // the watchdog alone until the timeouts are announced. When systemd refuses every call, the
    // IPMI start is tried and fails, and the watchdog start ends in the step failure.
    const StartupFailureCase cases[] = {
        {"all answered",
         [](standin::World&) {},
         {ipmi, sshCheck, httpsCheck, started}},
        {"the IPMI setting's call not built",
         [](standin::World& w) { w.ipmiSupport = Answer::notBuilt; },
         {"3 Applying the IPMI support setting at start-up failed", sshCheck,
          httpsCheck, started}},
        {"the IPMI setting's call failed: counted as functional",
         [](standin::World& w) {
             w.ipmiSupport = Answer::failed;
             w.ipmiSupportValue = false;
         },
         {ipmi, sshCheck, httpsCheck, started}},
        {"systemd refuses every call",
         [](standin::World& w) { w.unitCallFails = true; },
         {ipmi, "3 Applying the IPMI support setting at start-up failed",
          sshCheck, httpsCheck, stepFailed}},
        {"the service settings' calls not built",
         [](standin::World& w) { w.serviceStates = Answer::notBuilt; },
         {ipmi, "3 Reading a service setting at start-up failed",
          "3 Reading a service setting at start-up failed", started}},
        {"the service settings' calls failed: their entries are the queries'",
         [](standin::World& w) { w.serviceStates = Answer::failed; },
         {ipmi, started}},
        {"systemd's unit signals refused",
         [](standin::World& w) { w.unitSubscriptionFails = true; },
         {ipmi, sshCheck, httpsCheck,
          "3 Subscribing to systemd's unit signals failed", started}},
        {"the watchdog timeouts' call not built",
         [](standin::World& w) { w.watchdogTimeouts = Answer::notBuilt; },
         {ipmi, sshCheck, httpsCheck,
          "3 Reading the watchdog settings at start-up failed"}},
        {"the watchdog timeouts' call failed: left to their announcement",
         [](standin::World& w) { w.watchdogTimeouts = Answer::failed; },
         {ipmi, sshCheck, httpsCheck}},
        {"the watchdog's Enabled call not built",
         [](standin::World& w) { w.watchdogEnabled = Answer::notBuilt; },
         {ipmi, sshCheck, httpsCheck,
          "3 Applying the watchdog settings at start-up failed"}},
    };
    for (const StartupFailureCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh();
        // Defaults are set before arrange so that a case can override them, as the timeouts cases
        // do.
        world().watchdogTimeouts = Answer::value;
        world().refresh = 30;
        world().reboot = 60;
        c.arrange(world());
        runStartupAction(rig->agent);
        settle();
        EXPECT_EQ(events(), c.done);
        // Each error says why.
        for (const standin::JournalEntry& entry : rig->effects.journal)
        {
            // Priorities 3 and below are err and more severe; each of them must carry exactly one
            // non-empty ERROR field.
            if (entry.priority <= 3)
            {
                ASSERT_EQ(entry.fields.size(), 1U) << entry.message;
                EXPECT_EQ(entry.fields[0].first, "ERROR") << entry.message;
                EXPECT_NE(entry.fields[0].second, "") << entry.message;
            }
        }
    }
}

TEST_F(HandlersTest, IpmiSupportStartsOrStopsItsTarget)
{
    struct Case
    {
        const char* what;
        bool functional;
        bool refused;
        Events done;
    };
    // A refused call is written under the handler's own name, after the start that was tried.
    const Case cases[] = {
        {"functional starts the target",
         true,
         false,
         {"start ipmi-oob-support.target"}},
        {"not functional stops it",
         false,
         false,
         {"stop ipmi-oob-support.target"}},
        {"a call systemd refuses is the handler's error",
         true,
         true,
         {"start ipmi-oob-support.target", "3 onIpmiSupportChanged"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh();
        world().unitCallFails = c.refused;
        handle(onIpmiSupportChanged,
               changed(ipmiPath, ipmiInterface, "Functional", 'b',
                       static_cast<int>(c.functional)));
        EXPECT_EQ(events(), c.done);
    }
}

constexpr const char* totalPowerPath =
    "/xyz/openbmc_project/sensors/power/total_power";
constexpr const char* sensorValueInterface = "xyz.openbmc_project.Sensor.Value";
// Sensor signals come from this name, not the settings owner; their handlers check that the
// sender's user is root.
constexpr const char* user = ":1.7";

/** A total power reading handled, sent by user, with an enabled cap of
 *  200 W unless the case set another. */
template <typename T>
void totalPower(HandlersTest& t, char type, T value)
{
    // Whatever cap applies is set on the world beforehand; the case sets it, not this helper.
    t.handle(onTotalPowerChanged,
             t.changed(totalPowerPath, sensorValueInterface, "Value", type,
                       value, user));
}

/** A raised critical PCI alarm handled, sent by user. */
void pciAlarm(HandlersTest& t)
{
    t.handle(onPciTemperatureCritical,
             t.changed("/xyz/openbmc_project/sensors/temperature/temp_pci",
                       "xyz.openbmc_project.Sensor.Threshold.Critical",
                       "CriticalAlarmHigh", 'b', 1, user));
}

/** ssh's service set to state, handled. */
void sshSetTo(HandlersTest& t, const char* state)
{
    t.handle(onServiceAttributesChanged,
             t.changed(ssh, serviceInterface, "Functional", 's', state));
}

struct TotalPowerCase
{
    const char* what;
    void (*arrange)(standin::World& world);
    Events done;
};

TEST_F(HandlersTest, TotalPowerActsOnlyOnWhatItCanRead)
{
    // An int64 reading of 250000000 counts as 250 W here, above the enabled 200 W cap, so the
    // alarm command runs. A failed or negative power state writes the query's error, and a call
    // that could not be built writes the handler's name. A failed cap read records nothing more. A
    // sender that is not root is ignored.
    const TotalPowerCase cases[] = {
        {"above the enabled cap: the alarm",
         [](standin::World&) {},
         {std::string("run ") + powerCapAlarmCommand}},
        {"the power state's call failed",
         [](standin::World& w) { w.powerState = Answer::failed; },
         {"3 Error while get_power_state"}},
        {"a negative power state",
         [](standin::World& w) { w.powerStateValue = -1; },
         {"3 Error while get_power_state"}},
        {"the power state's call not built",
         [](standin::World& w) { w.powerState = Answer::notBuilt; },
         {"3 onTotalPowerChanged"}},
        {"the cap's call failed: its entry is the query's",
         [](standin::World& w) { w.powerCap = Answer::failed; },
         {}},
        {"the cap's call not built",
         [](standin::World& w) { w.powerCap = Answer::notBuilt; },
         {"3 onTotalPowerChanged"}},
        {"a sender that is not root",
         [](standin::World& w) { w.senderUid = 1000; },
         {"3 Ignored a signal whose sender is not root"}},
    };
    for (const TotalPowerCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh();
        // Set before arrange, so every case starts from an enabled 200 W cap.
        world().cap = 200;
        world().capEnabled = true;
        c.arrange(world());
        totalPower(*this, 'x', int64_t{250000000});
        EXPECT_EQ(events(), c.done);
    }
}

struct EntryCase
{
    const char* what;
    // What the case does on the fixture before its entry is looked up.
    std::function<void(HandlersTest&)> act;
    int priority;
    // The exact message that must appear exactly once in the journal.
    const char* message;
    // The entry's fields, compared as an ordered list of name and value pairs.
    Fields fields;
};

TEST_F(HandlersTest, EntriesCarryTheirFields)
{
    // Scale for int64 readings in this test: 150 * watts stands for 150 W, below a cap of 200.
    constexpr int64_t watts = 1000000;
    // Each case makes one entry and fixes its priority and all of its fields. A failing iptables
    // run gives the command without "run" and its STATUS of 4. A rejected sender names SENDER,
    // with UID and an ERROR when its user cannot be looked up. A reading below the cap gives the
    // CAP field as the enabled flag followed by PCAP and PSTATE, for example "1PCAP=200PSTATE=1",
    // with OpenBMC's unset cap shown as 4294967295. A double reading of 250.5 over the cap shows
    // as 250 in TOTALPWR.
    const EntryCase cases[] = {
        {"a firewall check that fails",
         [](HandlersTest& t) {
             t.world().firewallCheckFails = true;
             sshSetTo(t, disabled);
         },
         3,
         "Could not check the firewall, left as it is",
         {{"COMMAND", "iptables -C INPUT -p tcp --dport 22 -j DROP "
                      "2>/dev/null"},
          {"STATUS", "4"}}},
        {"a firewall change that fails",
         [](HandlersTest& t) {
             t.world().firewallChangeFails = true;
             sshSetTo(t, disabled);
         },
         3,
         "Changing the firewall failed",
         {{"COMMAND", "iptables -A INPUT -p tcp --dport 22 -j DROP"},
          {"STATUS", "4"}}},
        {"a firewall change as it ran",
         [](HandlersTest& t) { sshSetTo(t, disabled); },
         6,
         "iptables -A INPUT -p tcp --dport 22 -j DROP",
         {}},
        {"a port already as asked",
         [](HandlersTest& t) { sshSetTo(t, enabled); },
         6,
         "Port already open",
         {{"PORT", "22"}}},
        {"a drop rule that keeps coming back",
         [](HandlersTest& t) {
             t.machine().dropRules["22"] = 1;
             t.world().dropRulesComeBack = true;
             sshSetTo(t, enabled);
         },
         3,
         "Drop rules keep coming back, port left closed",
         {{"PORT", "22"}}},
        {"a settings signal from another sender",
         [](HandlersTest& t) {
             t.world().settingsOwner = ":1.9";
             sshSetTo(t, disabled);
         },
         3,
         "Ignored a settings signal not sent by the settings service",
         {{"SENDER", owner}}},
        {"a sensor signal from a user",
         [](HandlersTest& t) {
             t.world().senderUid = 1000;
             pciAlarm(t);
         },
         3,
         "Ignored a signal whose sender is not root",
         {{"SENDER", user}, {"UID", "1000"}}},
        {"a sensor signal whose sender's user is unknown",
         [](HandlersTest& t) {
             t.world().senderUid.reset();
             pciAlarm(t);
         },
         3,
         "Ignored a signal whose sender is not root",
         {{"SENDER", user}, {"UID", ""}, {"ERROR", "lookup failed"}}},
        {"a total power reading out of range",
         [](HandlersTest& t) {
             totalPower(t, 'd', std::numeric_limits<double>::infinity());
         },
         3,
         "Ignored a total power reading out of range",
         {{"VALUE", "inf"}}},
        {"a total power reading beside the cap",
         [](HandlersTest& t) {
             t.world().cap = 200;
             t.world().capEnabled = true;
             totalPower(t, 'x', 150 * watts);
         },
         7,
         "Total Power Signal",
         {{"CAP", "1PCAP=200PSTATE=1"}}},
        {"OpenBMC's unset cap, as the unsigned value it is",
         [](HandlersTest& t) {
             t.world().cap = 4294967295U;
             t.world().powerStateValue = 0;
             totalPower(t, 'x', 150 * watts);
         },
         7,
         "Total Power Signal",
         {{"CAP", "0PCAP=4294967295PSTATE=0"}}},
        {"the power cap reached",
         [](HandlersTest& t) {
             t.world().cap = 200;
             t.world().capEnabled = true;
             totalPower(t, 'd', 250.5);
         },
         6,
         "Power consumption has exceeded power cap value Please shutdown "
         "the OS\n",
         {{"TOTALPWR", "250 PCAP=200"}}},
        {"a handler's step that fails",
         [](HandlersTest& t) {
             t.world().unitCallFails = true;
             pciAlarm(t);
         },
         3,
         "onPciTemperatureCritical",
         {{"ERROR", dbus::SdBusError(-EIO, "sd_bus_call noreply").what()}}},
        {"a watchdog command found running",
         [](HandlersTest& t) {
             // Signal and settle run with the timeouts unreadable, so reboot 15 with the held
             // refresh of 1 gives the command already running.
             t.machine().watchdog = standin::runningUnit(watchdog(1, 15));
             t.watchdogSignal("RebootTimeout", 15);
             t.settle();
         },
         6,
         "Watchdog command already running",
         {{"COMMAND", watchdog(1, 15)}}},
    };
    for (const EntryCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        fresh();
        // Set before act, so a case that sends a watchdog signal pairs its value with the held
        // timeout.
        world().watchdogTimeouts = Answer::failed;
        c.act(*this);
        const std::vector<standin::JournalEntry> found = entries(c.message);
        // Exactly one entry: a second copy of the message, or none at all, fails the case.
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].priority, c.priority);
        EXPECT_EQ(found[0].fields, c.fields);
    }
}

} // namespace
} // namespace korv::policy
