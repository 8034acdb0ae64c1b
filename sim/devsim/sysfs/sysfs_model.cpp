// SPDX-License-Identifier: Apache-2.0
// A model of the kernel's reactions behind the sysfs files the cooling
// governor uses. The tree itself is real (a tmpfs the test lays over /sys);
// this model sees the program's open/read/write on the files below and
// does what the kernel would do in return:
//
//   /sys/class/gpio/export, unexport      create/remove gpioN/ for a line
//                                         inside some gpiochip's range
//   /sys/class/gpio/gpioN/value           the line's level, kept in the
//                                         state file "gpioN.level"
//   /sys/class/gpio/gpioN/direction       "in" or "out"
//   <bus>/new_device, delete_device       create/remove the client device
//                                         and its hwmon/<name>/temp1_input
//   .../hwmon/<name>/temp1_input          the temperature, kept in the
//                                         state file "temp.<bus>"
//   PWM controller .../hwmon/<name>/pwmN  one 0..255 value per write
//
// Every write the model sees is appended to "<stateDir>/sysfs.log" as
// "<monotonic ms> write <path> <bytes>", bytes escaped (\0 for NUL, \xNN
// for other unprintable bytes), and every device that appears or vanishes
// as "<ms> appear|vanish <directory> -". Settings, in "sysfs.conf":
//
//   <bus>.appear=N     the device appears from the N-th create request on
//                      (counted in the state file "creates.<bus>"); 0 never;
//                      default 1
//   <bus>.delay_ms=M   it appears M ms after that request; default 0
//   <bus>.hwmon=NAME   its hwmon entry name
//
// where <bus> is peci-0, i2c-14 or i2c-15.

#include "devsim.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

constexpr const char* logName = "sysfs.log";
constexpr const char* configName = "sysfs";
constexpr const char* gpioDir = "/sys/class/gpio";
constexpr const char* pwmHwmonDir =
    "/sys/devices/platform/ahb/ahb:apb/1e786000.pwm-tacho-controller/hwmon/";

/** A bus on which a temperature device can be created. */
struct Bus
{
    const char* key;        // names its settings and state files
    const char* controlDir; // holds new_device and delete_device
    const char* deviceDir;  // the client's folder, removed on delete
    const char* hwmonDir;   // the driver's hwmon folder inside it
    const char* type;       // the device type the driver binds to
    long address;
    bool deleteByType;     // delete_device takes "type address"
    const char* hwmonName; // default hwmon entry name
};

const Bus buses[] = {
    {"peci-0", "/sys/bus/peci/devices/peci-0",
     "/sys/devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78b000/"
     "1e78b000.peci-bus/peci-0/0-30",
     "/sys/devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78b000/"
     "1e78b000.peci-bus/peci-0/0-30/peci-cputemp.0/hwmon",
     "peci-client", 0x30, true, "hwmon3"},
    {"i2c-14", "/sys/class/i2c-dev/i2c-14/device",
     "/sys/class/i2c-dev/i2c-14/device/14-004f",
     "/sys/class/i2c-dev/i2c-14/device/14-004f/hwmon", "nvidia_tesla_hwmon",
     0x4f, false, "hwmon4"},
    {"i2c-15", "/sys/class/i2c-dev/i2c-15/device",
     "/sys/class/i2c-dev/i2c-15/device/15-004f",
     "/sys/class/i2c-dev/i2c-15/device/15-004f/hwmon", "nvidia_tesla_hwmon",
     0x4f, false, "hwmon5"},
};

std::mutex& treeLock()
{
    static std::mutex lock;
    return lock;
}

/** The kernel resolves "a//b" like "a/b"; so does the model. */
std::string normalize(const std::string& path)
{
    std::string out;
    for (char c : path)
    {
        if (c == '/' && !out.empty() && out.back() == '/')
        {
            continue;
        }
        out += c;
    }
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool exists(const std::string& path)
{
    struct stat info
    {};
    return stat(path.c_str(), &info) == 0;
}

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string escape(const void* data, size_t count)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < count; ++i)
    {
        unsigned char c = bytes[i];
        if (c == 0)
        {
            out += "\\0";
        }
        else if (c == '\\')
        {
            out += "\\\\";
        }
        else if (c < 0x20 || c > 0x7e)
        {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void record(const std::string& event, const std::string& path,
            const std::string& detail)
{
    std::lock_guard<std::mutex> guard(treeLock());
    devsim::appendLog(logName, std::to_string(nowMs()) + " " + event + " " +
                                   path + " " + detail);
}

/** The request text as the kernel's parsers see it: up to the first NUL,
 *  without trailing white space. */
std::string requestText(const void* data, size_t count)
{
    std::string text(static_cast<const char*>(data),
                     strnlen(static_cast<const char*>(data), count));
    while (!text.empty() &&
           std::isspace(static_cast<unsigned char>(text.back())) != 0)
    {
        text.pop_back();
    }
    return text;
}

std::optional<long> parseNumber(const std::string& text, int base)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || end == text.c_str())
    {
        return std::nullopt;
    }
    return value;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::string readFile(const std::string& path, const std::string& fallback)
{
    std::ifstream in(path);
    if (!in)
    {
        return fallback;
    }
    std::string text;
    std::getline(in, text);
    return text;
}

// -- GPIO ---------------------------------------------------------------

std::string levelFile(long line)
{
    return devsim::stateDir() + "/gpio" + std::to_string(line) + ".level";
}

/** Whether some gpiochip in the tree covers line. */
bool lineExists(long line)
{
    DIR* dir = opendir(gpioDir);
    if (dir == nullptr)
    {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(dir))
    {
        std::string name = entry->d_name;
        if (!startsWith(name, "gpiochip"))
        {
            continue;
        }
        std::string chip = std::string(gpioDir) + "/" + name;
        auto base = parseNumber(readFile(chip + "/base", ""), 10);
        auto count = parseNumber(readFile(chip + "/ngpio", ""), 10);
        if (base && count && line >= *base && line < *base + *count)
        {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

int exportLine(const std::string& text)
{
    auto line = parseNumber(text, 10);
    if (!line || !lineExists(*line))
    {
        return -EINVAL;
    }
    std::string folder = std::string(gpioDir) + "/gpio" + std::to_string(*line);
    std::lock_guard<std::mutex> guard(treeLock());
    if (exists(folder))
    {
        return -EBUSY;
    }
    fs::create_directories(folder);
    writeFile(folder + "/direction", "in\n");
    writeFile(folder + "/value", readFile(levelFile(*line), "0") + "\n");
    return 0;
}

int unexportLine(const std::string& text)
{
    auto line = parseNumber(text, 10);
    if (!line)
    {
        return -EINVAL;
    }
    std::string folder = std::string(gpioDir) + "/gpio" + std::to_string(*line);
    std::lock_guard<std::mutex> guard(treeLock());
    if (!exists(folder))
    {
        return -EINVAL;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}

// -- temperature devices ----------------------------------------------

std::string hwmonName(const Bus& bus)
{
    return devsim::Config(configName)
        .text(std::string(bus.key) + ".hwmon", bus.hwmonName);
}

std::string tempFile(const Bus& bus)
{
    return devsim::stateDir() + "/temp." + bus.key;
}

void makeDevice(const Bus& bus)
{
    std::string folder = std::string(bus.hwmonDir) + "/" + hwmonName(bus);
    {
        std::lock_guard<std::mutex> guard(treeLock());
        fs::create_directories(folder);
        writeFile(folder + "/temp1_input",
                  readFile(tempFile(bus), "40000") + "\n");
    }
    record("appear", bus.hwmonDir, "-");
}

/** The N-th create request on this bus, counted across runs. */
long long countCreate(const Bus& bus)
{
    std::lock_guard<std::mutex> guard(treeLock());
    std::string name = std::string("creates.") + bus.key;
    std::vector<uint8_t> bytes;
    long long count = 0;
    if (devsim::loadState(name, bytes))
    {
        count = std::atoll(std::string(bytes.begin(), bytes.end()).c_str());
    }
    ++count;
    std::string text = std::to_string(count);
    devsim::saveState(name, std::vector<uint8_t>(text.begin(), text.end()));
    return count;
}

int createDevice(const Bus& bus, const std::string& text)
{
    char type[64] = "";
    char address[32] = "";
    char extra = 0;
    if (std::sscanf(text.c_str(), "%63s %31s %c", type, address, &extra) != 2)
    {
        return -EINVAL;
    }
    auto value = parseNumber(address, 0);
    if (!value || *value != bus.address || bus.type != std::string(type))
    {
        return -EINVAL;
    }
    if (exists(bus.deviceDir))
    {
        return -EBUSY;
    }
    long long attempt = countCreate(bus);
    devsim::Config config(configName);
    long long appearFrom = config.number(std::string(bus.key) + ".appear", 1);
    if (appearFrom <= 0 || attempt < appearFrom)
    {
        // The client is registered but the driver never probes it: no
        // hwmon folder appears.
        return 0;
    }
    long long delay = config.number(std::string(bus.key) + ".delay_ms", 0);
    if (delay <= 0)
    {
        makeDevice(bus);
    }
    else
    {
        const Bus* later = &bus;
        std::thread([later, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            makeDevice(*later);
        }).detach();
    }
    return 0;
}

int deleteDevice(const Bus& bus, const std::string& text)
{
    std::string addressText = text;
    if (bus.deleteByType)
    {
        char type[64] = "";
        char address[32] = "";
        if (std::sscanf(text.c_str(), "%63s %31s", type, address) != 2 ||
            bus.type != std::string(type))
        {
            return -EINVAL;
        }
        addressText = address;
    }
    auto value = parseNumber(addressText, 0);
    if (!value || *value != bus.address)
    {
        return -EINVAL;
    }
    {
        std::lock_guard<std::mutex> guard(treeLock());
        if (!exists(bus.deviceDir))
        {
            return -ENOENT;
        }
        std::error_code ignored;
        fs::remove_all(bus.deviceDir, ignored);
    }
    record("vanish", bus.hwmonDir, "-");
    return 0;
}

// -- the devices --------------------------------------------------------

/** What a model file does with a write; returns 0 or -errno. */
using Reaction = int (*)(const void* data, size_t count, int fd,
                         const std::string& path);

int onExport(const void* data, size_t count, int, const std::string&)
{
    return exportLine(requestText(data, count));
}

int onUnexport(const void* data, size_t count, int, const std::string&)
{
    return unexportLine(requestText(data, count));
}

const Bus* busWithControl(const std::string& path)
{
    for (const Bus& bus : buses)
    {
        if (startsWith(path, std::string(bus.controlDir) + "/"))
        {
            return &bus;
        }
    }
    return nullptr;
}

int onNewDevice(const void* data, size_t count, int, const std::string& path)
{
    return createDevice(*busWithControl(path), requestText(data, count));
}

int onDeleteDevice(const void* data, size_t count, int, const std::string& path)
{
    return deleteDevice(*busWithControl(path), requestText(data, count));
}

/** Stores text as the whole content of the file behind fd, as a sysfs
 *  attribute shows its last value. */
void replaceContent(int fd, const std::string& text)
{
    if (ftruncate(fd, 0) == 0)
    {
        [[maybe_unused]] ssize_t ignored =
            pwrite(fd, text.data(), text.size(), 0);
    }
}

int onPwm(const void* data, size_t count, int fd, const std::string&)
{
    auto value = parseNumber(requestText(data, count), 10);
    if (!value || *value < 0 || *value > 255)
    {
        return -EINVAL;
    }
    replaceContent(fd, std::to_string(*value) + "\n");
    return 0;
}

/** Whether path is "/sys/class/gpio/gpioN<attribute>". */
bool isLineAttribute(const std::string& path, const std::string& attribute)
{
    std::string prefix = std::string(gpioDir) + "/gpio";
    if (!startsWith(path, prefix) ||
        path.size() <= prefix.size() + attribute.size() ||
        path.compare(path.size() - attribute.size(), attribute.size(),
                     attribute) != 0)
    {
        return false;
    }
    std::string number = path.substr(
        prefix.size(), path.size() - prefix.size() - attribute.size());
    return parseNumber(number, 10).has_value();
}

long lineOfValueFile(const std::string& path)
{
    // "/sys/class/gpio/gpioN/value"
    std::string prefix = std::string(gpioDir) + "/gpio";
    std::string number =
        path.substr(prefix.size(), path.size() - prefix.size() - 6);
    return parseNumber(number, 10).value_or(-1);
}

int onDirection(const void* data, size_t count, int fd, const std::string&)
{
    std::string text = requestText(data, count);
    if (text != "in" && text != "out" && text != "high" && text != "low")
    {
        return -EINVAL;
    }
    replaceContent(fd, text == "in" ? "in\n" : "out\n");
    return 0;
}

int onValue(const void* data, size_t count, int fd, const std::string& path)
{
    std::string text = requestText(data, count);
    if (text != "0" && text != "1")
    {
        return -EINVAL;
    }
    writeFile(levelFile(lineOfValueFile(path)), text + "\n");
    replaceContent(fd, text + "\n");
    return 0;
}

class SysfsFile : public devsim::Device
{
public:
    SysfsFile(std::string path, std::string backing, Reaction reaction) :
        path_(std::move(path)), backing_(std::move(backing)),
        reaction_(reaction)
    {}

    std::string backing(const std::string&) const override
    {
        return backing_;
    }

    ssize_t write(const void* buf, size_t count) override
    {
        record("write", path_, escape(buf, count));
        if (reaction_ == nullptr)
        {
            return devsim::Device::write(buf, count);
        }
        int result = reaction_(buf, count, fd(), path_);
        return result < 0 ? result : static_cast<ssize_t>(count);
    }

private:
    std::string path_;
    std::string backing_;
    Reaction reaction_;
};

/** What a path is to the model: its reaction to writes and the file its
 *  reads come from. */
struct Role
{
    Reaction reaction = nullptr;
    std::string source;
};

std::optional<Role> roleOf(const std::string& path)
{
    if (path == std::string(gpioDir) + "/export")
    {
        return Role{onExport, ""};
    }
    if (path == std::string(gpioDir) + "/unexport")
    {
        return Role{onUnexport, ""};
    }
    if (isLineAttribute(path, "/value"))
    {
        std::string level = levelFile(lineOfValueFile(path));
        return Role{onValue, exists(level) ? level : ""};
    }
    if (isLineAttribute(path, "/direction"))
    {
        return Role{onDirection, ""};
    }
    if (const Bus* bus = busWithControl(path))
    {
        std::string name = path.substr(std::strlen(bus->controlDir) + 1);
        if (name == "new_device")
        {
            return Role{onNewDevice, ""};
        }
        if (name == "delete_device")
        {
            return Role{onDeleteDevice, ""};
        }
    }
    for (const Bus& bus : buses)
    {
        std::string prefix = std::string(bus.hwmonDir) + "/";
        if (startsWith(path, prefix) && path.size() > prefix.size() + 12 &&
            path.compare(path.size() - 12, 12, "/temp1_input") == 0)
        {
            std::string temp = tempFile(bus);
            return Role{nullptr, exists(temp) ? temp : ""};
        }
    }
    if (startsWith(path, pwmHwmonDir) &&
        path.find("/pwm", std::strlen(pwmHwmonDir)) != std::string::npos)
    {
        return Role{onPwm, ""};
    }
    return std::nullopt;
}

class SysfsModel : public devsim::Model
{
public:
    bool handles(const std::string& path) const override
    {
        return startsWith(path, "/sys/") && roleOf(normalize(path));
    }

    std::unique_ptr<devsim::Device> open(const std::string& path, int,
                                         int& error) override
    {
        std::string real = normalize(path);
        if (!exists(real))
        {
            error = ENOENT;
            return nullptr;
        }
        Role role = *roleOf(real);
        std::string backing = role.source.empty() ? real : role.source;
        return std::make_unique<SysfsFile>(real, backing, role.reaction);
    }
};

SysfsModel model;

[[maybe_unused]] const bool registered = [] {
    devsim::registerModel(&model);
    return true;
}();

} // namespace
