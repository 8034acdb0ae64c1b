// SPDX-License-Identifier: Apache-2.0
// policy_agent's five PropertiesChanged handlers, whole, over the agent's
// recording effects (recording_effects.hpp, which its unit tests use too)
// for the bus calls, the sender lookups, the shell and the journal, on a
// run of signals built from the input. The handlers keep state across
// signals (the watchdog timeouts, the power-cap latch), and so does the
// model here; each input starts with a fresh agent and a fresh model.
//
// Input, per signal: a byte choosing the handler, its object and the
// sender's unique name; a byte choosing who owns the settings service, the
// sender's user and how the watchdog query ends; a byte of one field each
// for the unit call, the power state and power cap queries and their
// values; a byte for the stand-in systemd keeping the watchdog unit (how
// long a stopped unit takes to go or an ended process to run again,
// whether its signals reach the agent, how many calls of which kind it
// refuses, whether the command's process ends); four
// bytes of power cap; then the signal's body (signal_input.hpp). Each
// field has bits of its own, so that every combination of answers is as
// near as any other (a host with an enabled cap and both queries
// answered, above all).
//
// Invariant: what the handler does is exactly what a model of the agent,
// written here, expects: the units started or stopped, the firewall,
// watchdog and alarm commands run, and the entries of priority 4 or more
// urgent (the senders ignored among them), each at its priority. In short:
//   - an undecodable body is one error entry naming the handler;
//   - settings signals (firewall, watchdog, IPMI) act only when their
//     sender owns the settings service, and are logged as ignored
//     otherwise; sensor signals that would act (host shutdown, alarm or its
//     release) act only for a root sender, and are logged as ignored
//     otherwise;
//   - a raised PCI critical alarm starts obmc-host-shutdown@0.target, a
//     cleared one does nothing;
//   - the total power, as microwatts (int64) or watts (double; a value not
//     finite or out of range is no reading, with its entry), raises the
//     alarm once per episode of reaching the enabled cap, compared as the
//     unsigned value it is;
//   - ssh's and https's Functional states leave exactly one DROP rule for
//     port 22 or 443 (disabled) or none (enabled), checked with iptables -C
//     first, whatever the rules were; a check that fails changes nothing,
//     and an append or deletion that fails is an error entry, after which
//     nothing else runs;
//   - the watchdog handler only sets the converger's goal, and asks
//     systemd nothing itself: the command with the settings service's
//     timeouts as it reads them, or when it cannot be read the last ones it
//     sent, when the watchdog is enabled and neither is 0, no command
//     otherwise. Then the stand-in systemd and the converger's timer run
//     until the converger settles, and at that quiescent point the unit
//     serves exactly the goal's command with its process running, or no
//     unit is there when the goal is none; on the way a unit is started
//     only with the goal's command, never while another is loaded (two
//     commands at once), and failures are said at most once a kind until
//     the unit is as asked, and a refused call is said (at priority 3)
//     before it; while systemd refuses every call nothing is stopped or
//     started;
//   - IPMI support Functional starts or stops ipmi-oob-support.target;
//   - a failed unit call or a call that cannot be built is the handler's
//     error entry.

#include "actions.hpp"
#include "agent.hpp"
#include "handlers.hpp"
#include "recording_effects.hpp"
#include "signal_input.hpp"
#include "watchdog_unit.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace korv;
using standin::Answer;
using standin::World;

// Two unique names of which one is a prefix of the other, each the owner
// of the settings service in some worlds and the sender in others: only
// the whole name may pass for the owner.
constexpr const char* settingsName = ":1.5";
constexpr const char* otherName = ":1.55";

/** The texts the agent acts on, with near misses: the service states the
 *  firewall follows, another state of the same enumeration, a state cut
 *  short, and one of another interface. */
constexpr const char* knownTexts[] = {
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.enabled",
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.disabled",
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.unknown",
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.",
    "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.enable",
    "xyz.openbmc_project.State.Host.HostState.Running",
};

/** The handlers' state as the model keeps it. */
struct Model
{
    uint64_t refresh = 1;
    uint64_t reboot = 15;
    bool alarmRaised = false;
    /** Whether a watchdog goal was set, and the command (empty: none). */
    bool goalSet = false;
    std::string goal;
    /** Failures said since the unit was last as asked. */
    int failuresSaid = 0;
};

/** One input's agent, over its effects, beside the model of it. */
struct Run
{
    standin::RecordingEffects effects;
    policy::Agent agent{effects};
    Model model;
};

constexpr const char* stepFailedMessage = "Watchdog unit step failed, retrying";
constexpr const char* stepFailed = "3 Watchdog unit step failed, retrying";
constexpr const char* stopWatchdog = "stop korv-bmc-watchdog.service";
constexpr const char* ignoredSender =
    "3 Ignored a signal whose sender is not root";

using Events = std::vector<std::string>;

template <typename T>
std::optional<std::pair<std::string, T>> first(const fuzz::Model& body)
{
    auto map = fuzz::expectedMap<T>(body);
    if (map.empty())
    {
        return std::nullopt;
    }
    return map.front();
}

bool fromSettings(const World& world, const char* sender)
{
    return sender != nullptr && !world.settingsOwner.empty() &&
           world.settingsOwner == sender;
}

const char* const ignoredSettings =
    "3 Ignored a settings signal not sent by the settings service";

Events pciAlarm(const World& world, const fuzz::Model& body)
{
    auto f = first<bool>(body);
    if (!f || f->first != "CriticalAlarmHigh" || !f->second)
    {
        return {};
    }
    if (world.senderUid != 0U)
    {
        return {ignoredSender};
    }
    Events e{"start obmc-host-shutdown@0.target"};
    if (world.unitCallFails)
    {
        e.emplace_back("3 onPciTemperatureCritical");
    }
    return e;
}

/** Whole watts of a reading, or nothing when it is no reading. */
std::optional<int64_t> watts(const dbus::SensorValue& v)
{
    switch (v.kind)
    {
        case dbus::SensorValue::Kind::integer:
            // Microwatts, truncated, the low 32 bits as a signed value.
            return static_cast<int32_t>(static_cast<uint32_t>(
                static_cast<uint64_t>(v.integer / 1000000)));
        case dbus::SensorValue::Kind::real:
        {
            if (!std::isfinite(v.real))
            {
                return std::nullopt;
            }
            const double whole = std::trunc(v.real);
            if (whole < INT32_MIN || whole > INT32_MAX)
            {
                return std::nullopt;
            }
            return static_cast<int64_t>(whole);
        }
        case dbus::SensorValue::Kind::other:
            break;
    }
    return 0;
}

Events totalPower(const World& world, Model& model, const fuzz::Model& body)
{
    auto f = first<dbus::SensorValue>(body);
    if (!f || f->first != "Value")
    {
        return {};
    }
    const std::optional<int64_t> total = watts(f->second);
    if (!total)
    {
        return {"3 Ignored a total power reading out of range"};
    }
    if (world.powerState == Answer::notBuilt)
    {
        return {"3 onTotalPowerChanged"};
    }
    if (world.powerState == Answer::failed)
    {
        return {"3 Error while get_power_state"};
    }
    if (world.powerCap == Answer::notBuilt)
    {
        return {"3 onTotalPowerChanged"};
    }
    if (world.powerCap == Answer::failed)
    {
        return {};
    }
    const bool reached =
        world.capEnabled && *total >= static_cast<int64_t>(world.cap);
    if (reached == model.alarmRaised)
    {
        return {};
    }
    if (world.senderUid != 0U)
    {
        return {ignoredSender};
    }
    model.alarmRaised = reached;
    if (!reached)
    {
        return {};
    }
    return {std::string("run ") + policy::powerCapAlarmCommand};
}

Events serviceAttributes(standin::RecordingEffects& effects,
                         const fuzz::Model& body, const char* sender,
                         const std::string& path)
{
    const World& world = effects.world;
    if (!fromSettings(world, sender))
    {
        return {ignoredSettings};
    }
    auto f = first<std::string>(body);
    if (!f || f->first != "Functional")
    {
        return {};
    }
    const std::string states =
        "xyz.openbmc_project.Control.Service.Attributes.SupportedStates.";
    const char* port = path == "/xyz/openbmc_project/control/service/ssh" ? "22"
                       : path == "/xyz/openbmc_project/control/service/https"
                           ? "443"
                           : nullptr;
    const bool closes = f->second == states + "disabled";
    if (port == nullptr || (!closes && f->second != states + "enabled"))
    {
        return {};
    }
    const std::string rule =
        std::string(" INPUT -p tcp --dport ") + port + " -j DROP";
    const std::string check = "run iptables -C" + rule + " 2>/dev/null";
    if (world.firewallCheckFails)
    {
        return {check, "3 Could not check the firewall, left as it is"};
    }
    // The rules as they were: the model starts from the machine's, since
    // a rule's count is what the agent must bring to one or none.
    int copies = effects.machine.dropRules[port];
    const std::string change =
        std::string("run iptables ") + (closes ? "-A" : "-D") + rule;
    // A change is made: an append where no rule is, or a deletion where
    // one is.
    const bool changes = closes ? copies == 0 : copies > 0;
    if (changes && world.firewallChangeFails)
    {
        return {check, change, "3 Changing the firewall failed"};
    }
    if (closes)
    {
        return copies > 0 ? Events{check} : Events{check, change};
    }
    Events e;
    for (; copies > 0; --copies)
    {
        e.push_back(check);
        e.push_back(change);
    }
    e.push_back(check);
    return e;
}

Events watchdog(const World& world, Model& model, const fuzz::Model& body,
                const char* sender)
{
    if (!fromSettings(world, sender))
    {
        return {ignoredSettings};
    }
    auto f = first<uint64_t>(body);
    if (f && f->first == "RefreshTimeout")
    {
        model.refresh = f->second;
    }
    if (f && f->first == "RebootTimeout")
    {
        model.reboot = f->second;
    }
    if (world.watchdogTimeouts == Answer::notBuilt)
    {
        return {"3 onBmcWatchdogChanged"};
    }
    if (world.watchdogTimeouts == Answer::value)
    {
        model.refresh = world.refresh;
        model.reboot = world.reboot;
    }
    if (world.watchdogEnabled == Answer::notBuilt)
    {
        return {"3 onBmcWatchdogChanged"};
    }
    const bool enabled =
        world.watchdogEnabled == Answer::failed || world.watchdogEnabledValue;
    model.goalSet = true;
    model.goal.clear();
    if (enabled && model.refresh != 0 && model.reboot != 0)
    {
        model.goal = "watchdog -t " + std::to_string(model.refresh) + " -T " +
                     std::to_string(model.reboot) + " /dev/watchdog1";
    }
    return {};
}

Events ipmiSupport(const World& world, const fuzz::Model& body,
                   const char* sender)
{
    if (!fromSettings(world, sender))
    {
        return {ignoredSettings};
    }
    auto f = first<bool>(body);
    if (!f || f->first != "Functional")
    {
        return {};
    }
    Events e{std::string(f->second ? "start " : "stop ") +
             "ipmi-oob-support.target"};
    if (world.unitCallFails)
    {
        e.emplace_back("3 onIpmiSupportChanged");
    }
    return e;
}

struct Handler
{
    const char* name;
    sd_bus_message_handler_t handler;
    const char* paths[3];
};

constexpr Handler handlers[] = {
    {"onPciTemperatureCritical",
     policy::onPciTemperatureCritical,
     {"/xyz/openbmc_project/sensors/temperature/temp_pci"}},
    {"onTotalPowerChanged",
     policy::onTotalPowerChanged,
     {"/xyz/openbmc_project/sensors/power/total_power"}},
    {"onServiceAttributesChanged",
     policy::onServiceAttributesChanged,
     {"/xyz/openbmc_project/control/service/ssh",
      "/xyz/openbmc_project/control/service/https",
      "/xyz/openbmc_project/control/service/telnet"}},
    {"onBmcWatchdogChanged",
     policy::onBmcWatchdogChanged,
     {"/xyz/openbmc_project/control/state/watchdog/bmc"}},
    {"onIpmiSupportChanged",
     policy::onIpmiSupportChanged,
     {"/xyz/openbmc_project/ipmi/support"}},
};

Events expected(Run& run, size_t which, const fuzz::Model& body,
                const char* sender, const std::string& path)
{
    const World& world = run.effects.world;
    switch (which)
    {
        case 0:
            return pciAlarm(world, body);
        case 1:
            return totalPower(world, run.model, body);
        case 2:
            return serviceAttributes(run.effects, body, sender, path);
        case 3:
            return watchdog(world, run.model, body, sender);
        default:
            return ipmiSupport(world, body, sender);
    }
}

void setWorld(Run& run, fuzz::Bytes& in)
{
    const uint8_t who = in.next();
    const uint8_t answers = in.next();
    World& world = run.effects.world;
    world = World{};
    world.settingsOwner = who % 3 == 0   ? settingsName
                          : who % 3 == 1 ? ""
                                         : otherName;
    const unsigned uid = who / 3U % 3U;
    world.senderUid = uid == 0   ? std::optional<uint32_t>(0)
                      : uid == 1 ? std::optional<uint32_t>(1000)
                                 : std::nullopt;
    world.watchdogEnabled = static_cast<Answer>(who / 9U % 3U);
    world.firewallCheckFails = who / 27U % 4U == 3U;
    world.firewallChangeFails = who / 27U % 4U == 2U;
    world.watchdogTimeouts = static_cast<Answer>(who / 108U % 3U);
    world.unitCallFails = (answers & 1U) != 0;
    world.powerState = static_cast<Answer>((answers >> 1U & 3U) % 3U);
    world.powerStateValue = (answers & 8U) != 0 ? 1 : 0;
    world.powerCap = static_cast<Answer>((answers >> 4U & 3U) % 3U);
    world.capEnabled = (answers & 64U) != 0;
    world.watchdogEnabledValue = (answers & 128U) != 0;
    const uint8_t systemd = in.next();
    world.stopRounds = systemd & 3U;
    world.unitSignals = (systemd & 4U) != 0;
    world.refusals = systemd >> 3U & 3U;
    world.refusedCall = static_cast<int>(systemd >> 6U) - 1;
    standin::WatchdogUnit& unit = run.effects.machine.watchdog;
    if ((systemd & 32U) != 0 && unit.loaded && unit.subState == "running")
    {
        // The command's process ends; systemd runs it again a few rounds
        // later.
        unit.activeState = "activating";
        unit.subState = "auto-restart";
        unit.rounds = world.stopRounds;
        if (world.unitSignals)
        {
            run.agent.watchdog.unitChanged();
        }
    }
    world.cap = static_cast<uint32_t>(in.next()) << 24U |
                static_cast<uint32_t>(in.next()) << 16U |
                static_cast<uint32_t>(in.next()) << 8U | in.next();
    // The settings service's timeouts, when it answers: the cap's halves,
    // 0 among them.
    world.refresh = world.cap >> 16U;
    world.reboot = world.cap & 0xFFFFU;
}

/** Whatever the signals, no port ever holds more than one DROP rule: the
 *  agent appends one only where a check found none. */
void checkFirewall(const Run& run)
{
    for (const auto& [port, copies] : run.effects.machine.dropRules)
    {
        if (copies > 1)
        {
            fuzz::violated("firewall", "port " + port + " holds " +
                                           std::to_string(copies) +
                                           " DROP rules");
        }
    }
}

std::string shown(const Events& events);

/** Lets the stand-in systemd and the converger's timer run until the
 *  converger settles, and checks what they did and where they ended. */
void checkWatchdog(Run& run)
{
    standin::RecordingEffects& effects = run.effects;
    const World& world = effects.world;
    Model& model = run.model;
    policy::WatchdogConverger& converger = run.agent.watchdog;
    const std::size_t written = effects.journal.size();
    const int refused = effects.machine.refusedCalls;
    effects.events.clear();
    effects.settle(converger, 256);
    const Events& done = effects.events;
    const standin::WatchdogUnit& unit = effects.machine.watchdog;
    if (effects.machine.startsOverLoadedUnit != 0)
    {
        fuzz::violated("watchdog", "a start while the unit was loaded");
    }
    for (const std::string& e : done)
    {
        if (e != stepFailed &&
            (!model.goalSet || world.unitCallFails ||
             (e != stopWatchdog && e != "watchdog " + model.goal)))
        {
            fuzz::violated("watchdog", "did " + shown(done) + "for the goal [" +
                                           model.goal + "]");
        }
    }
    // The failures as the journal has them, whatever their priority: each
    // is an error.
    for (std::size_t i = written; i < effects.journal.size(); ++i)
    {
        const standin::JournalEntry& entry = effects.journal[i];
        if (entry.message == stepFailedMessage)
        {
            if (entry.priority != 3)
            {
                fuzz::violated("watchdog", "a failure said at priority " +
                                               std::to_string(entry.priority));
            }
            ++model.failuresSaid;
        }
    }
    // Each of the five kinds of failure once, and a refused call at least
    // once until the unit is as asked.
    if (model.failuresSaid > 5)
    {
        fuzz::violated("watchdog", "failures said again: " + shown(done));
    }
    if (effects.machine.refusedCalls > refused && model.failuresSaid == 0)
    {
        fuzz::violated("watchdog", "a refused call not said: " + shown(done));
    }
    if (world.unitCallFails || !model.goalSet)
    {
        return;
    }
    if (!converger.settled())
    {
        fuzz::violated("watchdog", "not settled after " + shown(done));
    }
    model.failuresSaid = 0;
    const bool serves = unit.loaded && unit.command == model.goal &&
                        unit.activeState == "active" &&
                        unit.subState == "running";
    if (model.goal.empty() ? unit.loaded : !serves)
    {
        fuzz::violated("watchdog", "the unit serves [" + unit.command + "] " +
                                       unit.activeState + "/" + unit.subState +
                                       ", the goal is [" + model.goal + "]");
    }
}

std::string shown(const Events& events)
{
    std::string text;
    for (const std::string& e : events)
    {
        text += "[" + e + "] ";
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    Run run;
    for (int signals = 0; in.left() > 0 && signals < 16; ++signals)
    {
        const uint8_t choice = in.next();
        const size_t which = choice % std::size(handlers);
        const Handler& h = handlers[which];
        const size_t paths = h.paths[1] == nullptr ? 1 : 3;
        const std::string path = h.paths[choice / 5U % paths];
        const uint8_t senderChoice = choice / 15U % 3U;
        const char* sender = senderChoice == 0   ? settingsName
                             : senderChoice == 1 ? otherName
                                                 : nullptr;
        setWorld(run, in);
        auto built =
            fuzz::SignalBuilder::build(in, path.c_str(), sender, knownTexts);
        if (!built)
        {
            continue;
        }
        sd_bus_message* msg = built->msg.get();
        const bool decodable = fuzz::SignalBuilder::decodable(msg);
        if (decodable && !built->model)
        {
            continue; // its first entry is unknown here
        }
        Events want = decodable
                          ? expected(run, which, *built->model, sender, path)
                          : Events{std::string("3 ") + h.name};
        Events& done = run.effects.events;
        done.clear();
        if (h.handler(msg, &run.agent, nullptr) != 0)
        {
            fuzz::violated("handler result", h.name);
        }
        if (done != want)
        {
            fuzz::violated(h.name,
                           "did " + shown(done) + "expected " + shown(want));
        }
        checkFirewall(run);
        checkWatchdog(run);
    }
    return 0;
}
