// SPDX-License-Identifier: Apache-2.0
#pragma once

// The governor's temperature devices and fan outputs: the CPU's PECI
// temperature client and the two GPUs' I2C temperature devices, created
// and deleted through the kernel's new_device/delete_device files, their
// hwmon temp1_input readings, and the PWM/tacho controller's pwm files.

#include <cstddef>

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

/** Device marks: the device exists and its hwmon name is known. */
extern int cpu_sensor_loaded;
extern int gpu1_sensor_loaded;
extern int gpu2_sensor_loaded;

extern char cpu_hwmon_name[hwmonNameSize];
extern char gpu1_hwmon_name[hwmonNameSize];
extern char gpu2_hwmon_name[hwmonNameSize];
extern char pwm_hwmon_name[hwmonNameSize];

/** Copies the first entry of directory whose name contains "hwmon" into
 *  name. An entry whose name does not fit is passed over. Returns -1 when
 *  the directory cannot be opened, else 0 (name unchanged when nothing
 *  matched). */
int get_hwmon_node_name(const char* directory, char (&name)[hwmonNameSize]);

/** Copies entry into name when it contains "hwmon" and fits; otherwise
 *  leaves name as it was. Returns whether it was copied. */
bool takeHwmonName(const char* entry, char (&name)[hwmonNameSize]);

int load_peci_client_driver();
int remove_peci_client_driver();
int load_gpu_hwmon_driver();
int remove_gpu_hwmon_driver(int gpu);

/** Millidegrees Celsius from sensor 1 (CPU), 2 (GPU1) or 3 (GPU2); -1 for
 *  an unknown sensor, a file that cannot be read or a text holding no
 *  number. */
int get_temp(int sensor);

/** The reading in a temp1_input text: the decimal integer it begins with
 *  (after blanks, with an optional sign), or -1 when it begins with no
 *  number or the number does not fit an int. */
int temperatureFromText(const char* text);

/** The inverted 8-bit PWM value for a duty of 0 to 100 percent. */
unsigned pwmValue(int percent);
int set_fan_speed(int channel, int percent);
