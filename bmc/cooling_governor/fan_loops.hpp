// SPDX-License-Identifier: Apache-2.0
#pragma once

// The governor's three fan threads and the host power input they share.

#include "control.hpp"

#include <atomic>

/** Host power as last read by cpu_fan_loop (0 off, 1 on); read by
 *  gpu_fan_loop. Nothing else is published with it, so relaxed order. */
extern std::atomic<int> host_power_state;

/** The operations a loop cycle performs on the board. The daemon uses
 *  boardIo; keeping them in a table lets a cycle's sequence of reads,
 *  writes and pauses be followed without a board. */
struct FanIo
{
    int (*readHostPower)();
    int (*setFanSpeed)(int channel, int percent);
    int (*getTemp)(int sensor);
    int (*loadPeciClientDriver)();
    int (*removePeciClientDriver)();
    int (*loadGpuHwmonDriver)();
    int (*removeGpuHwmonDriver)(int gpu);
    const int* cpuSensorLoaded;
    const int* gpu1SensorLoaded;
    const int* gpu2SensorLoaded;
    void (*pause)(unsigned seconds);
    void (*print)(const char* text);
};

extern const FanIo boardIo;

/** One cycle of the CPU loop: reads and publishes host power, follows its
 *  edges and regulates channel 2 from the CPU temperature. */
void cpuFanCycle(FanLoopState& state, const FanIo& io);
/** One cycle of the GPU loop: follows the published host power and
 *  regulates channel 1 from the hotter GPU. */
void gpuFanCycle(GpuLoopState& state, const FanIo& io);

/** What the daemon makes of the host power line across reads. */
struct PowerLineState
{
    int power = 1;       // value given for the last read (1 before any)
    int failedReads = 0; // consecutive failed reads, up to the limit
};

/** Failed reads in a row after which the host counts as powered. */
constexpr int powerLineFailureLimit = 5;

/** The power value for one read of the line: the value read when the read
 *  succeeded; after a failed read the last value, until the failures in a
 *  row reach powerLineFailureLimit, from then on 1 (powered, so that the
 *  fans are regulated rather than left as they were). Sets fellBack on the
 *  read that reaches the limit. */
int followPowerLine(PowerLineState& state, bool readOk, int value,
                    bool& fellBack);

/** The host power line (line 21 of the serial GPIO chip): 0 or 1, as
 *  followPowerLine gives it, telling on standard error when the host
 *  comes to count as powered because the line cannot be read. Without the
 *  serial GPIO chip there is no line, and the host counts as powered. */
int read_host_power();

void* fixed_fan_loop(void* unused);
void* cpu_fan_loop(void* unused);
void* gpu_fan_loop(void* unused);
