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
    [](SensorDevice& cpu) {
        board.note("load cpu");
        cpu.loaded = board.cpuMarkAfterLoad;
        return board.loadResult;
    },
    [] {
        // The CPU removal leaves the mark alone.
        board.note("remove cpu");
        return 0;
    },
    [](GpuDevices& gpus) {
        board.note("load gpus");
        gpus.gpu1.loaded = board.gpu1MarkAfterLoad;
        gpus.gpu2.loaded = board.gpu2MarkAfterLoad;
        return 0;
    },
    [](GpuDevices& gpus, int gpu) {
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

} // namespace
