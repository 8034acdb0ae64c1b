// SPDX-License-Identifier: Apache-2.0
// cooling_governor: drives the board's fans from the CPU and GPU
// temperatures while the host is powered.

#include "console.hpp"
#include "fan_loops.hpp"
#include "gpio.hpp"
#include "sensors.hpp"
#include "sysfs_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/prctl.h>

namespace
{

using ThreadBody = void* (*)(void*);

bool startThread(pthread_t& thread, ThreadBody body, void* owned)
{
    int error = pthread_create(&thread, nullptr, body, owned);
    if (error != 0)
    {
        errno = error;
        std::perror("Error creating thread\n");
        return false;
    }
    return true;
}

/** What the loops share: the PWM controller, found before they start, and
 *  the host power value the CPU loop publishes to the GPU loop. */
struct Governor
{
    korv::cooling::GpioBases gpio;
    korv::cooling::PwmController pwm;
    korv::cooling::HostPower hostPower;
};

} // namespace

int main()
{
    // Not dumpable: a process of the same user without CAP_SYS_PTRACE (the
    // other root daemon, a compromised neighbour) cannot open this one's
    // /proc/<pid>/mem or attach to it. Without that the daemon does not run.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    {
        std::perror("prctl PR_SET_DUMPABLE");
        return -1;
    }
    using namespace korv::cooling;
    // On main's stack, and main ends through exit() rather than return
    // once a thread runs: the threads use these objects until the process
    // is gone. (Static objects built at run time would bring in the C++
    // runtime's guards.)
    Governor governor;
    init_gpio_bases(governor.gpio);
    if (!directoryExists(pwmDirectory))
    {
        printMessage("Unable to find PWM device\n");
        return -1;
    }
    get_hwmon_node_name(pwmDirectory, governor.pwm.hwmonName);
    CpuLoop cpuLoop(governor.hostPower, governor.pwm, governor.gpio.sgpio);
    GpuLoop gpuLoop(governor.hostPower, governor.pwm);

    pthread_t fixedThread{};
    pthread_t cpuThread{};
    pthread_t gpuThread{};
    if (!startThread(fixedThread, fixed_fan_loop, &governor.pwm) ||
        !startThread(cpuThread, cpu_fan_loop, &cpuLoop) ||
        !startThread(gpuThread, gpu_fan_loop, &gpuLoop))
    {
        std::exit(-1);
    }
    pthread_join(cpuThread, nullptr);
    std::exit(0);
}
