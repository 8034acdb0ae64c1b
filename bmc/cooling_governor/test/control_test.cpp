// SPDX-License-Identifier: Apache-2.0
// The fan control law as a pure function of the loop's state and what the
// loop read: sequences of readings in, duties out. Expected duties follow
// from the law's rules (zones, steps, floors, hold limits), written out
// here independently of the code under test.

#include "control.hpp"
#include "sensors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using korv::cooling::pwmValue;
using ::testing::ElementsAreArray;

std::vector<int> repeat(int value, int times)
{
    return std::vector<int>(static_cast<size_t>(times), value);
}

/** from, from - 1, ..., to */
std::vector<int> countDown(int from, int to)
{
    std::vector<int> out;
    for (int v = from; v >= to; --v)
    {
        out.push_back(v);
    }
    return out;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

enum class Loop
{
    Cpu,
    Gpu,
};

/** One cycle of a loop with its sensor loaded (for the GPU: GPU1 alone). */
FanStep cycle(Loop loop, FanLoopState& cpu, GpuLoopState& gpu, int reading)
{
    if (loop == Loop::Cpu)
    {
        return cpuControl(cpu, true, reading);
    }
    GpuSample sample;
    sample.gpu1Loaded = true;
    sample.gpu1Reading = reading;
    return gpuControl(gpu, 1, sample);
}

std::vector<int> duties(Loop loop, const std::vector<int>& readings)
{
    FanLoopState cpu;
    GpuLoopState gpu;
    std::vector<int> out;
    for (int reading : readings)
    {
        FanStep step = cycle(loop, cpu, gpu, reading);
        EXPECT_TRUE(step.write);
        EXPECT_EQ(step.pause, 1u);
        out.push_back(step.duty);
    }
    return out;
}

struct SequenceCase
{
    std::string name;
    Loop loop;
    std::vector<int> readings; // millidegrees
    std::vector<int> duties;   // percent written, one per reading
};

void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ControlSequence : public ::testing::TestWithParam<SequenceCase>
{};

TEST_P(ControlSequence, WritesTheDutiesOfTheLaw)
{
    const SequenceCase& c = GetParam();
    EXPECT_THAT(duties(c.loop, c.readings), ElementsAreArray(c.duties));
}

// After a critical reading the CPU holds for 21 cool cycles (the 21st
// releases, still writing the held duty), the GPU for 31.
const SequenceCase sequenceCases[] = {
    {"CpuHotStepsOnlyOnNewHighs",
     Loop::Cpu,
     {76000, 76000, 77000},
     {52, 52, 54}},
    {"GpuHotStepsAlsoOnEqualHigh",
     Loop::Gpu,
     {76000, 76000, 77000},
     {52, 54, 56}},
    {"CpuHotBelowPeakHolds",
     Loop::Cpu,
     {77000, 75500, 76000, 78000},
     {52, 52, 52, 54}},
    {"GpuHotBelowPeakHolds", Loop::Gpu, {77000, 75500, 78000}, {52, 52, 54}},
    {"CpuCriticalThenCoolHolds21ThenStepsToFloor", Loop::Cpu,
     join({{80000}, repeat(70000, 21 + 90 + 3)}),
     join({{100}, repeat(100, 21), countDown(99, 10), repeat(10, 3)})},
    {"GpuCriticalThenCoolHolds31ThenStepsToFloor", Loop::Gpu,
     join({{80000}, repeat(70000, 31 + 60 + 3)}),
     join({{100}, repeat(100, 31), countDown(99, 40), repeat(40, 3)})},
    {"CpuCoolFromStartStepsDownToTen", Loop::Cpu, repeat(70000, 42),
     join({countDown(49, 10), repeat(10, 2)})},
    {"GpuCoolFromStartStepsDownToForty", Loop::Gpu, repeat(70000, 12),
     join({countDown(49, 40), repeat(40, 2)})},
    // 10 latched cool cycles, a hot cycle, then 11 more: 21 in all, so the
    // release comes without starting the count again.
    {"CpuHoldCountAddsUpOverLatchedPeriods", Loop::Cpu,
     join({{80000},
           repeat(70000, 10),
           {76000},
           repeat(70000, 11),
           repeat(70000, 2)}),
     join({{100}, repeat(100, 10), {100}, repeat(100, 11), {99, 98}})},
    {"GpuHoldCountAddsUpOverLatchedPeriods", Loop::Gpu,
     join({{80000},
           repeat(70000, 20),
           {90000},
           repeat(70000, 11),
           repeat(70000, 2)}),
     join({{100}, repeat(100, 20), {100}, repeat(100, 11), {99, 98}})},
    // Stepping up stops at 100.
    {"CpuHotClimbStopsAtFull",
     Loop::Cpu,
     {75001, 75002, 75003, 75004, 75005, 75006, 75007, 75008, 75009,
      75010, 75011, 75012, 75013, 75014, 75015, 75016, 75017, 75018,
      75019, 75020, 75021, 75022, 75023, 75024, 75025, 75026, 75027},
     join({{52, 54, 56, 58, 60, 62, 64, 66, 68, 70, 72, 74, 76,
            78, 80, 82, 84, 86, 88, 90, 92, 94, 96, 98, 100},
           repeat(100, 2)})},
    // A cool unlatched cycle forgets the peak, so the same hot reading
    // steps up again.
    {"CpuCoolCycleClearsPeakOnlyWhenReleased", Loop::Cpu,
     join({{76000}, repeat(70000, 22), {76000}}),
     join({{52}, repeat(52, 21), {51}, {53}})},
};

INSTANTIATE_TEST_SUITE_P(Law, ControlSequence,
                         ::testing::ValuesIn(sequenceCases),
                         [](const auto& info) { return info.param.name; });

struct ZoneCase
{
    int reading;
    int cpuDuty; // from a fresh loop (working duty 50)
    int gpuDuty;
    bool critical;
    int celsius;
};

TEST(ControlZones, BoundariesAndCriticalMessageValues)
{
    const ZoneCase cases[] = {
        {74999, 49, 49, false, 0},   {75000, 52, 52, false, 0},
        {79999, 52, 52, false, 0},   {80000, 100, 100, true, 80},
        {85999, 100, 100, true, 85}, {0, 49, 49, false, 0},
    };
    for (const ZoneCase& c : cases)
    {
        SCOPED_TRACE(c.reading);
        FanLoopState cpu;
        FanStep step = cpuControl(cpu, true, c.reading);
        EXPECT_EQ(step.duty, c.cpuDuty);
        EXPECT_EQ(step.critical, c.critical);
        if (c.critical)
        {
            EXPECT_EQ(step.celsius, c.celsius);
        }

        GpuLoopState gpu;
        GpuSample sample;
        sample.gpu2Loaded = true;
        sample.gpu2Reading = c.reading;
        step = gpuControl(gpu, 1, sample);
        EXPECT_EQ(step.duty, c.gpuDuty);
        EXPECT_EQ(step.critical, c.critical);
        if (c.critical)
        {
            EXPECT_EQ(step.celsius, c.celsius);
        }
    }
}

TEST(CpuControl, SensorNotLoadedWritesNothingAndPauses)
{
    FanLoopState state;
    state.workingDuty = 63;
    FanStep step = cpuControl(state, false, 90000);
    EXPECT_FALSE(step.write);
    EXPECT_FALSE(step.critical);
    EXPECT_EQ(step.pause, 1u);
    EXPECT_EQ(state.workingDuty, 63);
}

TEST(CpuControl, FailedReadCoolsFullyAndRulesResumeFromThere)
{
    FanLoopState state;
    std::vector<int> written;
    for (int reading : {70000, -1, 70000, -5, 70000})
    {
        FanStep step = cpuControl(state, true, reading);
        ASSERT_TRUE(step.write);
        EXPECT_EQ(step.pause, 1u);
        written.push_back(step.duty);
    }
    // 49 from 50; the failures write 100 and leave working duty 100, from
    // which the next cool cycle steps down.
    EXPECT_THAT(written, ElementsAreArray({49, 100, 99, 100, 99}));
    EXPECT_EQ(state.appliedDuty, 99);
}

TEST(CpuControl, FailedReadWhileLatchedHoldsTheAppliedDutyAfterwards)
{
    FanLoopState state;
    cpuControl(state, true, 76000); // 52, latched
    FanStep failed = cpuControl(state, true, -1);
    EXPECT_EQ(failed.duty, 100);
    EXPECT_EQ(state.appliedDuty, 52);
    FanStep held = cpuControl(state, true, 70000);
    EXPECT_EQ(held.duty, 52);
}

GpuSample sampleOf(bool gpu1, int r1, bool gpu2, int r2)
{
    GpuSample s;
    s.gpu1Loaded = gpu1;
    s.gpu1Reading = r1;
    s.gpu2Loaded = gpu2;
    s.gpu2Reading = r2;
    return s;
}

TEST(GpuControl, HotterGpuDecides)
{
    GpuLoopState state;
    FanStep step = gpuControl(state, 1, sampleOf(true, 70000, true, 78000));
    EXPECT_EQ(step.duty, 52);
    EXPECT_EQ(state.fan.peak, 78000);
    step = gpuControl(state, 1, sampleOf(true, 81000, true, 78000));
    EXPECT_TRUE(step.critical);
    EXPECT_EQ(step.celsius, 81);
}

TEST(GpuControl, OnlyBus15LoadedDecidesAloneWithGpu1AtZero)
{
    GpuLoopState state;
    // A GPU1 reading in the sample is not one the loop took: GPU1 is not
    // loaded.
    FanStep step = gpuControl(state, 1, sampleOf(false, 99000, true, 70000));
    EXPECT_FALSE(step.critical);
    EXPECT_EQ(step.duty, 49);
    EXPECT_EQ(state.gpu1Reading, 0);
    EXPECT_EQ(state.gpu2Reading, 70000);
}

TEST(GpuControl, GpuNotLoadedTakesPartWithItsLastReading)
{
    GpuLoopState state;
    gpuControl(state, 1, sampleOf(true, 85000, true, 60000));
    // Later only GPU2 is loaded: GPU1's old critical reading still counts.
    FanStep step = gpuControl(state, 1, sampleOf(false, 0, true, 60000));
    EXPECT_TRUE(step.critical);
    EXPECT_EQ(step.celsius, 85);
    EXPECT_EQ(step.duty, 100);
}

TEST(GpuControl, NoGpuLoadedWritesTenPercentEveryCycle)
{
    GpuLoopState state;
    for (int i = 0; i < 3; ++i)
    {
        FanStep step = gpuControl(state, 1, sampleOf(false, 0, false, 0));
        EXPECT_TRUE(step.write);
        EXPECT_EQ(step.duty, 10);
        EXPECT_EQ(pwmValue(step.duty), 229u);
        EXPECT_EQ(step.pause, 1u);
        EXPECT_EQ(state.fan.previousPower, 1);
    }
}

TEST(GpuControl, FailedReadOfEitherGpuCoolsFully)
{
    struct Case
    {
        GpuSample sample;
        int gpu1After;
        int gpu2After;
    };
    const Case cases[] = {
        // GPU1 fails: GPU2 is not taken even though a value is there.
        {sampleOf(true, -1, true, 60000), -1, 55000},
        {sampleOf(true, 60000, true, -1), 60000, -1},
        {sampleOf(false, 0, true, -1), 55000, -1},
    };
    for (const Case& c : cases)
    {
        GpuLoopState state;
        state.gpu1Reading = 55000;
        state.gpu2Reading = 55000;
        state.fan.appliedDuty = 47;
        FanStep step = gpuControl(state, 1, c.sample);
        EXPECT_TRUE(step.write);
        EXPECT_EQ(step.duty, 100);
        EXPECT_EQ(step.pause, 1u);
        EXPECT_EQ(state.fan.workingDuty, 100);
        EXPECT_EQ(state.fan.appliedDuty, 47);
        EXPECT_EQ(state.fan.previousPower, 1);
        EXPECT_EQ(state.gpu1Reading, c.gpu1After);
        EXPECT_EQ(state.gpu2Reading, c.gpu2After);
    }
}

// A power period without any GPU must not leave a low duty for a later
// latched cycle to hold: a GPU back in the hot zone below its old peak
// keeps the duty it had before.
TEST(GpuControl, NoGpuPeriodDoesNotBecomeTheHeldDuty)
{
    GpuLoopState state;
    gpuControl(state, 1, sampleOf(true, 76000, false, 0)); // 52
    gpuControl(state, 1, sampleOf(true, 77000, false, 0)); // 54, peak 77
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(gpuControl(state, 1, sampleOf(false, 0, false, 0)).duty, 10);
    }
    state.fan.workingDuty = 50; // a power-on edge in between
    FanStep hot = gpuControl(state, 1, sampleOf(true, 76000, false, 0));
    EXPECT_EQ(hot.duty, 54);
    FanStep cool = gpuControl(state, 1, sampleOf(true, 70000, false, 0));
    EXPECT_EQ(cool.duty, 54);
}

// A hotter reading never gets less than a cooler one: a new high steps up
// from the duty a hold would keep (after a power-on edge has reset the
// working duty) and from no less than the cool floor (a hot GPU after a
// period without GPUs); a hold keeps no less than the working duty (after
// a failed reading).
TEST(Control, NewHighNeverGetsLessThanAHold)
{
    FanLoopState cpu;
    cpuControl(cpu, true, 79000); // 52, peak 79000
    cpuControl(cpu, true, 81000); // critical: 100
    cpu.workingDuty = 50;         // a power-on edge in between
    FanLoopState below = cpu;
    EXPECT_EQ(cpuControl(below, true, 76000).duty, 100);
    EXPECT_EQ(cpuControl(cpu, true, 79500).duty, 100);

    // Released, then a failed reading: working duty 100, applied 52, and
    // a hot reading below the old peak holds no less than the step down.
    FanLoopState failed;
    cpuControl(failed, true, 79000); // 52, peak 79000
    for (int i = 0; i < 21; ++i)
    {
        cpuControl(failed, true, 70000); // held, then released
    }
    cpuControl(failed, true, -1);
    FanLoopState cooler = failed;
    EXPECT_EQ(cpuControl(cooler, true, 70000).duty, 99);
    EXPECT_EQ(cpuControl(failed, true, 77000).duty, 100);

    GpuLoopState gpu;
    gpuControl(gpu, 1, sampleOf(false, 0, false, 0)); // 10
    GpuLoopState cool = gpu;
    EXPECT_EQ(gpuControl(cool, 1, sampleOf(true, 70000, false, 0)).duty, 40);
    EXPECT_EQ(gpuControl(gpu, 1, sampleOf(true, 76000, false, 0)).duty, 42);
}

TEST(ClassifyPower, EdgesAgainstPreviousPower)
{
    struct Case
    {
        int previous;
        int power;
        PowerEvent event;
    };
    const Case cases[] = {
        {0, 0, PowerEvent::Off},
        {1, 0, PowerEvent::Falling},
        {0, 1, PowerEvent::Rising},
        {1, 1, PowerEvent::On},
    };
    for (const Case& c : cases)
    {
        FanLoopState state;
        state.previousPower = c.previous;
        EXPECT_EQ(classifyPower(state, c.power), c.event)
            << c.previous << " -> " << c.power;
    }
}

TEST(PwmValue, InvertedEightBitDuty)
{
    const std::pair<int, unsigned> table[] = {
        {100, 0},  {54, 117}, {52, 122}, {50, 127},
        {49, 130}, {40, 153}, {10, 229}, {0, 255},
    };
    for (const auto& [percent, value] : table)
    {
        EXPECT_EQ(pwmValue(percent), value) << percent << " %";
    }
}

} // namespace
