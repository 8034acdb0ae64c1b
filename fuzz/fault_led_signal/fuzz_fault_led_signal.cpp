// SPDX-License-Identifier: Apache-2.0
// The PropertiesChanged decoding of fault_led_monitor (boolean values),
// and the monitor's handlers on the same signals, built with sd-bus from
// the input, from a sender that runs as root or not.
//
// Invariant: the decoding yields exactly what was appended for a
// well-formed body (each name's first occurrence, by name in byte order),
// decodes a body if and only if it begins with sa{sv}, and fails only with
// SdBusError naming a decoding step otherwise. The handler then returns 0
// and lets nothing escape: an undecodable body leaves exactly one error
// entry naming the handler and a decoding step, and the count as it was; a
// decodable one does exactly what a model of the monitor, written here,
// expects: it logs its smallest name (nothing more when the dictionary is
// empty); when that name is an alarm (a critical alarm raised counts one
// more, cleared one less) or Present (false one more, true one less) and
// the count would change, a sender that is not root is logged as ignored
// and the count stays, while for root the count changes by exactly that
// one, the change is logged, and the LED is lit when the count becomes 1
// and cleared when it becomes 0.

#include "monitor.hpp"
#include "signal_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using namespace korv;

class RecordingEffects : public faultled::Effects
{
public:
    void logInfo(const char* message) override
    {
        events.push_back(std::string("log ") + message);
    }
    void logError(const char* message, const char* error) override
    {
        events.push_back(std::string("error ") + message + " " + error);
    }
    void runCommand(const char* commandLine) override
    {
        events.push_back(std::string("run ") + commandLine);
    }
    dbus::SenderIdentity identifySender(sd_bus_message*) override
    {
        return {":1.7", uid, ""};
    }
    void logIgnoredSender(const dbus::SenderIdentity&) override
    {
        events.push_back("ignored");
    }

    std::vector<std::string> events;
    uint32_t uid = 0;
};

void checkHandler(sd_bus_message* msg, bool critical, bool decodable,
                  const std::optional<fuzz::Model>& model, fuzz::Bytes& in)
{
    RecordingEffects effects;
    effects.uid = in.next() % 2 == 0 ? 0 : 65534;
    faultled::FaultLedMonitor monitor(effects);
    const int faults = in.next() % 3;
    for (int i = 0; i < faults; ++i)
    {
        monitor.updateErrorCount(false);
    }
    effects.events.clear();
    const char* handlerName =
        critical ? "onCriticalThresholdChanged" : "onInventoryItemChanged";
    const int result =
        critical ? faultled::onCriticalThresholdChanged(msg, &monitor, nullptr)
                 : faultled::onInventoryItemChanged(msg, &monitor, nullptr);
    if (result != 0)
    {
        fuzz::violated("handler result", std::to_string(result));
    }
    const int moved = monitor.errorCount() - faults;
    if (!decodable)
    {
        const std::string prefix = std::string("error ") + handlerName + " ";
        if (effects.events.size() != 1 ||
            effects.events[0].compare(0, prefix.size(), prefix) != 0 ||
            !fuzz::isDecodingStep(effects.events[0].substr(
                prefix.size(), effects.events[0].find(':') - prefix.size())))
        {
            fuzz::violated("undecodable body", effects.events.empty()
                                                   ? "no entry"
                                                   : effects.events[0]);
        }
        if (moved != 0)
        {
            fuzz::violated("count moved on an undecodable body",
                           std::to_string(moved));
        }
        return;
    }
    if (!model)
    {
        return;
    }
    const auto entries = fuzz::expectedMap<bool>(*model);
    std::vector<std::string> expected;
    int expectedMove = 0;
    if (!entries.empty())
    {
        const auto& [name, value] = entries.front();
        expected.push_back("log " + name);
        const bool alarm = critical && (name == "CriticalAlarmHigh" ||
                                        name == "CriticalAlarmLow");
        const bool fan = !critical && name == "Present";
        // A raised alarm or a missing fan is one fault more.
        const int step = alarm ? (value ? 1 : -1) : fan ? (value ? -1 : 1) : 0;
        const bool changes = step > 0 || (step < 0 && faults > 0);
        if (changes && effects.uid != 0)
        {
            expected.emplace_back("ignored");
        }
        else if (changes)
        {
            expectedMove = step;
            expected.emplace_back("log status error_cnt");
            const int now = faults + step;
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
    if (effects.events != expected)
    {
        std::string got;
        for (const std::string& e : effects.events)
        {
            got += "[" + e + "] ";
        }
        fuzz::violated("the monitor's actions", got);
    }
    if (moved != expectedMove)
    {
        fuzz::violated("count moved by", std::to_string(moved));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Bytes in(data, size);
    const bool critical = in.next() % 2 == 0;
    const std::string path(critical ? faultled::criticalSensorPaths[0]
                                    : faultled::fanInventoryPaths[0]);
    auto built = fuzz::SignalBuilder::build(in, path.c_str());
    if (!built)
    {
        return 0;
    }
    sd_bus_message* msg = built->msg.get();
    const bool decodable = fuzz::SignalBuilder::decodable(msg);
    fuzz::checkDecoding<bool>(msg, built->model);
    if (sd_bus_message_rewind(msg, 1) < 0)
    {
        fuzz::violated("rewind", "failed");
    }
    checkHandler(msg, critical, decodable, built->model, in);
    return 0;
}
