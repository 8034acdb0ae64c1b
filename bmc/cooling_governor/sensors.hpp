// SPDX-License-Identifier: Apache-2.0
#pragma once

// The governor's temperature devices and fan outputs: the CPU's PECI
// temperature client and the two GPUs' I2C temperature devices, created
// and deleted through the kernel's new_device/delete_device files, their
// hwmon temp1_input readings, and the PWM/tacho controller's pwm files.

#include <cstddef>

namespace korv::cooling
{

/** Size of a hwmon entry name buffer: 11 characters and a terminator. */
constexpr std::size_t hwmonNameSize = 12;

constexpr const char* pwmDirectory =
    "/sys/devices/platform/ahb/ahb:apb/1e786000.pwm-tacho-controller/hwmon";
constexpr const char* cpuDirectory =
    "/sys/devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78b000/"
    "1e78b000.peci-bus/peci-0/0-30/peci-cputemp.0/hwmon";
constexpr const char* gpu1Directory =
    "/sys/class/i2c-dev/i2c-14/device/14-004f/hwmon/";
constexpr const char* gpu2Directory =
    "/sys/class/i2c-dev/i2c-15/device/15-004f/hwmon/";

/** One temperature device, owned by the loop that reads it. */
struct SensorDevice
{
    int loaded = 0;                     // exists and hwmonName is known
    char hwmonName[hwmonNameSize] = ""; // its hwmon entry, e.g. hwmon3
};

/** The GPU loop's two devices, on I2C buses 14 and 15. */
struct GpuDevices
{
    SensorDevice gpu1;
    SensorDevice gpu2;
};

/** The PWM/tacho controller: its hwmon entry is found before the loops
 *  start and only read afterwards. */
struct PwmController
{
    char hwmonName[hwmonNameSize] = "";
};

/** Pauses the caller for whole seconds. The operations that wait for the
 *  kernel to probe or drop a device are handed the pause they use: the
 *  daemon's sleeps, a test's only records that it was asked for. */
using Pause = void (*)(unsigned seconds);

/** Copies the first entry of directory whose name contains "hwmon" into
 *  name. An entry whose name does not fit is passed over. Returns -1 when
 *  the directory cannot be opened, else 0 (name unchanged when nothing
 *  matched). */
int get_hwmon_node_name(const char* directory, char (&name)[hwmonNameSize]);

/** Copies entry into name when it contains "hwmon" and fits; otherwise
 *  leaves name as it was. Returns whether it was copied. */
bool takeHwmonName(const char* entry, char (&name)[hwmonNameSize]);

/** Creates the CPU's PECI client if needed; sets or clears cpu's mark and
 *  fills its name. */
int load_peci_client_driver(SensorDevice& cpu, Pause pause);
/** Deletes the CPU's PECI client; the mark is left to the next load. */
int remove_peci_client_driver(Pause pause);
int load_gpu_hwmon_driver(GpuDevices& gpus, Pause pause);
/** Deletes GPU 1 or 2 and clears its mark; any other number does
 *  nothing. */
int remove_gpu_hwmon_driver(GpuDevices& gpus, int gpu, Pause pause);

/** Millidegrees Celsius from sensor 1 (CPU), 2 (GPU1) or 3 (GPU2), whose
 *  hwmon entry device names; -1 for an unknown sensor, a file that cannot
 *  be read or a text holding no number. */
int get_temp(int sensor, const SensorDevice& device);

/** The reading in a temp1_input text: the decimal integer it begins with
 *  (after blanks, with an optional sign), or -1 when it begins with no
 *  number or the number does not fit an int. */
int temperatureFromText(const char* text);

/** The inverted 8-bit PWM value for a duty of 0 to 100 percent. */
unsigned pwmValue(int percent);
int set_fan_speed(const PwmController& pwm, int channel, int percent);

} // namespace korv::cooling
