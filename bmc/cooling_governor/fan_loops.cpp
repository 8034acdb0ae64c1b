// SPDX-License-Identifier: Apache-2.0
#include "fan_loops.hpp"

#include "console.hpp"
#include "gpio.hpp"
#include "sensors.hpp"
#include "sysfs_file.hpp"

#include <cstdio>
#include <unistd.h>

namespace korv::cooling
{

namespace
{

constexpr int gpuChannel = 1;
constexpr int cpuChannel = 2;
constexpr int fixedChannel = 3;
constexpr int fixedDuty = 10;
constexpr unsigned fixedPeriod = 100;

constexpr int powerOnDuty = 50;
constexpr int failedLoadDuty = 100;
constexpr unsigned powerOnPause = 3;
constexpr unsigned idlePause = 1;

constexpr int hostPowerLine = 21;

constexpr int cpuSensor = 1;
constexpr int gpu1Sensor = 2;
constexpr int gpu2Sensor = 3;

void pauseSeconds(unsigned seconds)
{
    sleep(seconds);
}

/** Writes the critical note (if any), the fan duty (if any), and pauses. */
void finishCycle(const FanStep& step, const PwmController& pwm, int channel,
                 const char* who, const FanIo& io)
{
    if (step.critical)
    {
        char message[96];
        std::snprintf(message, sizeof(message),
                      "\n%s temperature Critical: %d 'C - Setting %s fan: %d%%",
                      who, step.celsius, who, step.duty);
        io.print(message);
    }
    if (step.write)
    {
        io.setFanSpeed(pwm, channel, step.duty);
    }
    io.pause(step.pause);
}

/** How one loop follows the host power: the channel of its fan and what
 *  it does with its devices on the power edges. */
template <typename Loop>
struct PowerEdges
{
    int channel;
    /** Loads the loop's devices on the power-on edge; false when the fan
     *  is to run at full duty until the next one. */
    bool (*load)(Loop& loop, const FanIo& io);
    /** Removes the loop's devices on the power-off edge. */
    void (*remove)(Loop& loop, const FanIo& io);
};

bool loadCpu(CpuLoop& loop, const FanIo& io)
{
    // A failed load is not retried before the next power-on edge; until
    // then the fan runs at full duty.
    return io.loadPeciClientDriver(loop.sensor, io.pause) >= 0;
}

void removeCpu(CpuLoop& /*loop*/, const FanIo& io)
{
    // Whatever the mark says: a failed load may have left the client
    // behind, and the removal looks for it itself.
    io.removePeciClientDriver(io.pause);
}

bool loadGpus(GpuLoop& loop, const FanIo& io)
{
    // The marks tell which GPUs came up; the result adds nothing.
    io.loadGpuHwmonDriver(loop.sensors, io.pause);
    return true;
}

void removeGpus(GpuLoop& loop, const FanIo& io)
{
    GpuDevices& gpus = loop.sensors;
    if (gpus.gpu1.loaded != 0)
    {
        io.removeGpuHwmonDriver(gpus, 1, io.pause);
    }
    if (gpus.gpu2.loaded != 0)
    {
        io.removeGpuHwmonDriver(gpus, 2, io.pause);
    }
}

constexpr PowerEdges<CpuLoop> cpuEdges{cpuChannel, loadCpu, removeCpu};
constexpr PowerEdges<GpuLoop> gpuEdges{gpuChannel, loadGpus, removeGpus};

/** Acts on the host power event for one loop: an idle pause while the
 *  host is off, after removing the devices when it just went off; the
 *  edge duty and the devices' load when it just came on. Returns whether
 *  the cycle goes on to regulate the fan. */
template <typename Loop>
bool followPower(Loop& loop, FanLoopState& state, int power,
                 const PowerEdges<Loop>& edges, const FanIo& io)
{
    switch (classifyPower(state, power))
    {
        case PowerEvent::Falling:
            edges.remove(loop, io);
            state.previousPower = 0;
            io.pause(idlePause);
            return false;
        case PowerEvent::Off:
            io.pause(idlePause);
            return false;
        case PowerEvent::Rising:
            io.setFanSpeed(loop.pwm, edges.channel, powerOnDuty);
            io.pause(powerOnPause);
            if (!edges.load(loop, io))
            {
                io.setFanSpeed(loop.pwm, edges.channel, failedLoadDuty);
            }
            state.previousPower = power;
            state.workingDuty = powerOnDuty;
            break;
        case PowerEvent::On:
            break;
    }
    return true;
}

} // namespace

const FanIo boardIo = {
    read_host_power,
    set_fan_speed,
    get_temp,
    load_peci_client_driver,
    remove_peci_client_driver,
    load_gpu_hwmon_driver,
    remove_gpu_hwmon_driver,
    pauseSeconds,
    printMessage,
};

void cpuFanCycle(CpuLoop& loop, const FanIo& io)
{
    int power = io.readHostPower(loop.powerLine);
    loop.hostPower.publish(power);
    if (!followPower(loop, loop.fan, power, cpuEdges, io))
    {
        return;
    }
    bool loaded = loop.sensor.loaded != 0;
    int reading = loaded ? io.getTemp(cpuSensor, loop.sensor) : -1;
    finishCycle(cpuControl(loop.fan, loaded, reading), loop.pwm, cpuChannel,
                "CPU", io);
}

void gpuFanCycle(GpuLoop& loop, const FanIo& io)
{
    int power = loop.hostPower.current();
    if (!followPower(loop, loop.state.fan, power, gpuEdges, io))
    {
        return;
    }
    const GpuDevices& gpus = loop.sensors;
    GpuSample sample;
    sample.gpu1Loaded = gpus.gpu1.loaded != 0;
    sample.gpu2Loaded = gpus.gpu2.loaded != 0;
    if (sample.gpu1Loaded)
    {
        sample.gpu1Reading = io.getTemp(gpu1Sensor, gpus.gpu1);
    }
    bool gpu1Failed = sample.gpu1Loaded && sample.gpu1Reading < 0;
    if (sample.gpu2Loaded && !gpu1Failed)
    {
        sample.gpu2Reading = io.getTemp(gpu2Sensor, gpus.gpu2);
    }
    finishCycle(gpuControl(loop.state, power, sample), loop.pwm, gpuChannel,
                "GPU", io);
}

int followPowerLine(PowerLineState& state, bool readOk, int value,
                    bool& fellBack)
{
    fellBack = false;
    if (readOk)
    {
        state.power = value;
        state.failedReads = 0;
        return state.power;
    }
    // A read or two may fail while the line is re-exported; a line that
    // stays unreadable must not hold the fans where a host that was off
    // left them, while the host may be running.
    if (state.failedReads < powerLineFailureLimit &&
        ++state.failedReads == powerLineFailureLimit)
    {
        state.power = 1;
        fellBack = true;
    }
    return state.power;
}

int read_host_power(HostPowerLine& line)
{
    // Until the line has been read once, the host counts as powered (the
    // start value of PowerLineState): the loops then create their devices
    // and, if none answers, cool at full duty rather than leave the fans
    // where they are.
    if (line.sgpioBase < 0)
    {
        // Without the serial GPIO chip there is no power line; line 21 of
        // a base of -1 would be some other chip's line.
        return line.state.power;
    }
    int gpio = line.sgpioBase + hostPowerLine;
    char path[256];
    std::snprintf(path, sizeof(path), "%s/gpio%d", "/sys/class/gpio", gpio);
    if (!directoryExists(path))
    {
        export_gpio(gpio);
    }
    int value = 0;
    bool readOk = get_gpio_value(gpio, &value) == 0;
    bool fellBack = false;
    int power = followPowerLine(line.state, readOk, value, fellBack);
    if (fellBack)
    {
        std::fprintf(stderr,
                     "Host power line unreadable %d times in a row: the "
                     "host counts as powered\n",
                     powerLineFailureLimit);
    }
    return power;
}

void* fixed_fan_loop(void* pwm)
{
    boardIo.setFanSpeed(*static_cast<const PwmController*>(pwm), fixedChannel,
                        fixedDuty);
    for (;;)
    {
        boardIo.pause(fixedPeriod);
    }
}

void* cpu_fan_loop(void* loop)
{
    CpuLoop& cpu = *static_cast<CpuLoop*>(loop);
    for (;;)
    {
        cpuFanCycle(cpu, boardIo);
    }
}

void* gpu_fan_loop(void* loop)
{
    GpuLoop& gpu = *static_cast<GpuLoop*>(loop);
    for (;;)
    {
        gpuFanCycle(gpu, boardIo);
    }
}

} // namespace korv::cooling
