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

/** The host power line (line 21 of the serial GPIO chip): 0 or 1. When the
 *  line cannot be read, the last value read, or 1 (powered, so that the
 *  fans cool) when none was ever read. */
int read_host_power();

void* fixed_fan_loop(void* unused);
void* cpu_fan_loop(void* unused);
void* gpu_fan_loop(void* unused);
