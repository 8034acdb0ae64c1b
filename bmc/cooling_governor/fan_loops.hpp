// SPDX-License-Identifier: Apache-2.0
#pragma once

// The governor's three fan threads, the objects each regulating loop owns
// and the host power value the two regulating loops share.

#include "control.hpp"
#include "sensors.hpp"

#include <atomic>

namespace korv::cooling
{

/** Host power as last read by the CPU loop (0 off, 1 on); read by the GPU
 *  loop. One writer, one reader, nothing else published with it: a
 *  lock-free word in relaxed order. */
class HostPower
{
public:
    void publish(int power)
    {
        state.store(power, std::memory_order_relaxed);
    }
    int current() const
    {
        return state.load(std::memory_order_relaxed);
    }

private:
    // Lock-free on every target: ARMv6 and later have exclusive loads
    // and stores, and ARMv5's kernel provides the compare-and-swap helper
    // that GCC's atomics call there.
    std::atomic<int> state{0};
};

/** What the daemon makes of the host power line across reads. */
struct PowerLineState
{
    int power = 1;       // value given for the last read (1 before any)
    int failedReads = 0; // consecutive failed reads, up to the limit
};

/** The host power line: line 21 of the serial GPIO chip, whose base is
 *  -1 when the chip was not found. */
struct HostPowerLine
{
    int sgpioBase = -1;
    PowerLineState state;
};

/** The operations a loop cycle performs on the board. The daemon uses
 *  boardIo; keeping them in a table lets a cycle's sequence of reads,
 *  writes and pauses be followed without a board. Each operation is given
 *  the loop's own objects, and the device operations the table's pause:
 *  every pause of a cycle, its own and those that wait for the kernel,
 *  goes through that one entry. */
struct FanIo
{
    int (*readHostPower)(HostPowerLine& line);
    int (*setFanSpeed)(const PwmController& pwm, int channel, int percent);
    int (*getTemp)(int sensor, const SensorDevice& device);
    int (*loadPeciClientDriver)(SensorDevice& cpu, Pause pause);
    int (*removePeciClientDriver)(Pause pause);
    int (*loadGpuHwmonDriver)(GpuDevices& gpus, Pause pause);
    int (*removeGpuHwmonDriver)(GpuDevices& gpus, int gpu, Pause pause);
    Pause pause;
    void (*print)(const char* text);
};

extern const FanIo boardIo;

/** Everything the CPU loop owns: the power line it reads, the CPU device,
 *  its control state; and what it shares: the published host power and
 *  the PWM controller. */
struct CpuLoop
{
    CpuLoop(HostPower& power, const PwmController& controller, int sgpioBase) :
        hostPower(power), pwm(controller), powerLine{sgpioBase, {}}
    {}

    HostPower& hostPower;
    const PwmController& pwm;
    HostPowerLine powerLine;
    SensorDevice sensor;
    FanLoopState fan;
};

/** Everything the GPU loop owns: the two GPU devices and its control
 *  state; it only reads the host power the CPU loop publishes. */
struct GpuLoop
{
    GpuLoop(const HostPower& power, const PwmController& controller) :
        hostPower(power), pwm(controller)
    {}

    const HostPower& hostPower;
    const PwmController& pwm;
    GpuDevices sensors;
    GpuLoopState state;
};

/** One cycle of the CPU loop: reads and publishes host power, follows its
 *  edges and regulates channel 2 from the CPU temperature. */
void cpuFanCycle(CpuLoop& loop, const FanIo& io);
/** One cycle of the GPU loop: follows the published host power and
 *  regulates channel 1 from the hotter GPU. */
void gpuFanCycle(GpuLoop& loop, const FanIo& io);

/** Failed reads in a row after which the host counts as powered. */
constexpr int powerLineFailureLimit = 5;

/** The power value for one read of the line: the value read when the read
 *  succeeded; after a failed read the last value, until the failures in a
 *  row reach powerLineFailureLimit, from then on 1 (powered, so that the
 *  fans are regulated rather than left as they were). Sets fellBack on the
 *  read that reaches the limit. */
int followPowerLine(PowerLineState& state, bool readOk, int value,
                    bool& fellBack);

/** The host power line: 0 or 1, as followPowerLine gives it, telling on
 *  standard error when the host comes to count as powered because the
 *  line cannot be read. Without the serial GPIO chip there is no line,
 *  and the host counts as powered. */
int read_host_power(HostPowerLine& line);

/** Thread bodies; fixed_fan_loop takes the PwmController, the other two
 *  their CpuLoop and GpuLoop. None returns. */
void* fixed_fan_loop(void* pwm);
void* cpu_fan_loop(void* loop);
void* gpu_fan_loop(void* loop);

} // namespace korv::cooling
