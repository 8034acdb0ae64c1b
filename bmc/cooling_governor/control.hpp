// SPDX-License-Identifier: Apache-2.0
#pragma once

// The fan control law of the two regulating loops, kept apart from their
// I/O: each function takes the loop's state and what the loop read in this
// cycle and yields the new state, the duty to write and the pause that
// ends the cycle. Temperatures are millidegrees Celsius, duties percent.

/** State of one regulating loop, private to its thread. */
struct FanLoopState
{
    int previousPower = 0; // host power value acted on in the last cycle
    int workingDuty = 50;  // duty from which the next step is computed
    int appliedDuty = 0;   // duty written by the last regular cycle
    bool latched = false;  // a hot or critical cycle since the last release
    int peak = 0;          // highest reading that stepped the duty up
    int holdCount = 0;     // cool cycles spent latched since the release
};

struct GpuLoopState
{
    FanLoopState fan;
    int gpu1Reading = 0; // last reading of each GPU, kept when not loaded
    int gpu2Reading = 0;
};

/** What the host power value means for a loop's cycle. */
enum class PowerEvent
{
    Off,     // host off, as in the last cycle
    Falling, // host just went off: remove the loop's devices
    Rising,  // host just came on: set the edge duty and load the devices
    On,      // host on, as in the last cycle
};

/** Classifies power against the loop's previous power. Pure. */
PowerEvent classifyPower(const FanLoopState& state, int power);

/** The end of one cycle: an optional fan write and the pause. */
struct FanStep
{
    bool write = false;    // whether the loop's channel is written
    int duty = 0;          // the duty written
    bool critical = false; // the critical message precedes the write
    int celsius = 0;       // whole degrees for the critical message
    unsigned pause = 1;    // seconds to pause before the next cycle
};

/** The CPU loop's cycle once the host is on and any power-on edge has been
 *  handled: sensorLoaded is the CPU device's mark, reading the result of
 *  get_temp for the CPU (not looked at when the sensor is not loaded). */
FanStep cpuControl(FanLoopState& state, bool sensorLoaded, int reading);

/** What the GPU loop read in one cycle. A GPU is read only when loaded,
 *  GPU1 first; a failed GPU1 read means GPU2 is not read. */
struct GpuSample
{
    bool gpu1Loaded = false;
    bool gpu2Loaded = false;
    int gpu1Reading = 0; // get_temp of sensor 2, when GPU1 was read
    int gpu2Reading = 0; // get_temp of sensor 3, when GPU2 was read
};

/** The GPU loop's cycle once the host is on (power p) and any power-on
 *  edge has been handled. */
FanStep gpuControl(GpuLoopState& state, int power, const GpuSample& sample);
