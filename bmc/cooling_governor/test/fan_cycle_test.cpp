// SPDX-License-Identifier: Apache-2.0
// The loops' cycles with their board operations recorded: which reads,
// writes, driver loads and removals, messages and pauses one or more
// cycles make, in order, for the host power and device situations of a
// real board. Nothing sleeps.

#include "fan_loops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{

using ::testing::ElementsAreArray;

using namespace korv::cooling;

/** The recorded board behind fakeIo. FanIo holds plain function pointers,
 *  so the board is a single object reset by every test. The device marks
 *  are the loops' own; the board only says what a load leaves in them. */
struct FakeBoard
{
    int power = 0;
    int loadResult = 0;
    // Marks the load operations leave behind.
    int cpuMarkAfterLoad = 1;
    int gpu1MarkAfterLoad = 1;
    int gpu2MarkAfterLoad = 1;
    std::map<int, int> temps; // by sensor number
    std::vector<std::string> transcript;

    void note(const std::string& line)
    {
        transcript.push_back(line);
    }
};

FakeBoard board;

const FanIo fakeIo = {
    [](HostPowerLine&) {
        board.note("power");
        return board.power;
    },
    [](const PwmController&, int channel, int percent) {
        board.note("fan" + std::to_string(channel) + " " +
                   std::to_string(percent));
        return 0;
    },
    [](int sensor, const SensorDevice&) {
        board.note("temp" + std::to_string(sensor));
        auto it = board.temps.find(sensor);
        return it == board.temps.end() ? -1 : it->second;
    },
    [](SensorDevice& cpu, Pause) {
        board.note("load cpu");
        cpu.loaded = board.cpuMarkAfterLoad;
        return board.loadResult;
    },
    [](Pause) {
        // The CPU removal leaves the mark alone.
        board.note("remove cpu");
        return 0;
    },
    [](GpuDevices& gpus, Pause) {
        board.note("load gpus");
        gpus.gpu1.loaded = board.gpu1MarkAfterLoad;
        gpus.gpu2.loaded = board.gpu2MarkAfterLoad;
        return board.loadResult;
    },
    [](GpuDevices& gpus, int gpu, Pause) {
        board.note("remove gpu" + std::to_string(gpu));
        (gpu == 1 ? gpus.gpu1 : gpus.gpu2).loaded = 0;
        return 0;
    },
    [](unsigned seconds) { board.note("pause " + std::to_string(seconds)); },
    [](const char* text) { board.note(std::string("say ") + text); },
};

class FanCycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board = FakeBoard{};
    }

    std::vector<std::string> cpuCycles(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            cpuFanCycle(cpuLoop, fakeIo);
        }
        return take();
    }

    std::vector<std::string> gpuCycles(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            gpuFanCycle(gpuLoop, fakeIo);
        }
        return take();
    }

    static std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(board.transcript);
        return out;
    }

    HostPower hostPower;
    PwmController pwm;
    CpuLoop cpuLoop{hostPower, pwm, 472};
    GpuLoop gpuLoop{hostPower, pwm};
    FanLoopState& cpu = cpuLoop.fan;
    GpuLoopState& gpu = gpuLoop.state;
};

// -- host power line ---------------------------------------------------------

/** One read of the power line: the value read, or failed; and what the
 *  daemon must make of it. */
struct PowerRead
{
    int read; // 0 or 1, or failed
    int power;
    bool fellBack;
};

constexpr int failed = -1;

struct PowerLineCase
{
    const char* name;
    std::vector<PowerRead> reads;
};

class PowerLine : public ::testing::TestWithParam<PowerLineCase>
{};

TEST_P(PowerLine, FailedReadsKeepTheLastValueUntilTheLimit)
{
    PowerLineState state;
    int index = 0;
    for (const PowerRead& r : GetParam().reads)
    {
        bool fellBack = true;
        EXPECT_EQ(followPowerLine(state, r.read != failed,
                                  r.read == failed ? 7 : r.read, fellBack),
                  r.power)
            << "read " << index;
        EXPECT_EQ(fellBack, r.fellBack) << "read " << index;
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PowerLine,
    ::testing::Values(
        // Off, then the line is gone: four failed reads keep the host off,
        // the fifth makes it powered, once; a good read counts again, and
        // a new run of failures needs five again.
        PowerLineCase{"OffThenUnreadable",
                      {{0, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 1, true},
                       {failed, 1, false},
                       {failed, 1, false},
                       {0, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 1, true}}},
        // Failures that never come five in a row change nothing.
        PowerLineCase{"GoodReadsBreakTheRun",
                      {{0, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {failed, 0, false},
                       {0, 0, false},
                       {failed, 0, false},
                       {1, 1, false},
                       {0, 0, false}}},
        // Powered before the line was ever read, and after it.
        PowerLineCase{"NeverRead",
                      {{failed, 1, false},
                       {failed, 1, false},
                       {failed, 1, false},
                       {failed, 1, false},
                       {failed, 1, true},
                       {failed, 1, false}}},
        PowerLineCase{"OnThenUnreadable",
                      {{1, 1, false},
                       {failed, 1, false},
                       {failed, 1, false},
                       {failed, 1, false},
                       {failed, 1, false},
                       {failed, 1, true}}}),
    [](const ::testing::TestParamInfo<PowerLineCase>& info) {
        return std::string(info.param.name);
    });

// -- CPU loop ---------------------------------------------------------------

TEST_F(FanCycle, CpuHostOffPublishesPowerAndOnlyPauses)
{
    board.power = 0;
    EXPECT_THAT(cpuCycles(2),
                ElementsAreArray({"power", "pause 1", "power", "pause 1"}));
    EXPECT_EQ(hostPower.current(), 0);
}

TEST_F(FanCycle, CpuPowerOnEdgeSetsFiftyLoadsAndRegulates)
{
    board.power = 1;
    board.temps[1] = 76000;
    cpu.workingDuty = 80; // left from an earlier power period
    EXPECT_THAT(cpuCycles(1),
                ElementsAreArray({"power", "fan2 50", "pause 3", "load cpu",
                                  "temp1", "fan2 52", "pause 1"}));
    EXPECT_EQ(hostPower.current(), 1);
    EXPECT_EQ(cpu.previousPower, 1);

    board.temps[1] = 77000;
    EXPECT_THAT(cpuCycles(1),
                ElementsAreArray({"power", "temp1", "fan2 54", "pause 1"}));
}

TEST_F(FanCycle, CpuFailedLoadRunsFullAndIsNotRetried)
{
    board.power = 1;
    board.loadResult = -1;
    board.cpuMarkAfterLoad = 0;
    EXPECT_THAT(
        cpuCycles(3),
        ElementsAreArray({"power", "fan2 50", "pause 3", "load cpu", "fan2 100",
                          "pause 1", "power", "pause 1", "power", "pause 1"}));
}

// The load can fail with the mark still set from an earlier period (the
// create file could not be opened); the sensor is then read and the
// failed reading keeps the fan at full duty.
TEST_F(FanCycle, CpuFailedLoadWithStaleMarkStillCoolsFully)
{
    board.power = 1;
    board.loadResult = -1;
    board.cpuMarkAfterLoad = 1;
    EXPECT_THAT(cpuCycles(1),
                ElementsAreArray({"power", "fan2 50", "pause 3", "load cpu",
                                  "fan2 100", "temp1", "fan2 100", "pause 1"}));
}

TEST_F(FanCycle, CpuPowerFallingRemovesOnceAndKeepsTheDuty)
{
    board.power = 1;
    board.temps[1] = 60000;
    cpuCycles(2);
    board.power = 0;
    EXPECT_THAT(cpuCycles(2),
                ElementsAreArray(
                    {"power", "remove cpu", "pause 1", "power", "pause 1"}));
    EXPECT_EQ(hostPower.current(), 0);
    EXPECT_EQ(cpu.previousPower, 0);
}

TEST_F(FanCycle, CpuFailedReadWritesFullAndPausesOneSecond)
{
    board.power = 1;
    cpu.previousPower = 1;
    cpuLoop.sensor.loaded = 1;
    EXPECT_THAT(cpuCycles(1),
                ElementsAreArray({"power", "temp1", "fan2 100", "pause 1"}));
}

TEST_F(FanCycle, CpuCriticalMessageThenFullDuty)
{
    board.power = 1;
    cpu.previousPower = 1;
    cpuLoop.sensor.loaded = 1;
    board.temps[1] = 85432;
    EXPECT_THAT(
        cpuCycles(1),
        ElementsAreArray(
            {"power", "temp1",
             "say \nCPU temperature Critical: 85 'C - Setting CPU fan: 100%",
             "fan2 100", "pause 1"}));
}

// -- GPU loop ---------------------------------------------------------------

TEST_F(FanCycle, GpuFollowsPublishedPowerOnly)
{
    board.power = 1; // the line itself is the CPU loop's to read
    EXPECT_THAT(gpuCycles(1), ElementsAreArray({"pause 1"}));
}

// The two loops share only the host power: what the CPU loop reads, the
// GPU loop acts on in its next cycle.
TEST_F(FanCycle, GpuFollowsWhatTheCpuLoopPublished)
{
    board.power = 1;
    board.cpuMarkAfterLoad = 0;
    board.gpu1MarkAfterLoad = 0;
    board.gpu2MarkAfterLoad = 0;
    cpuCycles(1);
    EXPECT_THAT(gpuCycles(1),
                ElementsAreArray(
                    {"fan1 50", "pause 3", "load gpus", "fan1 10", "pause 1"}));
    board.power = 0;
    cpuCycles(1);
    EXPECT_THAT(gpuCycles(1), ElementsAreArray({"pause 1"}));
    EXPECT_EQ(gpu.fan.previousPower, 0);
}

TEST_F(FanCycle, GpuPowerOnEdgeReadsBothAndTakesTheHotter)
{
    hostPower.publish(1);
    board.temps[2] = 70000;
    board.temps[3] = 76000;
    gpu.fan.workingDuty = 90;
    EXPECT_THAT(gpuCycles(1),
                ElementsAreArray({"fan1 50", "pause 3", "load gpus", "temp2",
                                  "temp3", "fan1 52", "pause 1"}));
    EXPECT_EQ(gpu.fan.previousPower, 1);
}

TEST_F(FanCycle, GpuNoneLoadedWritesTenPercentEveryCycle)
{
    hostPower.publish(1);
    board.gpu1MarkAfterLoad = 0;
    board.gpu2MarkAfterLoad = 0;
    EXPECT_THAT(gpuCycles(3),
                ElementsAreArray({"fan1 50", "pause 3", "load gpus", "fan1 10",
                                  "pause 1", "fan1 10", "pause 1", "fan1 10",
                                  "pause 1"}));
}

TEST_F(FanCycle, GpuOnlyBus15LoadedReadsOnlyIt)
{
    hostPower.publish(1);
    board.gpu1MarkAfterLoad = 0;
    board.temps[3] = 70000;
    EXPECT_THAT(gpuCycles(1),
                ElementsAreArray({"fan1 50", "pause 3", "load gpus", "temp3",
                                  "fan1 49", "pause 1"}));
}

TEST_F(FanCycle, GpuFailedGpu1ReadSkipsGpu2)
{
    hostPower.publish(1);
    gpu.fan.previousPower = 1;
    gpuLoop.sensors.gpu1.loaded = 1;
    gpuLoop.sensors.gpu2.loaded = 1;
    board.temps[3] = 70000; // sensor 2 fails
    EXPECT_THAT(gpuCycles(1),
                ElementsAreArray({"temp2", "fan1 100", "pause 1"}));
}

TEST_F(FanCycle, GpuPowerFallingRemovesEachLoadedGpuOnce)
{
    struct Case
    {
        int gpu1;
        int gpu2;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {1, 1, {"remove gpu1", "remove gpu2", "pause 1", "pause 1"}},
        {0, 1, {"remove gpu2", "pause 1", "pause 1"}},
        {1, 0, {"remove gpu1", "pause 1", "pause 1"}},
        {0, 0, {"pause 1", "pause 1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.gpu1) + std::to_string(c.gpu2));
        gpu = GpuLoopState{};
        gpu.fan.previousPower = 1;
        gpuLoop.sensors.gpu1.loaded = c.gpu1;
        gpuLoop.sensors.gpu2.loaded = c.gpu2;
        hostPower.publish(0);
        EXPECT_THAT(gpuCycles(2), ElementsAreArray(c.expected));
        EXPECT_EQ(gpu.fan.previousPower, 0);
    }
}

TEST_F(FanCycle, GpuCriticalMessageNamesTheHotterGpu)
{
    hostPower.publish(1);
    gpu.fan.previousPower = 1;
    gpuLoop.sensors.gpu1.loaded = 1;
    gpuLoop.sensors.gpu2.loaded = 1;
    board.temps[2] = 92100;
    board.temps[3] = 50000;
    EXPECT_THAT(
        gpuCycles(1),
        ElementsAreArray(
            {"temp2", "temp3",
             "say \nGPU temperature Critical: 92 'C - Setting GPU fan: 100%",
             "fan1 100", "pause 1"}));
}

// -- power events, both loops ------------------------------------------------

enum class Loop
{
    Cpu,
    Gpu,
};

/** The loop's devices (every one of the loop alike) as a cycle finds
 *  them. */
enum class Devices
{
    Present,     // marked loaded; a load would find them
    Absent,      // not marked; a load creates them
    Unanswering, // not marked; a load fails and leaves them unmarked
};

/** One cycle of either loop on one power event, every sensor reading
 *  70 000 (cool: one step down from the working duty). */
struct PowerEventCase
{
    const char* name;
    Loop loop;
    PowerEvent event;
    Devices devices;
    std::vector<std::string> transcript;
};

void PrintTo(const PowerEventCase& c, std::ostream* os)
{
    *os << c.name;
}

class PowerEvents : public FanCycle,
                    public ::testing::WithParamInterface<PowerEventCase>
{
protected:
    /** The previous power and the power that make the case's event. */
    void setPower(FanLoopState& fan, PowerEvent event)
    {
        bool wasOn = event == PowerEvent::Falling || event == PowerEvent::On;
        bool isOn = event == PowerEvent::Rising || event == PowerEvent::On;
        fan.previousPower = wasOn ? 1 : 0;
        board.power = isOn ? 1 : 0;
        hostPower.publish(board.power);
    }

    void setDevices(Devices devices)
    {
        int mark = devices == Devices::Present ? 1 : 0;
        cpuLoop.sensor.loaded = mark;
        gpuLoop.sensors.gpu1.loaded = mark;
        gpuLoop.sensors.gpu2.loaded = mark;
        int markAfterLoad = devices == Devices::Unanswering ? 0 : 1;
        board.cpuMarkAfterLoad = markAfterLoad;
        board.gpu1MarkAfterLoad = markAfterLoad;
        board.gpu2MarkAfterLoad = markAfterLoad;
        board.loadResult = devices == Devices::Unanswering ? -1 : 0;
    }
};

// Both loops follow the same power events; where they differ by design
// (the CPU loop removes its client whatever its mark says and cools fully
// after a failed load, the GPU loop goes by the marks alone), the rows of
// the two loops say so side by side.
TEST_P(PowerEvents, EachLoopFollowsTheEvent)
{
    const PowerEventCase& c = GetParam();
    FanLoopState& fan = c.loop == Loop::Gpu ? gpu.fan : cpu;
    setPower(fan, c.event);
    setDevices(c.devices);
    board.temps = {{1, 70000}, {2, 70000}, {3, 70000}};
    // Not the power-on edge's 50, so that the step shows which duty it
    // came from.
    fan.workingDuty = 80;

    EXPECT_THAT(c.loop == Loop::Gpu ? gpuCycles(1) : cpuCycles(1),
                ElementsAreArray(c.transcript));
    // The next cycle sees this one's power as its previous power.
    EXPECT_EQ(fan.previousPower, board.power);
}

const PowerEventCase powerEventCases[] = {
    {"CpuOff",
     Loop::Cpu,
     PowerEvent::Off,
     Devices::Present,
     {"power", "pause 1"}},
    {"GpuOff", Loop::Gpu, PowerEvent::Off, Devices::Present, {"pause 1"}},
    {"CpuFalling",
     Loop::Cpu,
     PowerEvent::Falling,
     Devices::Present,
     {"power", "remove cpu", "pause 1"}},
    {"GpuFalling",
     Loop::Gpu,
     PowerEvent::Falling,
     Devices::Present,
     {"remove gpu1", "remove gpu2", "pause 1"}},
    // The PECI removal looks for the client itself: it may be there
    // although the last load failed.
    {"CpuFallingNotLoaded",
     Loop::Cpu,
     PowerEvent::Falling,
     Devices::Absent,
     {"power", "remove cpu", "pause 1"}},
    {"GpuFallingNotLoaded",
     Loop::Gpu,
     PowerEvent::Falling,
     Devices::Absent,
     {"pause 1"}},
    {"CpuRising",
     Loop::Cpu,
     PowerEvent::Rising,
     Devices::Absent,
     {"power", "fan2 50", "pause 3", "load cpu", "temp1", "fan2 49",
      "pause 1"}},
    {"GpuRising",
     Loop::Gpu,
     PowerEvent::Rising,
     Devices::Absent,
     {"fan1 50", "pause 3", "load gpus", "temp2", "temp3", "fan1 49",
      "pause 1"}},
    {"CpuRisingFailedLoad",
     Loop::Cpu,
     PowerEvent::Rising,
     Devices::Unanswering,
     {"power", "fan2 50", "pause 3", "load cpu", "fan2 100", "pause 1"}},
    // No GPU answers: the loop runs at its no-GPU duty, not at full.
    {"GpuRisingFailedLoad",
     Loop::Gpu,
     PowerEvent::Rising,
     Devices::Unanswering,
     {"fan1 50", "pause 3", "load gpus", "fan1 10", "pause 1"}},
    {"CpuOn",
     Loop::Cpu,
     PowerEvent::On,
     Devices::Present,
     {"power", "temp1", "fan2 79", "pause 1"}},
    {"GpuOn",
     Loop::Gpu,
     PowerEvent::On,
     Devices::Present,
     {"temp2", "temp3", "fan1 79", "pause 1"}},
};

INSTANTIATE_TEST_SUITE_P(Loops, PowerEvents,
                         ::testing::ValuesIn(powerEventCases),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

} // namespace
