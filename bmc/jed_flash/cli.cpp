// SPDX-License-Identifier: Apache-2.0
#include "cli.hpp"

#include "jedec.hpp"
#include "jedec_file.hpp"
#include "machxo2.hpp"
#include "number.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <unistd.h>

namespace
{

constexpr const char* usageText =
    "CPLD Update Tool\n"
    "Ver: 1.0\n"
    "Usage: update_cpld.sh [options]\n"
    "\n"
    "Options:\n"
    " -h | --help                   Print this message\n"
    " -p | --program                Program cpld and verify\n"
    " -f | --frequency              frequency\n"
    " -s | --software               SW mode\n";

constexpr const char* shortOptions = "dshiep:v:r:f:";

// "fequency" is the long name the wrapper scripts use.
constexpr option longOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"idle", no_argument, nullptr, 'i'},
    {"erase", no_argument, nullptr, 'e'},
    {"program", required_argument, nullptr, 'p'},
    {"verify", required_argument, nullptr, 'v'},
    {"read", required_argument, nullptr, 'r'},
    {"debug", no_argument, nullptr, 'd'},
    {"software", no_argument, nullptr, 's'},
    {"fequency", required_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
};

constexpr size_t nameSize = 100;

constexpr int statusOk = 0;
constexpr int statusFailed = 1;
constexpr int statusUnknownDevice = 255;

struct RunState
{
    bool erase = false;
    bool idle = false;
    bool program = false;
    bool verify = false;
    char jedPath[nameSize] = {};
    char outName[nameSize] = {};
    int frequency = 0; // 0: keep the current one
    JtagMode mode = JtagMode::hardware;
};

struct FileCloser
{
    void operator()(FILE* fp) const
    {
        fclose(fp);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

void printUsage()
{
    fputs(usageText, stdout);
}

/** Copies a name argument into its buffer; false (after the message) when
 *  it is empty or does not fit. */
bool storeName(const char* arg, char (&buffer)[nameSize], const char* empty,
               const char* tooLong)
{
    if (arg[0] == '\0')
    {
        printf("%s\n", empty);
        printUsage();
        return false;
    }
    size_t length = strlen(arg);
    if (length >= nameSize)
    {
        fprintf(stderr, "%s: %zu characters, at most %zu are accepted\n",
                tooLong, length, nameSize - 1);
        return false;
    }
    memcpy(buffer, arg, length + 1);
    return true;
}

/** A base-10 number, blanks and a sign allowed before it and anything
 *  after it; text that is not a number gives 0. Values above the int
 *  range saturate, the same on every platform, values below it at the
 *  long range. */
long parseFrequency(const char* arg)
{
    constexpr korv::common::NumberRules rules{
        .leadingBlanks = true,
        .sign = true,
        .trailingText = true,
        .noDigitsIsZero = true,
        .outOfRange = korv::common::OutOfRange::clamp};
    return korv::common::parseNumber<long>(arg, rules, LONG_MIN, INT_MAX)
        .value_or(0);
}

/** Parses the options into state; returns an exit status when the tool
 *  must stop here, -1 to go on. */
int parseOptions(int argc, char* argv[], RunState& state)
{
    int opt = 0;
    while ((opt = getopt_long(argc, argv, shortOptions, longOptions,
                              nullptr)) != -1)
    {
        switch (opt)
        {
            case 'p':
            case 'v':
                if (!storeName(optarg, state.jedPath, "No input file name!",
                               "JEDEC file name too long"))
                {
                    return statusFailed;
                }
                if (access(state.jedPath, F_OK) != 0)
                {
                    printf("File doesnot exist !!!\n");
                    return statusFailed;
                }
                (opt == 'p' ? state.program : state.verify) = true;
                break;
            case 'r':
                if (!storeName(optarg, state.outName, "No out file name!",
                               "Output file name too long"))
                {
                    return statusFailed;
                }
                break;
            case 'f':
            {
                long frequency = parseFrequency(optarg);
                if (frequency < 0)
                {
                    // The driver would take it as an unsigned number.
                    fprintf(stderr,
                            "Invalid frequency '%s': give a positive number "
                            "of Hz (0 keeps the current one)\n",
                            optarg);
                    return statusFailed;
                }
                state.frequency = static_cast<int>(frequency);
                printf("frequency %d\n", state.frequency);
                break;
            }
            case 'd':
                debug_mode = 1;
                break;
            case 's':
                state.mode = JtagMode::software;
                break;
            case 'e':
                state.erase = true;
                break;
            case 'i':
                state.idle = true;
                break;
            case 'h':
                printUsage();
                return statusOk;
            default:
                // getopt has printed its own diagnostic.
                printUsage();
                return statusFailed;
        }
    }
    return -1;
}

/** Reports the clock, or sets the requested one; false when the clock
 *  cannot be read. */
bool setUpClock(JtagPort& jtag, const RunState& state)
{
    unsigned int current = jtag.getFreq();
    if (current == 0)
    {
        perror("Jtag freq error !! \n");
        return false;
    }
    const char* mode = state.mode == JtagMode::software ? "SW" : "HW";
    if (state.frequency != 0)
    {
        jtag.setFreq(state.frequency);
        printf("Mode: %s , JTAG Set Frequency: %d Hz", mode, state.frequency);
    }
    else
    {
        printf("Mode: %s , JTAG Frequency: %d Hz", mode,
               static_cast<int>(current));
    }
    printf(debug_mode != 0 ? ", debug mode \n" : "\n");
    return true;
}

const cpld_device* identify(JtagPort& jtag)
{
    uint32_t id = 0;
    read_idcode(jtag, &id);
    for (const cpld_device& dev : cpld_devices)
    {
        if (dev.idcode == id)
        {
            return &dev;
        }
    }
    printf("LATTICE Device - Unknown Dev ID: %x \n", id);
    return nullptr;
}

/** Runs the first selected operation and returns its result; with none
 *  selected, shows the usage text. */
int dispatch(JtagPort& jtag, const RunState& state, const cpld_device& dev,
             FILE* fp)
{
    if (state.erase)
    {
        printf("Starting to Erase Device . . . ");
        fflush(stdout);
        return dev.erase(jtag);
    }
    if (state.idle)
    {
        printf("Run reset idle \n");
        return jtag.runTestIdle(1, 0, 0);
    }
    if (state.program)
    {
        printf("Program : JEDEC file %s\n", state.jedPath);
        return dev.program(jtag, fp);
    }
    if (state.verify)
    {
        printf("Verify : JEDEC file %s\n", state.jedPath);
        return dev.verify(jtag, fp);
    }
    printUsage();
    return 0;
}

} // namespace

int jed_flash_main(int argc, char* argv[], JtagPort& jtag)
{
    debug_mode = 0;
    current_device = nullptr;
    if (argc < 2)
    {
        printUsage();
        return statusOk;
    }
    RunState state;
    int status = parseOptions(argc, argv, state);
    if (status >= 0)
    {
        return status;
    }

    // The file is read (and a directory, a device or an endless input
    // refused) before anything is sent to the device.
    JedecText text;
    if ((state.program || state.verify) && !jed_load_file(state.jedPath, text))
    {
        return statusFailed;
    }
    if (jtag.open(state.mode) < 0)
    {
        return statusFailed;
    }
    if (!setUpClock(jtag, state))
    {
        return statusFailed;
    }
    jtag.runTestIdle(1, 0, 0);
    const cpld_device* dev = identify(jtag);
    if (dev == nullptr)
    {
        return statusUnknownDevice;
    }
    current_device = dev;
    printf("LATTICE Device : %s \n", dev->name);

    File jed;
    if (state.program || state.verify)
    {
        jed.reset(jed_open_text(text));
        if (!jed)
        {
            perror("JEDEC file stream");
            jtag.close();
            return statusFailed;
        }
    }
    if (debug_mode != 0)
    {
        printf("function dispatch gidle %d, erase %d, program %d, "
               "verify %d\n",
               state.idle ? 1 : 0, state.erase ? 1 : 0, state.program ? 1 : 0,
               state.verify ? 1 : 0);
    }
    int result = dispatch(jtag, state, *dev, jed.get());
    jed.reset();
    jtag.close();
    return result == 0 ? statusOk : statusFailed;
}
