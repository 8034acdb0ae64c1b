// SPDX-License-Identifier: Apache-2.0
#include "control.hpp"

#include <algorithm>

namespace
{

// Temperature zones (millidegrees): above criticalAbove is critical, above
// hotAbove up to criticalAbove is hot, the rest is cool.
constexpr int criticalAbove = 79999;
constexpr int hotAbove = 74999;

constexpr int fullDuty = 100;
constexpr int hotStep = 2;
constexpr int coolStep = 1;
constexpr int noGpuDuty = 10;
constexpr unsigned cyclePause = 1;

/** Where the two loops' laws differ. */
struct Law
{
    int floorDuty;        // the cool zone steps down to this duty
    int holdLimit;        // latched cool cycles allowed before release
    bool stepOnEqualPeak; // whether a reading equal to the peak steps up
};

constexpr Law cpuLaw{10, 20, false};
constexpr Law gpuLaw{40, 30, true};

FanStep write(int duty)
{
    FanStep step;
    step.write = true;
    step.duty = duty;
    step.pause = cyclePause;
    return step;
}

/** A failed reading: full cooling until a good reading comes back. The
 *  duty applied by the last regular cycle is kept for the rules. */
FanStep failedReading(FanLoopState& state)
{
    state.workingDuty = fullDuty;
    return write(fullDuty);
}

/** One regular cycle on a good reading t. */
FanStep regulate(FanLoopState& state, int t, const Law& law)
{
    bool critical = false;
    if (t > criticalAbove)
    {
        critical = true;
        state.workingDuty = fullDuty;
        state.latched = true;
    }
    else if (t <= hotAbove)
    {
        if (state.latched)
        {
            // Hold the duty until enough cool cycles have passed; the count
            // is not reset by hot cycles in between, so several latched
            // periods add up.
            if (++state.holdCount > law.holdLimit)
            {
                state.holdCount = 0;
                state.latched = false;
            }
            state.workingDuty = state.appliedDuty;
        }
        else
        {
            state.workingDuty =
                std::max(state.workingDuty - coolStep, law.floorDuty);
            state.peak = 0;
        }
    }
    else
    {
        state.latched = true;
        bool newHigh = law.stepOnEqualPeak ? t >= state.peak : t > state.peak;
        if (newHigh)
        {
            // Up from the duty a hold would keep when that is higher (the
            // working duty restarts at 50 on a power-on edge and at 10
            // without GPUs), and from no less than the cool zone's floor:
            // a hotter reading never gets less than a cooler one.
            int from =
                std::max({state.workingDuty, state.appliedDuty, law.floorDuty});
            state.workingDuty = std::min(from + hotStep, fullDuty);
            state.peak = t;
        }
        else
        {
            // Hold, but not below a duty the working duty already asks
            // for: after a failed reading it is 100, and a cooler reading
            // would step down from there rather than fall to the hold.
            state.workingDuty = std::max(state.appliedDuty, state.workingDuty);
        }
    }
    state.appliedDuty = state.workingDuty;
    FanStep step = write(state.workingDuty);
    step.critical = critical;
    step.celsius = critical ? t / 1000 : 0;
    return step;
}

} // namespace

PowerEvent classifyPower(const FanLoopState& state, int power)
{
    if (power == 0)
    {
        return state.previousPower != 0 ? PowerEvent::Falling : PowerEvent::Off;
    }
    return power != state.previousPower ? PowerEvent::Rising : PowerEvent::On;
}

FanStep cpuControl(FanLoopState& state, bool sensorLoaded, int reading)
{
    if (!sensorLoaded)
    {
        // The duty set on the power-on edge stays.
        FanStep idle;
        idle.pause = cyclePause;
        return idle;
    }
    if (reading < 0)
    {
        return failedReading(state);
    }
    return regulate(state, reading, cpuLaw);
}

FanStep gpuControl(GpuLoopState& state, int power, const GpuSample& sample)
{
    state.fan.previousPower = power;
    if (!sample.gpu1Loaded && !sample.gpu2Loaded)
    {
        // The applied duty is left alone: it is what a later latched cycle
        // holds, and holding this low no-GPU duty would leave a hot GPU of
        // a later power period at 10 %.
        state.fan.workingDuty = noGpuDuty;
        return write(noGpuDuty);
    }
    if (sample.gpu1Loaded)
    {
        state.gpu1Reading = sample.gpu1Reading;
        if (state.gpu1Reading < 0)
        {
            return failedReading(state.fan);
        }
    }
    if (sample.gpu2Loaded)
    {
        state.gpu2Reading = sample.gpu2Reading;
        if (state.gpu2Reading < 0)
        {
            return failedReading(state.fan);
        }
    }
    // A GPU that is not loaded takes part with the reading it last had.
    int t = std::max(state.gpu1Reading, state.gpu2Reading);
    return regulate(state.fan, t, gpuLaw);
}
