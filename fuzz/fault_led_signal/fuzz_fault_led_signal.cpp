// SPDX-License-Identifier: Apache-2.0
// The PropertiesChanged decoding of fault_led_monitor (boolean values),
// and the monitor's handlers on the same signals, built with sd-bus from
// the input for one sensor or fan of the tables, from a sender that runs
// as root or not, to a monitor that root's reports have put into a state
// the input chooses (this object's sources and one other in fault or not).
//
// Invariant: the decoding yields exactly what was appended for a
// well-formed body (each name's first occurrence, by name in byte order),
// decodes a body if and only if it begins with sa{sv}, and fails only with
// SdBusError naming a decoding step otherwise. The handler then returns 0
// and lets nothing escape: an undecodable body leaves exactly one error
// entry naming the handler and a decoding step, and every source as it
// was; a decodable one does exactly what a model of the monitor, written
// here, expects: it logs its smallest name (nothing more when the
// dictionary is empty); when that name is an alarm (its source in fault
// when true) or Present (the fan in fault when false) and says another
// state than its source's, the sender is asked for: one that is not root
// is logged as ignored and nothing changes, while for root the source
// takes the reported state, the count moves by one, the change is logged,
// and the LED is lit when the count becomes 1 and cleared when it becomes
// 0. A report of the state its source already has asks nobody and does
// nothing beyond the name's entry. The count always equals the number of
// sources in fault. The same signal is delivered twice: from root, the
// second delivery changes nothing. The same dictionary, answered by the
// object's owner when the monitor reads what stands, decodes to the first
// boolean of each name it reads and acts under the same rules, and the read
// ends with the LED script run once as the count stands.

#include "monitor.hpp"
#include "property_map.hpp"
#include "recording_effects.hpp"
#include "signal_input.hpp"
#include "standing.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace
{

using namespace korv;

using faultled::test::RecordingEffects;

/** The line of a report ignored because its sender is not root. */
std::string ignored(const RecordingEffects& effects)
{
    return RecordingEffects::ignoredLine({":1.42", effects.senderUid, ""});
}

using Sources = std::array<bool, faultled::faultSourceCount>;

int inFault(const Sources& sources)
{
    return static_cast<int>(std::count(sources.begin(), sources.end(), true));
}

/** Messages need a bus that has been started; one end of a socket pair
 *  that never authenticates serves, for the whole run. */
sd_bus* messageBus()
{
    static sd_bus* shared = [] {
        int fds[2];
        sd_bus* b = nullptr;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 ||
            sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 ||
            sd_bus_start(b) < 0)
        {
            fuzz::violated("bus", "cannot set up a bus for messages");
        }
        return b;
    }();
    return shared;
}

/** Delivers root's report that source is in fault, as its service would
 *  send it, and notes it in the model. */
void putInFault(faultled::FaultLedMonitor& monitor, RecordingEffects& effects,
                Sources& model, std::size_t source)
{
    const bool fan = source >= faultled::fanSource(0);
    const std::size_t object =
        fan ? source - faultled::fanSource(0) : source / 2;
    const std::string path(fan ? faultled::fanInventoryPaths[object]
                               : faultled::criticalSensorPaths[object]);
    static uint64_t cookie = 0;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(messageBus(), &raw, path.c_str(),
                                  "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged") < 0)
    {
        fuzz::violated("sd_bus_message_new_signal", "no message");
    }
    const dbus::Message msg = dbus::Message::adopt(raw);
    const char* interface =
        fan ? "xyz.openbmc_project.Inventory.Item"
            : "xyz.openbmc_project.Sensor.Threshold.Critical";
    const char* name = fan               ? "Present"
                       : source % 2 == 0 ? "CriticalAlarmLow"
                                         : "CriticalAlarmHigh";
    if (sd_bus_message_append(raw, "sa{sv}as", interface, 1, name, "b",
                              int{!fan}, 0) < 0 ||
        sd_bus_message_seal(raw, ++cookie, 0) < 0 ||
        sd_bus_message_rewind(raw, 1) < 0)
    {
        fuzz::violated("preset report", "cannot be built");
    }
    effects.senderUid = 0;
    if (fan)
    {
        faultled::onInventoryItemChanged(raw, &monitor, nullptr);
    }
    else
    {
        faultled::onCriticalThresholdChanged(raw, &monitor, nullptr);
    }
    model[source] = true;
}

/** One delivery of msg, checked against the model, which it updates. */
void deliverAndCheck(sd_bus_message* msg, bool critical, std::size_t object,
                     bool decodable, const std::optional<fuzz::Model>& model,
                     faultled::FaultLedMonitor& monitor,
                     RecordingEffects& effects, Sources& sources)
{
    effects.events.clear();
    effects.senderLookups = 0;
    if (sd_bus_message_rewind(msg, 1) < 0)
    {
        fuzz::violated("rewind", "failed");
    }
    const char* handlerName =
        critical ? "onCriticalThresholdChanged" : "onInventoryItemChanged";
    const int result =
        critical ? faultled::onCriticalThresholdChanged(msg, &monitor, nullptr)
                 : faultled::onInventoryItemChanged(msg, &monitor, nullptr);
    if (result != 0)
    {
        fuzz::violated("handler result", std::to_string(result));
    }
    if (monitor.errorCount() != inFault(monitor.faultSources()))
    {
        fuzz::violated("count is not the number of sources in fault",
                       std::to_string(monitor.errorCount()));
    }
    if (!decodable)
    {
        const std::string prefix = std::string("3 ") + handlerName + " ERROR=";
        if (effects.events.size() != 1 ||
            effects.events[0].compare(0, prefix.size(), prefix) != 0 ||
            !fuzz::isDecodingStep(effects.events[0].substr(
                prefix.size(), effects.events[0].find(':') - prefix.size())))
        {
            fuzz::violated("undecodable body", effects.events.empty()
                                                   ? "no entry"
                                                   : effects.events[0]);
        }
        if (monitor.faultSources() != sources)
        {
            fuzz::violated("a source changed on an undecodable body", "");
        }
        return;
    }
    if (!model)
    {
        // A body built without a model: only this object's sources may
        // have changed.
        for (std::size_t i = 0; i < sources.size(); ++i)
        {
            const bool mine =
                critical ? (i == faultled::alarmSource(object, false) ||
                            i == faultled::alarmSource(object, true))
                         : i == faultled::fanSource(object);
            if (!mine && monitor.faultSources()[i] != sources[i])
            {
                fuzz::violated("another object's source changed",
                               std::to_string(i));
            }
        }
        sources = monitor.faultSources();
        return;
    }
    const auto entries = fuzz::expectedMap<bool>(*model);
    std::vector<std::string> expected;
    int expectedLookups = 0;
    if (!entries.empty())
    {
        const auto& [name, value] = entries.front();
        expected.push_back("6 " + name);
        std::optional<std::size_t> source;
        bool fault = false;
        if (critical &&
            (name == "CriticalAlarmHigh" || name == "CriticalAlarmLow"))
        {
            source = faultled::alarmSource(object, name == "CriticalAlarmHigh");
            fault = value;
        }
        else if (!critical && name == "Present")
        {
            source = faultled::fanSource(object);
            fault = !value;
        }
        if (source && sources[*source] != fault)
        {
            expectedLookups = 1;
            if (effects.senderUid != 0U)
            {
                expected.push_back(ignored(effects));
            }
            else
            {
                sources[*source] = fault;
                expected.emplace_back("6 status error_cnt");
                const int now = inFault(sources);
                if (now == 1)
                {
                    expected.emplace_back("run /usr/bin/ctrl-error-led.sh 0");
                }
                else if (now == 0)
                {
                    expected.emplace_back("run /usr/bin/ctrl-error-led.sh 1");
                }
            }
        }
    }
    if (effects.events != expected)
    {
        std::string got;
        for (const std::string& e : effects.events)
        {
            got += "[" + e + "] ";
        }
        fuzz::violated("the monitor's actions", got);
    }
    if (effects.senderLookups != expectedLookups)
    {
        fuzz::violated("sender lookups", std::to_string(effects.senderLookups));
    }
    if (monitor.faultSources() != sources)
    {
        fuzz::violated("sources in fault differ from the model",
                       std::to_string(monitor.errorCount()));
    }
}

/** The signal's dictionary as an owner's GetAll answer (a{sv}), copied
 *  from the signal's body after its interface name. */
dbus::Message getAllAnswer(sd_bus_message* signal, const std::string& path)
{
    static uint64_t cookie = 0;
    sd_bus_message* raw = nullptr;
    const char* interface = nullptr;
    if (sd_bus_message_new_signal(messageBus(), &raw, path.c_str(),
                                  "org.freedesktop.DBus.Properties",
                                  "GetAllAnswer") < 0)
    {
        fuzz::violated("sd_bus_message_new_signal", "no answer");
    }
    dbus::Message answer = dbus::Message::adopt(raw);
    if (sd_bus_message_rewind(signal, 1) < 0 ||
        sd_bus_message_read_basic(signal, 's', &interface) < 0 ||
        sd_bus_message_copy(raw, signal, 0) < 0 ||
        sd_bus_message_seal(raw, ++cookie, 0) < 0 ||
        sd_bus_message_rewind(raw, 1) < 0)
    {
        fuzz::violated("GetAll answer", "cannot be built");
    }
    return answer;
}

/** What readStandingProperties must yield of a dictionary: of each name
 *  read, its first occurrence, when that holds a boolean. */
faultled::StandingProperties expectedStanding(const fuzz::Model& model)
{
    faultled::StandingProperties props;
    bool seen[3] = {};
    for (const auto& e : model.entries)
    {
        const int i = e.name == "CriticalAlarmLow"    ? 0
                      : e.name == "CriticalAlarmHigh" ? 1
                      : e.name == "Present"           ? 2
                                                      : -1;
        if (i < 0 || seen[i])
        {
            continue;
        }
        seen[i] = true;
        if (e.contents == "b")
        {
            (i == 0   ? props.alarmLow
             : i == 1 ? props.alarmHigh
                      : props.present) = e.number != 0;
        }
    }
    return props;
}

/** The same dictionary answered by the object's owner in a read of the
 *  standing state: it decodes to what was sent, each source it holds is a
 *  report under the same rules as a signal's (asked only when it would
 *  change, root alone changes it), and the read ends with the LED script
 *  run once as the count stands, then its entry. */
void checkStandingRead(sd_bus_message* signal, bool critical,
                       std::size_t object, const fuzz::Model& model,
                       faultled::FaultLedMonitor& monitor,
                       RecordingEffects& effects, Sources& sources)
{
    const std::string path(critical ? faultled::criticalSensorPaths[object]
                                    : faultled::fanInventoryPaths[object]);
    const dbus::Message answer = getAllAnswer(signal, path);
    auto props = faultled::readStandingProperties(answer.get());
    if (!props)
    {
        fuzz::violated("a well-formed answer failed", props.error().what());
    }
    const faultled::StandingProperties expected = expectedStanding(model);
    if (props->alarmLow != expected.alarmLow ||
        props->alarmHigh != expected.alarmHigh ||
        props->present != expected.present)
    {
        fuzz::violated("standing properties differ from what was sent", "");
    }
    std::vector<std::string> events;
    int lookups = 0;
    const auto report = [&](std::optional<bool> value, std::size_t source,
                            bool faultWhen) {
        if (!value || sources[source] == (*value == faultWhen))
        {
            return;
        }
        ++lookups;
        if (effects.senderUid != 0U)
        {
            events.push_back(ignored(effects));
            return;
        }
        sources[source] = *value == faultWhen;
        events.emplace_back("6 status error_cnt");
    };
    if (critical)
    {
        report(expected.alarmLow, faultled::alarmSource(object, false), true);
        report(expected.alarmHigh, faultled::alarmSource(object, true), true);
    }
    else
    {
        report(expected.present, faultled::fanSource(object), false);
    }
    events.emplace_back(inFault(sources) > 0
                            ? "run /usr/bin/ctrl-error-led.sh 0"
                            : "run /usr/bin/ctrl-error-led.sh 1");
    events.emplace_back(std::string("6 ") + faultled::standingReadMessage);

    effects.events.clear();
    effects.senderLookups = 0;
    const std::size_t watched =
        critical ? object : faultled::criticalSensorPaths.size() + object;
    monitor.beginStandingRead();
    monitor.standingReported(answer.get(), watched, *props);
    monitor.endStandingRead();
    if (effects.events != events || effects.senderLookups != lookups)
    {
        std::string got;
        for (const std::string& e : effects.events)
        {
            got += "[" + e + "] ";
        }
        fuzz::violated("the standing read's actions", got);
    }
    if (monitor.faultSources() != sources ||
        monitor.errorCount() != inFault(sources))
    {
        fuzz::violated("sources after the standing read",
                       std::to_string(monitor.errorCount()));
    }
}

/** The one-pass reader the handlers use: it decodes exactly the bodies the
 *  map reader decodes, fails only with a decoding step's text, and yields
 *  the map's first entry, its value true only for a boolean true. */
void checkFirstChange(sd_bus_message* msg, bool decodable,
                      const std::optional<fuzz::Model>& model)
{
    if (sd_bus_message_rewind(msg, 1) < 0)
    {
        fuzz::violated("rewind", "failed");
    }
    auto got = dbus::readFirstChange(msg);
    if (!got)
    {
        if (decodable || !fuzz::isDecodingStep(got.error().step()))
        {
            fuzz::violated("first change failed", got.error().what());
        }
        return;
    }
    if (!decodable)
    {
        fuzz::violated("first change of a body that is not sa{sv}...", "");
    }
    if (!model)
    {
        return;
    }
    const auto expected = fuzz::expectedMap<bool>(*model);
    if (got->interface != model->interface ||
        got->first.has_value() != !expected.empty() ||
        (got->first &&
         (got->first->first != expected.front().first ||
          got->first->second.boolean() != expected.front().second)))
    {
        fuzz::violated("first change differs from the map's first entry",
                       got->first ? got->first->first : "none");
    }
}

void checkHandler(sd_bus_message* msg, bool critical, std::size_t object,
                  bool decodable, const std::optional<fuzz::Model>& model,
                  fuzz::Bytes& in)
{
    RecordingEffects effects;
    const uint32_t uid = in.next() % 2 == 0 ? 0 : 65534;
    faultled::FaultLedMonitor monitor(effects);
    Sources sources{};
    // Three sources in fault or not: for a sensor its low and high alarms
    // and the next sensor's high alarm; for a fan itself, the first
    // sensor's low alarm and the next fan.
    const uint8_t preset = in.next();
    const std::size_t chosen[3] = {
        critical ? faultled::alarmSource(object, false)
                 : faultled::fanSource(object),
        critical ? faultled::alarmSource(object, true)
                 : faultled::alarmSource(0, false),
        critical
            ? faultled::alarmSource(
                  (object + 1) % faultled::criticalSensorPaths.size(), true)
            : faultled::fanSource((object + 1) %
                                  faultled::fanInventoryPaths.size()),
    };
    for (int bit = 0; bit < 3; ++bit)
    {
        if ((preset >> bit) & 1)
        {
            putInFault(monitor, effects, sources, chosen[bit]);
        }
    }
    if (monitor.faultSources() != sources ||
        monitor.errorCount() != inFault(sources))
    {
        fuzz::violated("preset", std::to_string(monitor.errorCount()));
    }
    effects.senderUid = uid;
    const int before = monitor.errorCount();
    deliverAndCheck(msg, critical, object, decodable, model, monitor, effects,
                    sources);
    const int once = monitor.errorCount();
    deliverAndCheck(msg, critical, object, decodable, model, monitor, effects,
                    sources);
    if (uid == 0 && (monitor.errorCount() != once ||
                     effects.senderLookups != 0 || effects.events.size() > 1))
    {
        fuzz::violated("a repeated report changed something",
                       std::to_string(before) + " " + std::to_string(once) +
                           " " + std::to_string(monitor.errorCount()));
    }
    if (decodable && model)
    {
        checkStandingRead(msg, critical, object, *model, monitor, effects,
                          sources);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    // The first byte's lowest bit picks the table, the rest an object.
    const uint8_t first = in.next();
    const bool critical = first % 2 == 0;
    const std::size_t object =
        (first / 2) % (critical ? faultled::criticalSensorPaths.size()
                                : faultled::fanInventoryPaths.size());
    const std::string path(critical ? faultled::criticalSensorPaths[object]
                                    : faultled::fanInventoryPaths[object]);
    auto built = fuzz::SignalBuilder::build(in, path.c_str());
    if (!built)
    {
        return 0;
    }
    sd_bus_message* msg = built->msg.get();
    const bool decodable = fuzz::SignalBuilder::decodable(msg);
    fuzz::checkDecoding<bool>(msg, built->model);
    checkFirstChange(msg, decodable, built->model);
    checkHandler(msg, critical, object, decodable, built->model, in);
    return 0;
}
