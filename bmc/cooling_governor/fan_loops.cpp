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
    FanLoopState& state = loop.fan;
    int power = io.readHostPower(loop.powerLine);
    loop.hostPower.publish(power);
    switch (classifyPower(state, power))
    {
        case PowerEvent::Falling:
            io.removePeciClientDriver();
            state.previousPower = 0;
            io.pause(idlePause);
            return;
        case PowerEvent::Off:
            io.pause(idlePause);
            return;
        case PowerEvent::Rising:
            io.setFanSpeed(loop.pwm, cpuChannel, powerOnDuty);
            io.pause(powerOnPause);
            // A failed load is not retried before the next power-on edge;
            // until then the fan runs at full duty.
            if (io.loadPeciClientDriver(loop.sensor) < 0)
            {
                io.setFanSpeed(loop.pwm, cpuChannel, failedLoadDuty);
            }
            state.previousPower = power;
            state.workingDuty = powerOnDuty;
            break;
        case PowerEvent::On:
            break;
    }
    bool loaded = loop.sensor.loaded != 0;
    int reading = loaded ? io.getTemp(cpuSensor, loop.sensor) : -1;
    finishCycle(cpuControl(state, loaded, reading), loop.pwm, cpuChannel, "CPU",
                io);
}

void gpuFanCycle(GpuLoop& loop, const FanIo& io)
{
    GpuLoopState& state = loop.state;
    GpuDevices& gpus = loop.sensors;
    int power = loop.hostPower.current();
    switch (classifyPower(state.fan, power))
    {
        case PowerEvent::Falling:
            if (gpus.gpu1.loaded != 0)
            {
                io.removeGpuHwmonDriver(gpus, 1);
            }
            if (gpus.gpu2.loaded != 0)
            {
                io.removeGpuHwmonDriver(gpus, 2);
            }
            state.fan.previousPower = 0;
            io.pause(idlePause);
            return;
        case PowerEvent::Off:
            io.pause(idlePause);
            return;
        case PowerEvent::Rising:
            io.setFanSpeed(loop.pwm, gpuChannel, powerOnDuty);
            io.pause(powerOnPause);
            state.fan.workingDuty = powerOnDuty;
            // The marks tell which GPUs came up; the result adds nothing.
            io.loadGpuHwmonDriver(gpus);
            break;
        case PowerEvent::On:
            break;
    }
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
    finishCycle(gpuControl(state, power, sample), loop.pwm, gpuChannel, "GPU",
                io);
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
    set_fan_speed(*static_cast<const PwmController*>(pwm), fixedChannel,
                  fixedDuty);
    for (;;)
    {
        sleep(fixedPeriod);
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
