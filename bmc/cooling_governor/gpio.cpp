// SPDX-License-Identifier: Apache-2.0
#include "gpio.hpp"

#include "sysfs_file.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace korv::cooling
{

namespace
{

// Root of the sysfs GPIO class; chip entries and each exported line's gpioN directory are built
// under it.
constexpr const char* gpioClassDir = "/sys/class/gpio";
// Size of every path buffer in this file, passed to snprintf as its bound.
constexpr size_t pathSize = 256;
// A label line is read up to this many characters: the longest label text
// compared.
constexpr size_t labelCharacters = 14;

// Ties a chip kind to the text its label file begins with; compared is how many leading characters
// strncmp checks, here each text's full length, so a label that goes on past the text (e.g.
// "gpio-i2c" followed by more) still matches.
struct ChipLabel
{
    int kind;
    const char* text;
    size_t compared;
};

// Searched in order by labelOf, so the first entry of a kind wins, and a kind not listed has no
// label.
constexpr ChipLabel chipLabels[] = {
    {GPIO_CHIP_SOC, "1e780000.gpio", 13},
    {GPIO_CHIP_SGPIO, "1e780200.sgpio", 14},
    {GPIO_CHIP_I2C, "gpio-i2c", 8},
};

const ChipLabel* labelOf(int kind)
{
    for (const ChipLabel& label : chipLabels)
    {
        if (label.kind == kind)
        {
            return &label;
        }
    }
    // Unknown kind: labelMatches then rejects every entry, and find_gpio_base returns -1.
    return nullptr;
}

/** Formats "/sys/class/gpio/<entry>/<attribute>"; false when it does not
 *  fit, as no chip attribute has such a path. */
bool chipPath(char (&path)[pathSize], const char* entry, const char* attribute)
{
    int length = std::snprintf(path, sizeof(path), "%s/%s/%s", gpioClassDir,
                               entry, attribute);
    // snprintf returns the length the whole text would need, so a length equal to or above the
    // buffer size (e.g. 256 for a 256-byte buffer) means the path was cut off.
    return length > 0 && static_cast<size_t>(length) < sizeof(path);
}

bool labelMatches(const char* entry, const ChipLabel* label)
{
    if (label == nullptr)
    {
        return false;
    }
    char path[pathSize];
    if (!chipPath(path, entry, "label"))
    {
        return false;
    }
    // Room for labelCharacters and a terminator, so the longest label text is read whole and
    // anything past it is cut.
    char line[labelCharacters + 1];
    // An empty label file also counts as no match, as does one that cannot be read.
    if (readTextLine(path, line, sizeof(line)) <= 0)
    {
        return false;
    }
    return chipLabelMatches(label->kind, line);
}

/** The integer in the chip's base file, or -1. */
int readChipBase(const char* entry)
{
    char path[pathSize];
    if (!chipPath(path, entry, "base"))
    {
        return -1;
    }
    char text[32];
    if (readTextLine(path, text, sizeof(text)) <= 0)
    {
        return -1;
    }
    return chipBaseFromText(text);
}

/** Opens a sysfs attribute write-only and writes count bytes of text in
 *  one call; the write's result is not looked at, as the kernel judges the
 *  request and the callers judge by its effect. */
int writeAttribute(const char* path, const char* text, size_t count,
                   const char* what)
{
    FileDescriptor file(open(path, O_WRONLY));
    if (!file.valid())
    {
        std::perror(what);
        // The negative result of open is passed back to the caller as the failure value.
        return file.get();
    }
    [[maybe_unused]] ssize_t ignored = write(file.get(), text, count);
    return 0;
}

void linePath(char* path, int gpio, const char* attribute)
{
    std::snprintf(path, pathSize, "%s/gpio%d/%s", gpioClassDir, gpio,
                  attribute);
}

int writeLineNumber(const char* file, int gpio, const char* what)
{
    char number[16];
    // 16 bytes hold any int in decimal with its sign and terminator; the count passed on excludes
    // the terminator, so 42 is written as the two bytes "42".
    int length = std::snprintf(number, sizeof(number), "%d", gpio);
    return writeAttribute(file, number, static_cast<size_t>(length), what);
}

} // namespace

bool chipLabelMatches(int kind, const char* line)
{
    const ChipLabel* label = labelOf(kind);
    return label != nullptr &&
           std::strncmp(line, label->text, label->compared) == 0;
}

int chipBaseFromText(const char* text)
{
    return common::parseNumber<int>(text, attributeInteger).value_or(-1);
}

int levelFromByte(char byte)
{
    // Any byte other than '0' counts as high, including a newline or other text.
    return byte == '0' ? 0 : 1;
}

int find_gpio_base(int kind)
{
    const ChipLabel* label = labelOf(kind);
    const char* match = nullptr;
    char entryName[pathSize];
    {
        // Scoped so the directory stream is closed before the base file is read.
        DirectoryHandle dir(opendir(gpioClassDir));
        if (!dir)
        {
            std::fprintf(stderr, "Unable to open directory %s\n", gpioClassDir);
            return -1;
        }
        while (const dirent* entry = readdir(dir.get()))
        {
            // Only gpiochipN entries are chips; the export and unexport files and exported gpioN
            // lines are skipped.
            if (std::strncmp(entry->d_name, "gpiochip", 8) != 0)
            {
                continue;
            }
            if (labelMatches(entry->d_name, label))
            {
                // The name is copied because the dirent belongs to the stream and cannot be used
                // once the stream closes at the end of the block.
                std::snprintf(entryName, sizeof(entryName), "%s",
                              entry->d_name);
                match = entryName;
                break;
            }
        }
    }
    // No matching chip and an unreadable or unparsable base both end as -1 with the same message.
    int base = match != nullptr ? readChipBase(match) : -1;
    if (base == -1)
    {
        std::fprintf(stderr, "Could not find GPIO base\n");
    }
    return base;
}

int init_gpio_bases(GpioBases& bases)
{
    // Each lookup is independent: a chip that is not found leaves its field -1 while the others
    // are still filled.
    bases.soc = find_gpio_base(GPIO_CHIP_SOC);
    bases.sgpio = find_gpio_base(GPIO_CHIP_SGPIO);
    bases.i2c = find_gpio_base(GPIO_CHIP_I2C);
    return 0;
}

int export_gpio(int gpio)
{
    return writeLineNumber("/sys/class/gpio/export", gpio, "gpio/export");
}

int unexport_gpio(int gpio)
{
    return writeLineNumber("/sys/class/gpio/unexport", gpio, "gpio/unexport");
}

int set_gpio_direction(int gpio, int output)
{
    char path[pathSize];
    linePath(path, gpio, "direction");
    const char* text = output != 0 ? "out" : "in";
    // The count includes the terminating NUL, so "out" goes as 4 bytes and "in" as 3.
    return writeAttribute(path, text, std::strlen(text) + 1, "gpio/direction");
}

int set_gpio_value(int gpio, int value)
{
    char path[pathSize];
    linePath(path, gpio, "value");
    const char* text = value != 0 ? "1" : "0";
    // Either text is one character, so 2 bytes are written with the NUL.
    return writeAttribute(path, text, std::strlen(text) + 1, "gpio/set-value");
}

int get_gpio_value(int gpio, int* value)
{
    char path[pathSize];
    linePath(path, gpio, "value");
    FileDescriptor file(open(path, O_RDONLY));
    if (!file.valid())
    {
        std::perror("gpio/get-value");
        return file.get();
    }
    char level = 0;
    // Only the first byte is read, since the value file begins with the line's level.
    if (read(file.get(), &level, 1) != 1)
    {
        // No byte, no level: the caller must not mistake this for "low".
        return -1;
    }
    *value = levelFromByte(level);
    return 0;
}

FileDescriptor open_gpio_value(int gpio)
{
    char path[pathSize];
    linePath(path, gpio, "value");
    // O_NONBLOCK keeps reads on this descriptor from waiting; an invalid descriptor is still
    // returned, so the caller must check valid().
    FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK));
    if (!file.valid())
    {
        std::perror("gpio/fd_open");
    }
    return file;
}

} // namespace korv::cooling
