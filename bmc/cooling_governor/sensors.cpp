// SPDX-License-Identifier: Apache-2.0
#include "sensors.hpp"

#include "console.hpp"
#include "sysfs_file.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace korv::cooling
{

namespace
{

constexpr size_t pathSize = 256;

constexpr const char* peciCreateFile =
    "/sys/bus/peci/devices/peci-0/new_device";
constexpr const char* peciDeleteFile =
    "/sys/bus/peci/devices/peci-0/delete_device";
// Both PECI files take the client's type and address; the text goes with
// its NUL byte.
constexpr char peciClientText[] = "peci-client 0x30";
constexpr char gpuCreateText[] = "nvidia_tesla_hwmon 0x4F";
constexpr char gpuDeleteText[] = "0x4F";

// Each creation attempt is followed by this pause, the time the kernel
// needs to probe the device and register its hwmon directory.
constexpr unsigned createPause = 2;
constexpr unsigned deletePause = 1;
constexpr int createAttempts = 2;

/** Where one GPU temperature device lives on its I2C bus. */
struct GpuBus
{
    const char* directory;
    const char* createFile;
    const char* deleteFile;
    SensorDevice GpuDevices::*device;
    const char* loadedMessage;
    const char* removedMessage;
};

const GpuBus gpuBuses[] = {
    {gpu1Directory, "/sys/class/i2c-dev/i2c-14/device/new_device",
     "/sys/class/i2c-dev/i2c-14/device/delete_device", &GpuDevices::gpu1,
     "\nLoaded GPU1 HWMON driver", "\nRemoved GPU1 HWMON driver"},
    {gpu2Directory, "/sys/class/i2c-dev/i2c-15/device/new_device",
     "/sys/class/i2c-dev/i2c-15/device/delete_device", &GpuDevices::gpu2,
     "\nLoaded GPU2 HWMON driver", "\nRemoved GPU2 HWMON driver"},
};

/** One request to a sysfs control file; the result of the write is not
 *  looked at, success is judged by the device's hwmon directory. */
template <size_t N>
void writeRequest(int fd, const char (&text)[N])
{
    [[maybe_unused]] ssize_t ignored = write(fd, text, N);
}

/** Writes the create request up to twice, while directory is absent,
 *  deleting the half-made device before the second try. */
template <typename Remove>
void createDevice(int fd, const char* directory, Remove removeDevice,
                  const char* text, size_t length, Pause pause)
{
    for (int attempt = 0;
         attempt < createAttempts && !directoryExists(directory); ++attempt)
    {
        if (attempt > 0)
        {
            removeDevice();
        }
        [[maybe_unused]] ssize_t ignored = write(fd, text, length);
        pause(createPause);
    }
}

bool loadGpu(GpuDevices& gpus, int gpu, Pause pause)
{
    const GpuBus& bus = gpuBuses[gpu - 1];
    SensorDevice& device = gpus.*bus.device;
    if (directoryExists(bus.directory))
    {
        device.loaded = 1;
        get_hwmon_node_name(bus.directory, device.hwmonName);
        return true;
    }
    {
        FileDescriptor create(open(bus.createFile, O_WRONLY));
        if (!create.valid())
        {
            std::perror("open-load_gpu_hwmon_driver");
            return false;
        }
        createDevice(
            create.get(), bus.directory,
            [&gpus, gpu, pause] { remove_gpu_hwmon_driver(gpus, gpu, pause); },
            gpuCreateText, sizeof(gpuCreateText), pause);
    }
    if (directoryExists(bus.directory))
    {
        device.loaded = 1;
        printMessage(bus.loadedMessage);
        get_hwmon_node_name(bus.directory, device.hwmonName);
    }
    else
    {
        device.loaded = 0;
        remove_gpu_hwmon_driver(gpus, gpu, pause);
    }
    return true;
}

} // namespace

bool takeHwmonName(const char* entry, char (&name)[hwmonNameSize])
{
    // A name that does not fit could not be used to build a path to the
    // device anyway; the kernel's names ("hwmon" and a number) always fit.
    const size_t length = std::strlen(entry);
    if (std::strstr(entry, "hwmon") == nullptr || length >= hwmonNameSize)
    {
        return false;
    }
    std::memcpy(name, entry, length + 1);
    return true;
}

int get_hwmon_node_name(const char* directory, char (&name)[hwmonNameSize])
{
    DirectoryHandle dir(opendir(directory));
    if (!dir)
    {
        std::perror("get_hwmon_node_name: Open");
        return -1;
    }
    while (const dirent* entry = readdir(dir.get()))
    {
        if (takeHwmonName(entry->d_name, name))
        {
            break;
        }
    }
    return 0;
}

int load_peci_client_driver(SensorDevice& cpu, Pause pause)
{
    pause(createPause);
    if (directoryExists(cpuDirectory))
    {
        cpu.loaded = 1;
        get_hwmon_node_name(cpuDirectory, cpu.hwmonName);
        return 0;
    }
    {
        FileDescriptor create(open(peciCreateFile, O_WRONLY));
        if (!create.valid())
        {
            std::perror("open-load_peci_client_driver");
            return -1;
        }
        createDevice(
            create.get(), cpuDirectory,
            [pause] { remove_peci_client_driver(pause); }, peciClientText,
            sizeof(peciClientText), pause);
    }
    if (directoryExists(cpuDirectory))
    {
        cpu.loaded = 1;
        printMessage("\nLoaded peci client driver");
        get_hwmon_node_name(cpuDirectory, cpu.hwmonName);
        return 0;
    }
    cpu.loaded = 0;
    remove_peci_client_driver(pause);
    return -1;
}

int remove_peci_client_driver(Pause pause)
{
    if (!directoryExists(cpuDirectory))
    {
        return 0;
    }
    {
        FileDescriptor remove(open(peciDeleteFile, O_WRONLY));
        if (!remove.valid())
        {
            std::perror("open-remove_peci_client_driver");
            return -1;
        }
        writeRequest(remove.get(), peciClientText);
        pause(deletePause);
    }
    printMessage("\nRemoved peci client driver");
    return 0;
}

int load_gpu_hwmon_driver(GpuDevices& gpus, Pause pause)
{
    pause(createPause);
    for (int gpu = 1; gpu <= 2; ++gpu)
    {
        if (!loadGpu(gpus, gpu, pause))
        {
            return -1;
        }
    }
    return 0;
}

int remove_gpu_hwmon_driver(GpuDevices& gpus, int gpu, Pause pause)
{
    if (gpu != 1 && gpu != 2)
    {
        return 0;
    }
    const GpuBus& bus = gpuBuses[gpu - 1];
    {
        FileDescriptor remove(open(bus.deleteFile, O_WRONLY));
        if (!remove.valid())
        {
            std::perror("open-remove_gpu_hwmon_driver");
            return -1;
        }
        writeRequest(remove.get(), gpuDeleteText);
        pause(deletePause);
    }
    printMessage(bus.removedMessage);
    (gpus.*bus.device).loaded = 0;
    return 0;
}

int get_temp(int sensor, const SensorDevice& device)
{
    const char* directory = nullptr;
    switch (sensor)
    {
        case 1:
            directory = cpuDirectory;
            break;
        case 2:
            directory = gpu1Directory;
            break;
        case 3:
            directory = gpu2Directory;
            break;
        default:
            printMessage("Invalid Sensor\n");
            return -1;
    }
    char path[pathSize];
    std::snprintf(path, sizeof(path), "%s/%s/temp1_input", directory,
                  device.hwmonName);
    // The kernel's text is at most 6 bytes for any temperature the board
    // can reach; room is left for a terminator.
    char text[7];
    ssize_t count = 0;
    {
        FileDescriptor input(open(path, O_RDONLY));
        if (!input.valid())
        {
            std::perror("get_temp");
            return -1;
        }
        count = read(input.get(), text, sizeof(text) - 1);
    }
    if (count < 0)
    {
        return -1;
    }
    text[count] = '\0';
    return temperatureFromText(text);
}

int temperatureFromText(const char* text)
{
    // No number: a failed reading, which the loops answer with full
    // cooling.
    return common::parseNumber<int>(text, attributeInteger).value_or(-1);
}

unsigned pwmValue(int percent)
{
    return ((100u - static_cast<unsigned>(percent)) * 255u) / 100u;
}

int set_fan_speed(const PwmController& pwm, int channel, int percent)
{
    char path[pathSize];
    std::snprintf(path, sizeof(path), "%s/%s/pwm%d", pwmDirectory,
                  pwm.hwmonName, channel);
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%d",
                               static_cast<int>(pwmValue(percent)));
    FileDescriptor file(open(path, O_WRONLY));
    if (!file.valid())
    {
        std::perror("set_fan_speed");
        return -1;
    }
    [[maybe_unused]] ssize_t ignored =
        write(file.get(), text, static_cast<size_t>(length) + 1);
    return 0;
}

} // namespace korv::cooling
