// SPDX-License-Identifier: Apache-2.0
// The fan daemon's reading of sysfs text: temp1_input readings, GPIO chip
// labels and bases, GPIO value bytes, hwmon entry names, and the line
// reader behind labels and bases, all on text of any kind.
//
// Input (read with FuzzedDataProvider): a temperature text, a label line
// and a chip kind, a base text, a value byte, an earlier hwmon name and a
// directory entry name, a reader capacity, and the rest as a file's bytes.
//
// Invariant beyond "no crash":
// - a temperature or base is exactly the decimal integer its text begins
//   with (after blanks, with an optional sign), worked out here on its own,
//   and -1 when the text begins with no number or the number does not fit
//   an int: no text without a number passes for a reading;
// - a label matches exactly when its first characters are the kind's label
//   (13, 14 or 8 of them), and never for an unknown kind;
// - a value byte is low only when it is the character 0;
// - a hwmon name is taken only when the entry contains "hwmon" and has at
//   most 11 characters; the 12-byte name buffer then holds it, otherwise
//   keeps its earlier name, and the bytes around it are never written;
// - the line reader keeps at most capacity - 1 bytes, the file's first
//   ones up to its first line end, always terminated.

#include "gpio.hpp"
#include "sensors.hpp"
#include "sysfs_file.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace korv::cooling;

namespace
{

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

/** The decimal integer text begins with, or -1. */
long long expectedNumber(const char* text)
{
    while (isBlank(*text))
    {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-')
    {
        negative = *text == '-';
        ++text;
    }
    if (*text < '0' || *text > '9')
    {
        return -1;
    }
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
        {
            return -1;
        }
    }
    const long long value = negative ? -magnitude : magnitude;
    return value < INT_MIN || value > INT_MAX ? -1 : value;
}

void checkNumbers(const std::string& temperature, const std::string& base)
{
    if (temperatureFromText(temperature.c_str()) !=
        expectedNumber(temperature.c_str()))
    {
        violated("a temperature other than its text's number");
    }
    if (chipBaseFromText(base.c_str()) != expectedNumber(base.c_str()))
    {
        violated("a chip base other than its text's number");
    }
}

void checkLabel(int kind, const std::string& line)
{
    static const struct
    {
        int kind;
        const char* text;
        size_t compared;
    } labels[] = {{1, "1e780000.gpio", 13},
                  {2, "1e780200.sgpio", 14},
                  {3, "gpio-i2c", 8}};
    bool expected = false;
    for (const auto& label : labels)
    {
        if (label.kind == kind)
        {
            expected =
                std::strlen(line.c_str()) >= label.compared &&
                std::memcmp(line.c_str(), label.text, label.compared) == 0;
        }
    }
    if (chipLabelMatches(kind, line.c_str()) != expected)
    {
        violated("a label matched against the table's rule");
    }
}

void checkHwmonName(const std::string& earlier, const std::string& entry)
{
    // The buffer between two guards, so a write past either end shows even
    // where the sanitizer would not see it (inside one object).
    struct
    {
        char before[8];
        char name[hwmonNameSize];
        char after[8];
    } place;
    std::memset(place.before, 0x5A, sizeof(place.before));
    std::memset(place.after, 0x5A, sizeof(place.after));
    std::snprintf(place.name, sizeof(place.name), "%s", earlier.c_str());
    const std::string kept = place.name;

    const bool taken = takeHwmonName(entry.c_str(), place.name);
    const size_t length = std::strlen(entry.c_str());
    const bool expected = std::strstr(entry.c_str(), "hwmon") != nullptr &&
                          length < hwmonNameSize;
    for (size_t i = 0; i < sizeof(place.before); ++i)
    {
        if (place.before[i] != 0x5A || place.after[i] != 0x5A)
        {
            violated("a write outside the hwmon name buffer");
        }
    }
    if (std::memchr(place.name, '\0', sizeof(place.name)) == nullptr)
    {
        violated("a hwmon name without its terminator");
    }
    if (taken != expected)
    {
        violated("a hwmon name taken against the rule");
    }
    if (place.name != std::string(taken ? entry.c_str() : kept))
    {
        violated("a hwmon name buffer holding the wrong name");
    }
}

void checkLineReader(size_t capacity, const std::string& bytes)
{
    int fd = memfd_create("sysfs-text", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) !=
                      static_cast<ssize_t>(bytes.size()))
    {
        violated("the test file could not be made");
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    std::string buffer(capacity + 8, '\x5A');
    const ssize_t count = readTextLine(path, buffer.data(), capacity);
    close(fd);

    // The bytes read, cut at the first line end before any NUL byte.
    size_t expected = std::min(bytes.size(), capacity - 1);
    for (size_t i = 0; i < expected && bytes[i] != '\0'; ++i)
    {
        if (bytes[i] == '\n')
        {
            expected = i;
            break;
        }
    }
    if (count != static_cast<ssize_t>(expected) || buffer[expected] != '\0' ||
        bytes.compare(0, expected, buffer, 0, expected) != 0)
    {
        violated("the line reader kept other bytes than the first line's");
    }
    for (size_t i = capacity; i < buffer.size(); ++i)
    {
        if (buffer[i] != '\x5A')
        {
            violated("the line reader wrote past its capacity");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // get_temp reads at most 6 bytes; the parser takes any text.
    const std::string temperature = input.ConsumeRandomLengthString(24);
    const std::string label = input.ConsumeRandomLengthString(16);
    const int kind = input.ConsumeIntegralInRange<int>(0, 4);
    const std::string base = input.ConsumeRandomLengthString(32);
    const char level = input.ConsumeIntegral<char>();
    const std::string earlier = input.ConsumeRandomLengthString(16);
    // A directory entry: up to 255 bytes, no slash (NUL ends it anyway).
    std::string entry = input.ConsumeRandomLengthString(255);
    for (char& c : entry)
    {
        c = c == '/' ? '.' : c;
    }
    const size_t capacity = input.ConsumeIntegralInRange<size_t>(1, 40);
    const std::string file = input.ConsumeRemainingBytesAsString();

    checkNumbers(temperature, base);
    checkLabel(kind, label);
    if (levelFromByte(level) != (level == '0' ? 0 : 1))
    {
        violated("a value byte other than 0 read as low");
    }
    checkHwmonName(earlier, entry);
    checkLineReader(capacity, file);
    return 0;
}
