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
#include <pthread.h>
#include <sys/prctl.h>

namespace
{

using ThreadBody = void* (*)(void*);

bool startThread(pthread_t& thread, ThreadBody body)
{
    int error = pthread_create(&thread, nullptr, body, nullptr);
    if (error != 0)
    {
        errno = error;
        std::perror("Error creating thread\n");
        return false;
    }
    return true;
}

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
    init_gpio_bases();
    if (!directoryExists(pwmDirectory))
    {
        printMessage("Unable to find PWM device\n");
        return -1;
    }
    get_hwmon_node_name(pwmDirectory, pwm_hwmon_name);

    pthread_t fixedThread{};
    pthread_t cpuThread{};
    pthread_t gpuThread{};
    if (!startThread(fixedThread, fixed_fan_loop) ||
        !startThread(cpuThread, cpu_fan_loop) ||
        !startThread(gpuThread, gpu_fan_loop))
    {
        return -1;
    }
    pthread_join(cpuThread, nullptr);
    return 0;
}
