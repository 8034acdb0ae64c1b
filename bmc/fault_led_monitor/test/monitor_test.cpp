// SPDX-License-Identifier: Apache-2.0
#include "message_factory.hpp"
#include "monitor.hpp"
#include "recording_effects.hpp"
#include "standing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::faultled
{
namespace
{

using dbus::test::built;
using dbus::test::MessageFactory;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected texts, written out as the board's fault LED works.
const std::string logAlarmHigh = "6 CriticalAlarmHigh";
// Each expected event is a text from RecordingEffects; the leading digit tells the kinds apart in
// these tests: 6 for the property and count logs, 4 for a failed standing read, 3 for a body that
// cannot be decoded.
const std::string logAlarmLow = "6 CriticalAlarmLow";
const std::string logPresent = "6 Present";
const std::string logCount = "6 status error_cnt";
// The LED is lit by running the script with 0 and switched off with 1, so use the names ledOn and
// ledOff, not the digits, to tell the two apart.
const std::string ledOn = "run /usr/bin/ctrl-error-led.sh 0";
const std::string ledOff = "run /usr/bin/ctrl-error-led.sh 1";

// The first entry of criticalSensorPaths, so watched object 0; dimm is the last sensor entry
// (object 9), and fan is fan table entry 1, object 10 + 1 = 11.
const char* const sensor = "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0";
const char* const dimm = "/xyz/openbmc_project/sensors/temperature/temp_dimm";
const char* const fan =
    "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan1_CPU";

using test::RecordingEffects;

// Membership is by exact text only: a change of case, a trailing slash, a child path, a shorter or
// longer name or an empty path all miss both tables.
TEST(PathTableTest, OnlyExactEntriesBelongToATable)
{
    struct Case
    {
        const char* path;
        bool sensor;
        bool fan;
    };
    // The first thirteen rows list all ten sensors and the three fans, so each table's full
    // contents are pinned here, and no path is in both tables.
    const Case cases[] = {
        {"/xyz/openbmc_project/sensors/voltage/pvccio_cpu0", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvddq_ab_cpu0", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvddq_de_cpu0", true, false},
        {"/xyz/openbmc_project/sensors/voltage/p1v05_pch_aux", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvnn_pch_aux", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvccin_cpu0", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvpp_cpu0_ab", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvpp_cpu0_de", true, false},
        {"/xyz/openbmc_project/sensors/voltage/pvsa_cpu0", true, false},
        {"/xyz/openbmc_project/sensors/temperature/temp_dimm", true, false},
        {"/xyz/openbmc_project/inventory/system/chassis/motherboard/fan0_GPU",
         false, true},
        {"/xyz/openbmc_project/inventory/system/chassis/motherboard/fan1_CPU",
         false, true},
        {"/xyz/openbmc_project/inventory/system/chassis/motherboard/fan2_PSU",
         false, true},
        // Near misses: none of these is a watched object.
        {"/xyz/openbmc_project/sensors/voltage/PVCCIO_CPU0", false, false},
        {"/xyz/openbmc_project/sensors/voltage/pvccio_cpu0/", false, false},
        {"/xyz/openbmc_project/sensors/voltage/pvccio_cpu0/sub", false, false},
        {"/xyz/openbmc_project/sensors/voltage/pvccio_cpu", false, false},
        {"/xyz/openbmc_project/sensors/voltage/pvccio_cpu01", false, false},
        {"/xyz/openbmc_project/sensors/voltage", false, false},
        {"/xyz/openbmc_project/sensors/voltage/pvsa_cpu1", false, false},
        {"/xyz/openbmc_project/inventory/system/chassis/motherboard/fan0_gpu",
         false, false},
        {"/xyz/openbmc_project/inventory/system/chassis/motherboard/fan3_PSU",
         false, false},
        {"/xyz/openbmc_project/inventory/system/chassis/motherboard", false,
         false},
        {"", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inTable(criticalSensorPaths, c.path), c.sensor);
        EXPECT_EQ(inTable(fanInventoryPaths, c.path), c.fan);
    }
}

// tableIndex gives back the position an entry was looked up from, and nothing for a path that sits
// only in the other table.
TEST(PathTableTest, AnEntryIsFoundAtItsOwnPosition)
{
    for (std::size_t i = 0; i < criticalSensorPaths.size(); ++i)
    {
        EXPECT_EQ(tableIndex(criticalSensorPaths, criticalSensorPaths[i]), i);
    }
    for (std::size_t i = 0; i < fanInventoryPaths.size(); ++i)
    {
        EXPECT_EQ(tableIndex(fanInventoryPaths, fanInventoryPaths[i]), i);
    }
    EXPECT_EQ(tableIndex(fanInventoryPaths, criticalSensorPaths[0]),
              std::nullopt);
}

TEST(PathTableTest, EmbeddedNulDoesNotShortenTheComparison)
{
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the NUL and the x after it; a plain literal
    // would end at the NUL and equal a real table entry.
    const std::string withTail =
        "/xyz/openbmc_project/sensors/voltage/pvsa_cpu0\0x"s;
    // The comparison must use the whole length, so a valid path followed by a NUL and more bytes
    // is not a member.
    EXPECT_FALSE(inTable(criticalSensorPaths, withTail));
}

// Neither rule has a path term, so the bus sends PropertiesChanged of every object whose interface
// is in the namespace; the handlers must filter by path themselves, as
// SignalsOutsideAHandlersTableAreNotRead checks.
TEST(MatchRuleTest, RulesSelectByInterfaceNamespaceWithoutAPath)
{
    EXPECT_STREQ(criticalThresholdRule,
                 "type='signal',interface='org.freedesktop.DBus.Properties',"
                 "member='PropertiesChanged',arg0namespace='xyz.openbmc_"
                 "project.Sensor.Threshold.Critical'");
    EXPECT_STREQ(inventoryItemRule,
                 "type='signal',interface='org.freedesktop.DBus.Properties',"
                 "member='PropertiesChanged',arg0namespace='xyz.openbmc_"
                 "project.Inventory.Item'");
}

// A raise adds one and a clear takes one away; nothing comes back where the step would leave the
// range, that is a clear at 0 or a raise at the int32 maximum.
TEST(NextErrorCountTest, StaysWithinZeroAndTheLargestValue)
{
    constexpr int32_t max = std::numeric_limits<int32_t>::max();
    struct Case
    {
        int32_t current;
        bool cleared;
        std::optional<int32_t> next;
    };
    // Each row is current count, whether the report clears, and the expected next count; for
    // example 7 cleared gives 6, and max not cleared gives nothing instead of overflowing.
    const Case cases[] = {
        {0, false, 1},
        {1, false, 2},
        {1, true, 0},
        {7, true, 6},
        {0, true, std::nullopt},
        {max - 1, false, max},
        {max, false, std::nullopt},
        {max, true, max - 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "current " << c.current << " cleared " << c.cleared);
        EXPECT_EQ(nextErrorCount(c.current, c.cleared), c.next);
    }
}

/** One changed property as it travels in the signal. */
struct Prop
{
    const char* name;
    // Appends exactly one variant (signature v) to the message at its current position, inside the
    // open dict entry.
    std::function<void(sd_bus_message*)> appendVariant;
};

Prop boolean(const char* name, bool value)
{
    return {name, [value](sd_bus_message* m) {
                // sd-bus reads a b argument from the varargs as an int, so the bool is widened
                // before it is passed.
                built(sd_bus_message_append(m, "v", "b", int{value}), "append");
            }};
}

Prop number(const char* name, double value)
{
    return {name, [value](sd_bus_message* m) {
                built(sd_bus_message_append(m, "v", "d", value), "append");
            }};
}

Prop text(const char* name, const char* value)
{
    return {name, [value](sd_bus_message* m) {
                built(sd_bus_message_append(m, "v", "s", value), "append");
            }};
}

/** Appends the dictionary a{sv} of props in the given wire order. */
void appendDictionary(sd_bus_message* m, const std::vector<Prop>& props)
{
    // The dictionary is written entry by entry in the vector's order, so a test can send names
    // unsorted or repeated exactly as it lists them.
    built(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
    for (const auto& p : props)
    {
        built(sd_bus_message_open_container(m, 'e', "sv"), "open");
        built(sd_bus_message_append(m, "s", p.name), "append");
        p.appendVariant(m);
        built(sd_bus_message_close_container(m), "close");
    }
    built(sd_bus_message_close_container(m), "close");
}

/** A PropertiesChanged body: interface, the properties in the given wire
 *  order, and an invalidated list. */
std::function<void(sd_bus_message*)> body(const char* interface,
                                          std::vector<Prop> props)
{
    // props is captured by value so the returned fill stays valid after the caller's vector is
    // gone; the message is built later, when deliver runs it.
    return [interface, props](sd_bus_message* m) {
        built(sd_bus_message_append(m, "s", interface), "append");
        appendDictionary(m, props);
        // Every body has an invalidated list with one entry, so the expected events below show
        // whether anything logs it.
        built(sd_bus_message_append(m, "as", 1, "Stale"), "append");
    };
}

const char* const criticalIface =
    "xyz.openbmc_project.Sensor.Threshold.Critical";
const char* const itemIface = "xyz.openbmc_project.Inventory.Item";

/** What root's service reports of one fault source; the reports named
 *  below put their source in fault, cleared() takes it out. */
struct Report
{
    sd_bus_message_handler_t handler;
    const char* path;
    const char* interface;
    const char* name;
    bool value;
};

// Each report puts its source in fault: an alarm by turning true, a fan by Present turning false.
const Report sensorHigh{onCriticalThresholdChanged, sensor, criticalIface,
                        "CriticalAlarmHigh", true};
const Report sensorLow{onCriticalThresholdChanged, sensor, criticalIface,
                       "CriticalAlarmLow", true};
const Report dimmHigh{onCriticalThresholdChanged, dimm, criticalIface,
                      "CriticalAlarmHigh", true};
const Report dimmLow{onCriticalThresholdChanged, dimm, criticalIface,
                     "CriticalAlarmLow", true};
// fanOut carries false because a missing fan is the fault; cleared(fanOut) then reports Present
// true.
const Report fanOut{onInventoryItemChanged, fan, itemIface, "Present", false};

Report cleared(Report r)
{
    // Flipping the value turns a raise into a clear for both kinds: an alarm goes to false, a
    // fan's Present goes to true.
    r.value = !r.value;
    return r;
}

/** Both sd-bus callbacks on messages built without a bus. */
class HandlerTest : public ::testing::Test
{
protected:
    /** A monitor whose sources in fault are those root reported in faults,
     *  with nothing recorded yet. */
    FaultLedMonitor& startWith(const std::vector<Report>& faults)
    {
        // A fresh monitor for every case, so counts and sources from an earlier case cannot leak;
        // emplace destroys the previous one first.
        monitor.emplace(effects);
        // Root is the only user whose reports count, so the setup reports are delivered as root.
        effects.senderUid = 0;
        for (const Report& f : faults)
        {
            deliver(f);
        }
        // Each setup report must add one, which holds only if every report in faults names a
        // different source.
        EXPECT_EQ(monitor->errorCount(), static_cast<int32_t>(faults.size()));
        // The setup's events and sender lookups are cleared so a case checks only what its own
        // signal caused.
        effects.events.clear();
        effects.senderLookups = 0;
        return *monitor;
    }

    int deliver(sd_bus_message_handler_t handler, const char* path,
                const std::function<void(sd_bus_message*)>& fill)
    {
        auto msg = factory.signal(path, fill);
        // The monitor goes in as userData, as the handlers expect, and no error object is passed.
        return handler(msg.get(), &*monitor, nullptr);
    }

    int deliver(const Report& r)
    {
        return deliver(r.handler, r.path,
                       body(r.interface, {boolean(r.name, r.value)}));
    }

    MessageFactory factory;
    RecordingEffects effects;
    std::optional<FaultLedMonitor> monitor;
};

// The cases show which entry decides: of the properties in one signal, the one whose name sorts
// lowest, and its first occurrence if the name repeats; only that one is logged, and it counts
// only if it is an alarm or Present.
TEST_F(HandlerTest, FirstPropertyOfAWatchedObjectDecides)
{
    struct Case
    {
        const char* what;
        sd_bus_message_handler_t handler;
        const char* path;
        const char* interface;
        std::vector<Prop> props;
        std::vector<Report> before;
        std::vector<std::string> events;
        int32_t countAfter;
    };
    // Short local names for the two handlers keep the table rows readable.
    const auto critical = onCriticalThresholdChanged;
    const auto item = onInventoryItemChanged;
    const Case cases[] = {
        {"high alarm raised",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true)},
         {},
         {logAlarmHigh, logCount, ledOn},
         1},
        {"low alarm raised on the dimm sensor",
         critical,
         dimm,
         criticalIface,
         {boolean("CriticalAlarmLow", true)},
         {},
         {logAlarmLow, logCount, ledOn},
         1},
        {"low alarm cleared",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmLow", false)},
         {sensorLow},
         {logAlarmLow, logCount, ledOff},
         0},
        {"second alarm while the LED is on",
         critical,
         dimm,
         criticalIface,
         {boolean("CriticalAlarmHigh", true)},
         {sensorHigh},
         {logAlarmHigh, logCount},
         2},
        {"clearing an alarm not raised",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", false)},
         {},
         {logAlarmHigh},
         0},
        {"fan pulled",
         item,
         fan,
         itemIface,
         {boolean("Present", false)},
         {},
         {logPresent, logCount, ledOn},
         1},
        {"fan reinserted",
         item,
         fan,
         itemIface,
         {boolean("Present", true)},
         {fanOut},
         {logPresent, logCount, ledOff},
         0},
        {"threshold value alone is only logged",
         critical,
         sensor,
         criticalIface,
         {number("CriticalHigh", 1.35)},
         {},
         {"6 CriticalHigh"},
         0},
        {"a name that is a prefix of the alarm sorts first",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true), number("Critical", 1.0)},
         {},
         {"6 Critical"},
         0},
        {"high and low together act on high (sent low first)",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmLow", false),
          boolean("CriticalAlarmHigh", true)},
         {},
         {logAlarmHigh, logCount, ledOn},
         1},
        {"high false with low true clears",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmLow", true),
          boolean("CriticalAlarmHigh", false)},
         {sensorHigh},
         {logAlarmHigh, logCount, ledOff},
         0},
        {"alarm names are matched exactly",
         critical,
         sensor,
         criticalIface,
         {boolean("criticalAlarmHigh", true)},
         {},
         {"6 criticalAlarmHigh"},
         0},
        {"alarm name with a tail is another property",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHighest", true)},
         {},
         {"6 CriticalAlarmHighest"},
         0},
        {"the first occurrence of a repeated name wins",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true),
          boolean("CriticalAlarmHigh", false)},
         {},
         {logAlarmHigh, logCount, ledOn},
         1},
        {"non-boolean alarm reads as false and clears one fault",
         critical,
         sensor,
         criticalIface,
         {text("CriticalAlarmHigh", "true")},
         {sensorHigh},
         {logAlarmHigh, logCount, ledOff},
         0},
        {"non-boolean Present reads as false and raises one fault",
         item,
         fan,
         itemIface,
         {text("Present", "yes")},
         {},
         {logPresent, logCount, ledOn},
         1},
        {"Present with a name sorting after it acts",
         item,
         fan,
         itemIface,
         {text("PrettyName", "CPU fan"), boolean("Present", false)},
         {},
         {logPresent, logCount, ledOn},
         1},
        {"Present with a name sorting before it is only logged",
         item,
         fan,
         itemIface,
         {boolean("Present", false), boolean("Functional", true)},
         {},
         {"6 Functional"},
         0},
        {"empty dictionary changes and logs nothing",
         critical,
         sensor,
         criticalIface,
         {},
         {sensorHigh},
         {},
         1},
        {"empty dictionary from a fan changes and logs nothing",
         item,
         fan,
         itemIface,
         {},
         {fanOut},
         {},
         1},
    };
    // startWith rebuilds the monitor for each case, and the case then sends one signal built from
    // its interface and properties.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // counted refers to the monitor startWith just built, which the next case will replace.
        auto& counted = startWith(c.before);
        EXPECT_EQ(deliver(c.handler, c.path, body(c.interface, c.props)), 0);
        EXPECT_THAT(effects.events, ElementsAreArray(c.events));
        EXPECT_EQ(counted.errorCount(), c.countAfter);
    }
}

// A report that would change a source is counted only when its sender's user is root; other users
// and a failed user lookup only add an ignored log. A report that changes nothing asks nobody, as
// the lookups column shows.
TEST_F(HandlerTest, OnlyRootCountsAFault)
{
    struct Case
    {
        const char* what;
        sd_bus_message_handler_t handler;
        const char* path;
        const char* interface;
        std::vector<Prop> props;
        std::vector<Report> before;
        std::optional<uint32_t> uid;
        std::vector<std::string> events;
        int32_t countAfter;
        int lookups;
    };
    const auto critical = onCriticalThresholdChanged;
    const auto item = onInventoryItemChanged;
    // The sender name :1.42 is the one these tests see on every built message, and 65534 is the
    // UID this test gives as the other user.
    const std::string nobody = "ignored :1.42 UID=65534";
    const Case cases[] = {
        {"nobody raises an alarm",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true)},
         {},
         65534,
         {logAlarmHigh, nobody},
         0,
         1},
        {"nobody clears an alarm",
         critical,
         dimm,
         criticalIface,
         {boolean("CriticalAlarmLow", false)},
         {dimmLow},
         65534,
         {logAlarmLow, nobody},
         1,
         1},
        {"nobody pulls a fan",
         item,
         fan,
         itemIface,
         {boolean("Present", false)},
         {},
         65534,
         {logPresent, nobody},
         0,
         1},
        {"nobody reinserts a fan",
         item,
         fan,
         itemIface,
         {boolean("Present", true)},
         {fanOut},
         65534,
         {logPresent, nobody},
         1,
         1},
        {"another ordinary user raises an alarm",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmLow", true)},
         {},
         1000,
         {logAlarmLow, "ignored :1.42 UID=1000"},
         0,
         1},
        {"a sender whose user cannot be had",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true)},
         {},
         std::nullopt,
         {logAlarmHigh, "ignored :1.42 UID= ERROR=lookup failed"},
         0,
         1},
        {"a clear of an alarm not raised changes nothing and asks nobody",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", false)},
         {},
         65534,
         {logAlarmHigh},
         0,
         0},
        {"a threshold value changes nothing and asks nobody",
         critical,
         sensor,
         criticalIface,
         {number("CriticalHigh", 1.35)},
         {},
         65534,
         {"6 CriticalHigh"},
         0,
         0},
        {"nobody announces a raised alarm again: nothing to ask",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true)},
         {sensorHigh},
         65534,
         {logAlarmHigh},
         1,
         0},
        {"nobody reports a present fan present: nothing to ask",
         item,
         fan,
         itemIface,
         {boolean("Present", true)},
         {},
         65534,
         {logPresent},
         0,
         0},
        {"root still counts",
         critical,
         sensor,
         criticalIface,
         {boolean("CriticalAlarmHigh", true)},
         {},
         0,
         {logAlarmHigh, logCount, ledOn},
         1,
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto& counted = startWith(c.before);
        // The UID is set after startWith, so the setup reports still come from root while the
        // case's own signal comes from c.uid.
        effects.senderUid = c.uid;
        // The lookup count is cleared again so only the case's own signal is counted.
        effects.senderLookups = 0;
        EXPECT_EQ(deliver(c.handler, c.path, body(c.interface, c.props)), 0);
        EXPECT_THAT(effects.events, ElementsAreArray(c.events));
        EXPECT_EQ(counted.errorCount(), c.countAfter);
        EXPECT_EQ(effects.senderLookups, c.lookups);
    }
}

// The LED command is sent whenever the count becomes 1 or 0, whatever the direction, so 1 after 2
// relights it while 2 after 3 and 3 after 2 send nothing.
TEST_F(HandlerTest, LedFollowsTheCountLeavingAndReachingZero)
{
    struct Step
    {
        Report report;
        std::vector<std::string> events;
        int32_t count;
    };
    const Step steps[] = {
        {cleared(sensorHigh), {logAlarmHigh}, 0}, // nothing raised yet
        {sensorHigh, {logAlarmHigh, logCount, ledOn}, 1},
        {dimmLow, {logAlarmLow, logCount}, 2},
        {fanOut, {logPresent, logCount}, 3},
        {cleared(fanOut), {logPresent, logCount}, 2},
        // The new value decides, not the way: 2 to 1 lights the LED again.
        {cleared(dimmLow), {logAlarmLow, logCount, ledOn}, 1},
        {cleared(sensorHigh), {logAlarmHigh, logCount, ledOff}, 0},
        {fanOut, {logPresent, logCount, ledOn}, 1},
    };
    // One monitor keeps its count across all the steps here, unlike the per-case tests above.
    auto& counted = startWith({});
    int number = 0;
    for (const auto& s : steps)
    {
        SCOPED_TRACE(++number);
        effects.events.clear();
        EXPECT_EQ(deliver(s.report), 0);
        EXPECT_THAT(effects.events, ElementsAreArray(s.events));
        EXPECT_EQ(counted.errorCount(), s.count);
    }
}

// A source already in the reported state neither counts again nor asks for the sender; a report
// ignored from another user leaves the source as it was, so a later root report is judged against
// that state.
TEST_F(HandlerTest, EachSourceCountsOnce)
{
    struct Step
    {
        Report report;
        std::optional<uint32_t> uid;
        std::vector<std::string> events;
        int32_t count;
        int lookups;
    };
    struct Scenario
    {
        const char* what;
        std::vector<Step> steps;
    };
    // The sender UIDs used by the steps: root counts, nobody is ignored.
    const std::optional<uint32_t> root = 0;
    const std::optional<uint32_t> nobody = 65534;
    const std::string ignored = "ignored :1.42 UID=65534";
    const Scenario scenarios[] = {
        {"a sensor service restarts during an alarm and announces it again",
         {
             {sensorHigh, root, {logAlarmHigh, logCount, ledOn}, 1, 1},
             {sensorHigh, root, {logAlarmHigh}, 1, 0},
             {cleared(sensorHigh),
              root,
              {logAlarmHigh, logCount, ledOff},
              0,
              1},
         }},
        {"a clear of sensor B leaves sensor A's alarm and the LED on",
         {
             {sensorHigh, root, {logAlarmHigh, logCount, ledOn}, 1, 1},
             {cleared(dimmHigh), root, {logAlarmHigh}, 1, 0},
             {cleared(dimmLow), root, {logAlarmLow}, 1, 0},
             {cleared(sensorHigh),
              root,
              {logAlarmHigh, logCount, ledOff},
              0,
              1},
         }},
        {"the high and the low alarm of one sensor are two sources",
         {
             {sensorLow, root, {logAlarmLow, logCount, ledOn}, 1, 1},
             {sensorHigh, root, {logAlarmHigh, logCount}, 2, 1},
             {cleared(sensorHigh), root, {logAlarmHigh, logCount, ledOn}, 1, 1},
             {cleared(sensorHigh), root, {logAlarmHigh}, 1, 0},
             {cleared(sensorLow), root, {logAlarmLow, logCount, ledOff}, 0, 1},
         }},
        {"a fan absent twice counts once",
         {
             {fanOut, root, {logPresent, logCount, ledOn}, 1, 1},
             {fanOut, root, {logPresent}, 1, 0},
             {cleared(fanOut), root, {logPresent, logCount, ledOff}, 0, 1},
             {cleared(fanOut), root, {logPresent}, 0, 0},
         }},
        {"a report not taken from another user leaves the source as it was",
         {
             {sensorHigh, nobody, {logAlarmHigh, ignored}, 0, 1},
             {cleared(sensorHigh), root, {logAlarmHigh}, 0, 0},
             {sensorHigh, root, {logAlarmHigh, logCount, ledOn}, 1, 1},
             {cleared(sensorHigh), nobody, {logAlarmHigh, ignored}, 1, 1},
             {sensorHigh, root, {logAlarmHigh}, 1, 0},
             {cleared(sensorHigh),
              root,
              {logAlarmHigh, logCount, ledOff},
              0,
              1},
         }},
    };
    for (const auto& scenario : scenarios)
    {
        SCOPED_TRACE(scenario.what);
        // Each scenario starts from a monitor with no source in fault.
        auto& counted = startWith({});
        int number = 0;
        for (const auto& s : scenario.steps)
        {
            SCOPED_TRACE(++number);
            effects.events.clear();
            // Cleared per step so each step's lookups column counts only that step's signal.
            effects.senderLookups = 0;
            effects.senderUid = s.uid;
            EXPECT_EQ(deliver(s.report), 0);
            EXPECT_THAT(effects.events, ElementsAreArray(s.events));
            EXPECT_EQ(counted.errorCount(), s.count);
            EXPECT_EQ(effects.senderLookups, s.lookups);
        }
    }
}

// Ten sensors with a low and a high alarm each, plus three fans, give 10 × 2 + 3 = 23 sources,
// which must equal faultSourceCount.
TEST_F(HandlerTest, EveryWatchedAlarmAndFanIsASourceOfItsOwn)
{
    std::vector<Report> faults;
    for (std::string_view path : criticalSensorPaths)
    {
        for (const char* name : {"CriticalAlarmLow", "CriticalAlarmHigh"})
        {
            faults.push_back({onCriticalThresholdChanged, path.data(),
                              criticalIface, name, true});
        }
    }
    for (std::string_view path : fanInventoryPaths)
    {
        faults.push_back(
            {onInventoryItemChanged, path.data(), itemIface, "Present", false});
    }
    // ASSERT rather than EXPECT, since the checks below rely on one report per source.
    ASSERT_EQ(faults.size(), faultSourceCount);

    // startWith checks that the count reached one per source.
    auto& counted = startWith(faults);
    EXPECT_THAT(counted.faultSources(), ::testing::Each(true));
    // Reporting every source again changes nothing, so the count stays at 23 and no sender is
    // asked.
    for (const Report& f : faults)
    {
        deliver(f);
    }
    EXPECT_EQ(counted.errorCount(), static_cast<int32_t>(faultSourceCount));
    EXPECT_EQ(effects.senderLookups, 0);
    // Clearing all sources brings the count to 0 only with the last clear, so ledOff is sent
    // exactly once.
    for (const Report& f : faults)
    {
        deliver(cleared(f));
    }
    EXPECT_EQ(counted.errorCount(), 0);
    EXPECT_THAT(counted.faultSources(), ::testing::Each(false));
    EXPECT_EQ(std::count(effects.events.begin(), effects.events.end(), ledOff),
              1);
}

/** A body whose dictionary has the wrong signature: it cannot be decoded. */
void badBody(sd_bus_message* m)
{
    built(sd_bus_message_append(m, "sa{ss}as", criticalIface, 1,
                                "CriticalAlarmHigh", "true", 0),
          "append");
}

// Signals on a path outside the handler's own table produce no event at all, not even for a body
// that cannot be decoded, so the path is checked before the body is read.
TEST_F(HandlerTest, SignalsOutsideAHandlersTableAreNotRead)
{
    struct Case
    {
        const char* what;
        sd_bus_message_handler_t handler;
        const char* path;
        std::function<void(sd_bus_message*)> fill;
    };
    const auto critical = onCriticalThresholdChanged;
    const auto item = onInventoryItemChanged;
    // A well-formed alarm body, used on paths that must still be ignored.
    const auto alarm =
        body(criticalIface, {boolean("CriticalAlarmHigh", true)});
    const auto pulled = body(itemIface, {boolean("Present", false)});
    const Case cases[] = {
        {"unwatched sensor", critical,
         "/xyz/openbmc_project/sensors/voltage/p3v3", alarm},
        {"unwatched sensor with an undecodable body", critical,
         "/xyz/openbmc_project/sensors/voltage/p3v3", badBody},
        {"unwatched fan with an undecodable body", item,
         "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan3",
         badBody},
        {"alarm on a fan's path", critical, fan, alarm},
        {"presence on a sensor's path", item, sensor, pulled},
        {"sensor path differing by case", critical,
         "/xyz/openbmc_project/sensors/voltage/PVCCIO_CPU0", alarm},
        {"object below a sensor", critical,
         "/xyz/openbmc_project/sensors/voltage/pvccio_cpu0/limits", alarm},
        {"object below a fan", item,
         "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan1_CPU/"
         "rotor",
         pulled},
        {"fan path differing by case", item,
         "/xyz/openbmc_project/inventory/system/chassis/motherboard/fan1_cpu",
         pulled},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // One fault stands before each case, so the count staying at 1 shows the signal neither
        // raised nor cleared anything.
        auto& counted = startWith({sensorHigh});
        EXPECT_EQ(deliver(c.handler, c.path, c.fill), 0);
        EXPECT_THAT(effects.events, IsEmpty());
        EXPECT_EQ(counted.errorCount(), 1);
    }
}

// A body that cannot be decoded gives one error event naming the handler and the failing step,
// changes no count, and leaves the handler able to count the next good signal.
TEST_F(HandlerTest, UndecodableBodyIsLoggedAndTheNextSignalCounted)
{
    struct Case
    {
        const char* what;
        sd_bus_message_handler_t handler;
        const char* path;
        const char* handlerName;
        std::function<void(sd_bus_message*)> bad;
        const char* step;
        std::function<void(sd_bus_message*)> good;
        std::string goodName;
    };
    const auto critical = onCriticalThresholdChanged;
    const auto item = onInventoryItemChanged;
    // With no body at all, reading the interface string is the step that fails.
    const auto noBody = [](sd_bus_message*) {};
    const Case cases[] = {
        {"sensor, wrong dictionary", critical, sensor,
         "onCriticalThresholdChanged", badBody,
         "sd_bus_message_enter_container emplace_container",
         body(criticalIface, {boolean("CriticalAlarmLow", true)}), logAlarmLow},
        {"fan, wrong dictionary", item, fan, "onInventoryItemChanged", badBody,
         "sd_bus_message_enter_container emplace_container",
         body(itemIface, {boolean("Present", false)}), logPresent},
        {"sensor, no body at all", critical, dimm, "onCriticalThresholdChanged",
         noBody, "sd_bus_message_read_basic string",
         body(criticalIface, {boolean("CriticalAlarmHigh", true)}),
         logAlarmHigh},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto& counted = startWith({});
        EXPECT_EQ(deliver(c.handler, c.path, c.bad), 0);
        ASSERT_EQ(effects.events.size(), 1U)
            << testing::PrintToString(effects.events);
        // Only the start is checked, since the text after the step name comes from sd-bus.
        EXPECT_THAT(
            effects.events[0],
            StartsWith(std::string("3 ") + c.handlerName + " ERROR=" + c.step));
        EXPECT_EQ(counted.errorCount(), 0);

        effects.events.clear();
        // The same path with a good body must now count, showing the failure left no partial state
        // behind.
        EXPECT_EQ(deliver(c.handler, c.path, c.good), 0);
        EXPECT_THAT(effects.events, ElementsAre(c.goodName, logCount, ledOn));
        EXPECT_EQ(counted.errorCount(), 1);
    }
}

/** A dictionary a{sv} as an owner's GetAll answers, in the given order. */
std::function<void(sd_bus_message*)> getAllAnswer(std::vector<Prop> props)
{
    // A GetAll reply is the a{sv} alone, with none of the interface or invalidated list that a
    // PropertiesChanged body has.
    return [props](sd_bus_message* m) { appendDictionary(m, props); };
}

// Only a boolean alarm or Present is read; a property of another type, a name that differs in case
// or by a trailing space, and a later copy of a name are skipped, so the field stays unset.
TEST(StandingPropertiesTest, ReadsTheAlarmsAndPresenceAsBooleansOnly)
{
    struct Case
    {
        const char* what;
        std::vector<Prop> props;
        std::optional<bool> low;
        std::optional<bool> high;
        std::optional<bool> present;
    };
    // Each row gives the answer's entries, then the expected alarmLow, alarmHigh and present;
    // nothing means the field was not read.
    const Case cases[] = {
        {"a sensor's critical interface, as phosphor-hwmon answers",
         {number("CriticalHigh", 1.1), boolean("CriticalAlarmHigh", true),
          number("CriticalLow", 0.9), boolean("CriticalAlarmLow", false)},
         false,
         true,
         std::nullopt},
        {"a fan's item interface",
         {text("PrettyName", "fan1"), boolean("Present", false)},
         std::nullopt,
         std::nullopt,
         false},
        {"no entries", {}, std::nullopt, std::nullopt, std::nullopt},
        {"an alarm of another type is not an alarm",
         {text("CriticalAlarmHigh", "true"), number("CriticalAlarmLow", 1.0)},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"the first of a name sent twice counts",
         {boolean("CriticalAlarmHigh", true),
          boolean("CriticalAlarmHigh", false), boolean("Present", true),
          boolean("Present", false)},
         std::nullopt,
         true,
         true},
        {"a name whose first occurrence is not a boolean stays unread",
         {text("Present", "yes"), boolean("Present", false),
          number("CriticalAlarmLow", 0.0), boolean("CriticalAlarmLow", true)},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"names are matched exactly",
         {boolean("criticalAlarmHigh", true), boolean("Present ", false)},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    MessageFactory factory;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A signal message on sensor's path stands in for the reply, since only its body is read.
        auto msg = factory.signal(sensor, getAllAnswer(c.props));
        auto read = readStandingProperties(msg.get());
        ASSERT_TRUE(read.has_value()) << read.error().what();
        EXPECT_EQ(read->alarmLow, c.low);
        EXPECT_EQ(read->alarmHigh, c.high);
        EXPECT_EQ(read->present, c.present);
    }
}

// A plain string, a dictionary whose values are not variants, and an empty body are each an error,
// not an empty result.
TEST(StandingPropertiesTest, AnAnswerOfAnotherShapeIsAnError)
{
    MessageFactory factory;
    const std::function<void(sd_bus_message*)> bodies[] = {
        [](sd_bus_message* m) {
            built(sd_bus_message_append(m, "s", "x"), "a");
        },
        [](sd_bus_message* m) {
            built(sd_bus_message_append(m, "a{sb}", 1, "Present", 1), "a");
        },
        [](sd_bus_message*) {},
    };
    for (const auto& fill : bodies)
    {
        auto msg = factory.signal(fan, fill);
        EXPECT_FALSE(readStandingProperties(msg.get()).has_value());
    }
}

// The answer's first key is the owner; an empty dictionary gives the empty text, and a reply of
// another shape is an error.
TEST(MapperOwnerTest, TheFirstServiceOfTheAnswer)
{
    struct Case
    {
        const char* what;
        std::function<void(sd_bus_message*)> fill;
        std::optional<std::string> owner; // nothing: an error
    };
    const Case cases[] = {
        {"one service",
         [](sd_bus_message* m) {
             built(sd_bus_message_append(
                       m, "a{sas}", 1, "xyz.openbmc_project.Hwmon-1.Hwmon1", 2,
                       "org.freedesktop.DBus.Properties", criticalIface),
                   "a");
         },
         "xyz.openbmc_project.Hwmon-1.Hwmon1"},
        {"two services",
         [](sd_bus_message* m) {
             built(
                 sd_bus_message_append(m, "a{sas}", 2, "first", 0, "second", 0),
                 "a");
         },
         "first"},
        {"no service",
         [](sd_bus_message* m) {
             built(sd_bus_message_append(m, "a{sas}", 0), "a");
         },
         ""},
        {"another shape",
         [](sd_bus_message* m) {
             built(sd_bus_message_append(m, "as", 1, "first"), "a");
         },
         std::nullopt},
    };
    MessageFactory factory;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto msg = factory.signal(sensor, c.fill);
        auto owner = readMapperOwner(msg.get());
        ASSERT_EQ(owner.has_value(), c.owner.has_value());
        if (c.owner)
        {
            EXPECT_EQ(*owner, *c.owner);
        }
    }
}

// Only the exact names in the first five rows mean absent; a refusal, a timeout or no reply counts
// as a failure and leads to a retry, and an extra character at the end already makes a name
// unknown.
TEST(StandingLookupTest, AbsenceIsNotAFailure)
{
    struct Case
    {
        const char* name;
        bool absence;
    };
    const Case cases[] = {
        {"xyz.openbmc_project.Common.Error.ResourceNotFound", true},
        {"org.freedesktop.DBus.Error.ServiceUnknown", true},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", true},
        {"org.freedesktop.DBus.Error.UnknownObject", true},
        {"org.freedesktop.DBus.Error.UnknownInterface", true},
        // A refusal or a slow peer is a failure, to be retried.
        {"org.freedesktop.DBus.Error.AccessDenied", false},
        {"org.freedesktop.DBus.Error.Timeout", false},
        {"org.freedesktop.DBus.Error.NoReply", false},
        {"xyz.openbmc_project.Common.Error.ResourceNotFoundX", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // SD_BUS_ERROR_MAKE_CONST builds the error on the stack with no allocation, so nothing has
        // to be freed.
        const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(c.name, "text");
        EXPECT_EQ(isAbsence(&error), c.absence);
    }
}

// watchedObject reverses watchedPath for all 13 objects; the sensors come first with the critical
// interface, then the fans with the item interface.
TEST(StandingLookupTest, EveryWatchedObjectOnceWithItsInterface)
{
    for (std::size_t i = 0; i < watchedObjectCount; ++i)
    {
        EXPECT_EQ(watchedObject(watchedPath(i)), i);
    }
    EXPECT_EQ(watchedPath(0), sensor);
    EXPECT_STREQ(watchedInterface(0), criticalIface);
    EXPECT_EQ(watchedPath(11), fan);
    EXPECT_STREQ(watchedInterface(11), itemIface);
    // A parent of the watched paths is not itself watched.
    EXPECT_EQ(watchedObject("/xyz/openbmc_project/sensors"), std::nullopt);
}

/** What one owner answers of one watched object in a standing read. */
struct Standing
{
    std::size_t object;
    StandingProperties props;
};

// Watched object numbers: the first sensor, the last sensor (the dimm) and fan table entry 1 after
// the ten sensors.
constexpr std::size_t sensorObject = 0;
constexpr std::size_t dimmObject = 9;
constexpr std::size_t fanObject = 11;

// During a standing read the reports change counts and sources but not the LED; endStandingRead
// then sets the LED once from the final count, even when nothing changed, and logs that the read
// is done.
TEST_F(HandlerTest, StandingReadCountsEachSourceOnceAndSetsTheLed)
{
    struct Case
    {
        const char* what;
        std::vector<Report> before; // reported by signals first
        std::vector<Standing> read;
        std::optional<uint32_t> ownerUid;
        int32_t countAfter;
        std::vector<std::string> events;
    };
    // The props initialisers list alarmLow, alarmHigh and present, in that order; {} leaves a
    // field unread.
    const Case cases[] = {
        {"nothing stands: the LED is cleared all the same",
         {},
         {{sensorObject, {false, false, {}}}, {fanObject, {{}, {}, true}}},
         0,
         0,
         {ledOff, "6 Read the standing sensor alarms and fan presence"}},
        {"a fan missing at start lights the LED once, at the end",
         {},
         {{fanObject, {{}, {}, false}}, {dimmObject, {true, {}, {}}}},
         0,
         2,
         {logCount, logCount, ledOn,
          "6 Read the standing sensor alarms and fan presence"}},
        {"an alarm already counted by its signal counts once",
         {sensorHigh},
         {{sensorObject, {false, true, {}}}},
         0,
         1,
         {ledOn, "6 Read the standing sensor alarms and fan presence"}},
        {"an alarm cleared while nobody listened is cleared",
         {sensorHigh, fanOut},
         {{sensorObject, {false, false, {}}}, {fanObject, {{}, {}, true}}},
         0,
         0,
         {logCount, logCount, ledOff,
          "6 Read the standing sensor alarms and fan presence"}},
        {"an owner that is not root changes nothing",
         {},
         {{fanObject, {{}, {}, false}}},
         1000,
         0,
         {"ignored :1.42 UID=1000", ledOff,
          "6 Read the standing sensor alarms and fan presence"}},
        {"an answer without the properties changes nothing",
         {dimmLow},
         {{dimmObject, {}}, {fanObject, {}}},
         0,
         1,
         {ledOn, "6 Read the standing sensor alarms and fan presence"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto& counted = startWith(c.before);
        // The owner's UID now applies to every report of the read, so a non-root owner's answers
        // are all ignored.
        effects.senderUid = c.ownerUid;
        counted.beginStandingRead();
        for (const Standing& standing : c.read)
        {
            // The reply has the object's path and an empty body; what it reports comes from
            // standing.props, while the reply is the message whose sender is looked up.
            auto reply = factory.signal(watchedPath(standing.object).data(),
                                        getAllAnswer({}));
            counted.standingReported(reply.get(), standing.object,
                                     standing.props);
        }
        counted.endStandingRead();
        EXPECT_EQ(counted.errorCount(), c.countAfter);
        EXPECT_THAT(effects.events, ElementsAreArray(c.events));
        // The count must equal the number of sources in fault, checked here after every case.
        const auto& sources = counted.faultSources();
        EXPECT_EQ(std::count(sources.begin(), sources.end(), true),
                  c.countAfter);
    }
}

// Signals arriving within a standing read count and log but send no LED command; the LED is set
// once at endStandingRead, and after that it follows each change again.
TEST_F(HandlerTest, SignalsDuringAStandingReadLeaveTheLedToItsEnd)
{
    auto& counted = startWith({});
    counted.beginStandingRead();
    EXPECT_EQ(deliver(sensorHigh), 0);
    EXPECT_EQ(deliver(cleared(sensorHigh)), 0);
    EXPECT_EQ(deliver(fanOut), 0);
    EXPECT_THAT(effects.events,
                ElementsAre(logAlarmHigh, logCount, logAlarmHigh, logCount,
                            logPresent, logCount));
    effects.events.clear();
    // The count is 1 here, from the raise, the clear and fanOut, so one ledOn is sent.
    counted.endStandingRead();
    EXPECT_THAT(effects.events,
                ElementsAre(ledOn, "6 Read the standing sensor alarms and "
                                   "fan presence"));
    // After the read, changes switch the LED as they come again.
    effects.events.clear();
    EXPECT_EQ(deliver(cleared(fanOut)), 0);
    EXPECT_THAT(effects.events, ElementsAre(logPresent, logCount, ledOff));
}

// A failed read only logs a warning with the object path and error, leaving the count and the
// sources as they were.
TEST_F(HandlerTest, AFailedStandingReadIsAWarningThatChangesNothing)
{
    auto& counted = startWith({sensorHigh});
    effects.events.clear();
    counted.standingFailed(fan, "sd_bus_call: timed out");
    EXPECT_THAT(effects.events,
                ElementsAre(std::string("4 Reading the standing state of an "
                                        "object failed OBJECT_PATH=") +
                            fan + " ERROR=sd_bus_call: timed out"));
    EXPECT_EQ(counted.errorCount(), 1);
}

} // namespace
} // namespace korv::faultled
