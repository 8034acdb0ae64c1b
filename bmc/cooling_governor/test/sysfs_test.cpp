// SPDX-License-Identifier: Apache-2.0
// The governor's GPIO and temperature-device operations against the
// simulated sysfs tree: run_sysfs_test.py starts this program with a
// private tmpfs at /sys and the device simulator preloaded, whose kernel
// model creates exported lines and devices and writes a transcript of
// every write it sees. The operations are handed a pause that records
// itself in the same transcript (recordPause below) instead of sleeping.

#include "fan_loops.hpp"
#include "gpio.hpp"
#include "sensors.hpp"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Returns the simulator's state directory from DEVSIM_STATE_DIR, or an empty string when it is
// unset; SetUp refuses to run on an empty one, so every path built from it in a test lies inside
// that directory.
std::string stateDir()
{
    const char* dir = std::getenv("DEVSIM_STATE_DIR");
    return dir != nullptr ? dir : "";
}

// The model and recordPause both write to this one file, so writes, appearing and vanishing
// folders and pauses come out in the order the operations caused them.
std::string transcriptPath()
{
    return stateDir() + "/sysfs.log";
}

/** The operations' pauses, recorded in order with the model's transcript
 *  instead of slept. */
void recordPause(unsigned seconds)
{
    // Opened in append mode on each call and closed at the end of the scope, so the line is on
    // disk before the operation goes on. The leading "0" fills the time-stamp column that
    // transcript() strips.
    std::ofstream out(transcriptPath(), std::ios::app);
    out << "0 pause " << seconds << "\n";
}

using namespace korv::cooling;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string gpioDir = "/sys/class/gpio";
// set_fan_speed is given "hwmon0" as the controller's name below, so its writes land in this
// folder.
const std::string pwmHwmon = std::string(pwmDirectory) + "/hwmon0";
// buildBoard creates only the parent of this path; the device folder and its hwmon folder are left
// to the model to create when the client is loaded.
const std::string cpuDevice = "/sys/devices/platform/ahb/ahb:apb/"
                              "ahb:apb:bus@1e78b000/1e78b000.peci-bus/"
                              "peci-0/0-30";
// Each of these three control folders gets new_device and delete_device files in buildBoard; the
// load and removal requests are written there.
const std::string peciControl = "/sys/bus/peci/devices/peci-0";
const std::string gpu1Control = "/sys/class/i2c-dev/i2c-14/device";
const std::string gpu2Control = "/sys/class/i2c-dev/i2c-15/device";
// The hwmon folders as the model logs them (no trailing slash).
const std::string gpu1Hwmon = gpu1Control + "/14-004f/hwmon";
const std::string gpu2Hwmon = gpu2Control + "/15-004f/hwmon";

// Creates the parent folders first, so a file can be placed anywhere in the empty tree; truncating
// replaces an earlier content, and binary mode keeps the bytes exact, such as an empty level file
// or a label without its newline.
void put(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
}

// Reads the whole file as bytes; used to read back what captured() redirected.
std::string content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state directory is how a test talks to the model: sysfs.conf configures it, and files such
// as gpio493.level or temp.peci-0 give what it answers to reads.
void setState(const std::string& name, const std::string& text)
{
    put(stateDir() + "/" + name, text);
}

/** The transcript without time stamps: "write <path> <bytes>", "appear
 *  <dir>", "vanish <dir>", "pause <seconds>". */
std::vector<std::string> transcript()
{
    // A missing transcript file yields an empty list, which is what IsEmpty expects when nothing
    // was written since SetUp cleared the directory.
    std::vector<std::string> lines;
    std::ifstream in(transcriptPath());
    std::string line;
    while (std::getline(in, line))
    {
        // Drops the time stamp: everything up to and including the first space.
        line = line.substr(line.find(' ') + 1);
        // A trailing " -" is removed, so "appear <dir> -" compares as "appear <dir>"; the size
        // check keeps a line that is only " -" from being cut to nothing.
        if (line.size() > 2 && line.compare(line.size() - 2, 2, " -") == 0)
        {
            line.resize(line.size() - 2);
        }
        lines.push_back(line);
    }
    return lines;
}

// What one captured call wrote to standard output and standard error.
struct Output
{
    std::string out;
    std::string err;
};

/** Runs call with standard output and error going to files; returns what
 *  it wrote. */
Output captured(const std::function<void()>& call)
{
    // Flushing first keeps text buffered before the call from landing in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string outPath = stateDir() + "/stdout.txt";
    std::string errPath = stateDir() + "/stderr.txt";
    // The original descriptors are kept so they can be restored after the call.
    int savedOut = dup(1);
    int savedErr = dup(2);
    std::FILE* outFile = std::fopen(outPath.c_str(), "w");
    std::FILE* errFile = std::fopen(errPath.c_str(), "w");
    // Replacing descriptors 1 and 2 catches both stdio output and anything written to the
    // descriptors directly, such as the perror-style messages the tests compare.
    dup2(fileno(outFile), 1);
    dup2(fileno(errFile), 2);
    call();
    // Flushed again before restoring, or text still buffered from the call would reach the real
    // output later instead of the files.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::fclose(outFile);
    std::fclose(errFile);
    // The files are read back only after fclose, so their content is complete.
    return {content(outPath), content(errPath)};
}

// One gpiochip folder; label and base are optional so a case can leave either file out, and lines
// is written as ngpio.
struct Chip
{
    std::string entry;
    std::optional<std::string> label; // no label file when empty
    std::optional<std::string> base;  // no base file when empty
    int lines = 32;
};

// The label and base are written exactly as given, trailing newline or not, so the cases control
// the bytes find_gpio_base parses.
void addChip(const Chip& chip)
{
    std::string dir = gpioDir + "/" + chip.entry;
    fs::create_directories(dir);
    if (chip.label)
    {
        put(dir + "/label", *chip.label);
    }
    if (chip.base)
    {
        put(dir + "/base", *chip.base);
    }
    put(dir + "/ngpio", std::to_string(chip.lines) + "\n");
}

// The three chips of the board; find_gpio_base gives 240 for kind 1, 472 for kind 2 and 232 for
// kind 3 against them.
const std::vector<Chip> boardChips = {
    {"gpiochip232", "gpio-i2c\n", "232\n", 8},
    {"gpiochip240", "1e780000.gpio\n", "240\n", 232},
    {"gpiochip472", "1e780200.sgpio\n", "472\n", 40},
};

class Sysfs : public ::testing::Test
{
protected:
    // Runs before each test, and again directly at the start of each case in GpuRemoval and
    // GetTemp, so that each case starts from an empty tree and an empty transcript.
    void SetUp() override
    {
        struct statfs info
        {};
        // /sys must be a tmpfs before anything is deleted, since the loop below removes everything
        // under /sys.
        ASSERT_EQ(statfs("/sys", &info), 0);
        ASSERT_EQ(info.f_type, static_cast<decltype(info.f_type)>(TMPFS_MAGIC))
            << "run through run_sysfs_test.py: /sys must be a private tmpfs";
        ASSERT_FALSE(stateDir().empty());
        // Clears both the tree and the state directory, including the model's transcript and
        // configuration from an earlier test.
        for (const auto& entry : fs::directory_iterator("/sys"))
        {
            fs::remove_all(entry.path());
        }
        for (const auto& entry : fs::directory_iterator(stateDir()))
        {
            fs::remove_all(entry.path());
        }
        // The device objects keep their marks and hwmon names between calls, so each is reset
        // here.
        bases = GpioBases{};
        cpu = SensorDevice{};
        gpus = GpuDevices{};
        pwm = PwmController{};
    }

    /** The BMC's GPIO chips, PECI bus, GPU buses and PWM controller. */
    static void buildBoard()
    {
        // The export and unexport files exist empty; an export then makes the model create the
        // line's folder.
        put(gpioDir + "/export", "");
        put(gpioDir + "/unexport", "");
        for (const Chip& chip : boardChips)
        {
            addChip(chip);
        }
        for (const std::string& control :
             {peciControl, gpu1Control, gpu2Control})
        {
            // The request files through which the PECI client and the GPU drivers are created and
            // deleted.
            put(control + "/new_device", "");
            put(control + "/delete_device", "");
        }
        // Only the parent exists; the client's folders appear when the model accepts a create
        // request.
        fs::create_directories(fs::path(cpuDevice).parent_path());
        // Channels 1 to 3 exist; a write to any other channel fails to open its file.
        for (int channel = 1; channel <= 3; ++channel)
        {
            put(pwmHwmon + "/pwm" + std::to_string(channel), "0\n");
        }
    }

    // Settings such as "peci-0.appear=2" make a device appear on the given create request and "=0"
    // never, as the load cases below show.
    static void configure(const std::string& settings)
    {
        setState("sysfs.conf", settings);
    }

    // The objects the daemon's loops own, fresh for every test.
    GpioBases bases;
    // Fixture members, reset in SetUp.
    SensorDevice cpu;
    GpuDevices gpus;
    PwmController pwm;
};

// -- finding chips ----------------------------------------------------------

/** The base of the first chip whose label begins with "gpio-i2c", in the
 *  order the directory gives its entries, worked out here from the tree. */
int firstGpioI2cChip(const std::vector<Chip>& chips)
{
    // Walks the folder in the order readdir gives, which is the order find_gpio_base meets the
    // chips too. The match is on the label's beginning, so "gpio-i2c-2" counts as well.
    const char* text = "gpio-i2c";
    DIR* dir = opendir(gpioDir.c_str());
    int base = -1;
    while (const dirent* entry = readdir(dir))
    {
        for (const Chip& chip : chips)
        {
            if (chip.entry == entry->d_name && chip.label &&
                chip.label->rfind(text, 0) == 0)
            {
                // The folder is closed before this early return as well as at the end.
                base = std::stoi(*chip.base);
                closedir(dir);
                return base;
            }
        }
    }
    closedir(dir);
    return base;
}

// kind is passed to find_gpio_base; base is the expected result, with -1 for no chip found.
struct BaseCase
{
    std::string name;
    std::vector<Chip> chips;
    int kind;
    int base;
};

const std::string notFound = "Could not find GPIO base\n";

void PrintTo(const BaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class FindGpioBase : public Sysfs,
                     public ::testing::WithParamInterface<BaseCase>
{};

// The not-found message must appear on standard error exactly when the expected base is -1, and
// nothing may go to standard output.
TEST_P(FindGpioBase, BaseOfTheMatchingChip)
{
    const BaseCase& c = GetParam();
    fs::create_directories(gpioDir);
    for (const Chip& chip : c.chips)
    {
        addChip(chip);
    }
    int base = 0;
    Output output = captured([&] { base = find_gpio_base(c.kind); });
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(output.err, c.base == -1 ? notFound : "");
    EXPECT_EQ(output.out, "");
}

// Kinds 1, 2 and 3 match labels beginning "1e780000.gpio", "1e780200.sgpio" and "gpio-i2c"; kind 4
// matches nothing. A base that is negative, not a number or outside the int range (2147483648 is
// one past its top) also gives -1 with the same message.
const BaseCase baseCases[] = {
    {"SocController", boardChips, 1, 240},
    {"SerialGpio472", boardChips, 2, 472},
    {"GpioI2c", boardChips, 3, 232},
    {"LongerLabelWithTheBeginningMatches",
     {{"gpiochip100", "1e780200.sgpio-bank1\n", "100\n"}},
     2,
     100},
    {"LabelWithoutNewline", {{"gpiochip7", "gpio-i2c", "7\n"}}, 3, 7},
    {"ShorterLabelDoesNotMatch",
     {{"gpiochip100", "1e780200.sgpi\n", "100\n"}},
     2,
     -1},
    {"OtherLabelOnly", {{"gpiochip0", "pca9555\n", "0\n"}}, 1, -1},
    {"EntryNotNamedGpiochipIsSkipped",
     {{"gpio493", "1e780000.gpio\n", "493\n"},
      {"gpiochip240", "1e780000.gpio\n", "240\n"}},
     1,
     240},
    {"ChipWithoutLabelIsSkipped",
     {{"gpiochip0", std::nullopt, "0\n"},
      {"gpiochip8", std::nullopt, "8\n"},
      {"gpiochip240", "1e780000.gpio\n", "240\n"}},
     1,
     240},
    {"BaseMinusOne", {{"gpiochip1", "gpio-i2c\n", "-1\n"}}, 3, -1},
    {"BaseNotANumber", {{"gpiochip1", "gpio-i2c\n", "none\n"}}, 3, -1},
    {"BaseAboveTheIntRange",
     {{"gpiochip1", "gpio-i2c\n", "2147483648\n"}},
     3,
     -1},
    // Past 64 bits, with digits after the overflow that wrap to 5.
    {"BasePast64Bits",
     {{"gpiochip1", "gpio-i2c\n", "184467440737095516160005\n"}},
     3,
     -1},
    {"BaseFileMissing", {{"gpiochip1", "gpio-i2c\n", std::nullopt}}, 3, -1},
    {"UnknownKind", boardChips, 4, -1},
    {"NoChipsAtAll", {}, 2, -1},
};

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Chips, FindGpioBase, ::testing::ValuesIn(baseCases),
                         [](const auto& info) { return info.param.name; });

// The expected base is worked out from the directory order rather than fixed, since that order is
// not known in advance; at least one chip must match.
TEST_F(Sysfs, TwoGpioI2cChipsFirstInDirectoryOrderWins)
{
    const std::vector<Chip> chips = {
        {"gpiochip100", "gpio-i2c\n", "100\n"},
        {"gpiochip300", "gpio-i2c-2\n", "300\n"},
        {"gpiochip200", "gpio-i2c\n", "200\n"},
    };
    fs::create_directories(gpioDir);
    for (const Chip& chip : chips)
    {
        addChip(chip);
    }
    int expected = firstGpioI2cChip(chips);
    ASSERT_NE(expected, -1);
    EXPECT_EQ(find_gpio_base(3), expected);
}

// Without the gpio folder only the open failure is reported, not the not-found message.
TEST_F(Sysfs, NoGpioClassDirectory)
{
    int base = 0;
    Output output = captured([&] { base = find_gpio_base(1); });
    EXPECT_EQ(base, -1);
    EXPECT_EQ(output.err, "Unable to open directory /sys/class/gpio\n");
}

// init_gpio_bases returns 0 even when all three lookups fail, with one message for each.
TEST_F(Sysfs, InitGpioBasesOneMessagePerFailedLookup)
{
    fs::create_directories(gpioDir);
    int result = 1;
    Output output = captured([&] { result = init_gpio_bases(bases); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.err, notFound + notFound + notFound);
    EXPECT_EQ(bases.soc, -1);
    EXPECT_EQ(bases.sgpio, -1);
    EXPECT_EQ(bases.i2c, -1);

    // A second call looks every base up again: with the SoC chip still absent its base stays -1
    // while the other two are filled in.
    addChip(boardChips[0]);
    addChip(boardChips[2]);
    output = captured([&] { result = init_gpio_bases(bases); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.err, notFound);
    EXPECT_EQ(bases.soc, -1);
    EXPECT_EQ(bases.sgpio, 472);
    EXPECT_EQ(bases.i2c, 232);
}

// -- line operations --------------------------------------------------------

struct LineWriteCase
{
    // Each case names one line operation and the single write it must make.
    std::string name;
    std::function<int()> call;
    std::string path;     // the file written
    std::string bytes;    // as the transcript shows them
    std::string failText; // the report when the file cannot be opened
};

void PrintTo(const LineWriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineWrite : public Sysfs,
                  public ::testing::WithParamInterface<LineWriteCase>
{};

// Exactly one write must follow the call. Directions and values are written with a trailing NUL,
// shown as "\0" in the transcript; the export and unexport numbers are not.
TEST_P(LineWrite, WritesExactlyTheText)
{
    const LineWriteCase& c = GetParam();
    buildBoard();
    // Every case but the export itself needs the line's folder, which the model creates on export.
    if (c.path != gpioDir + "/export")
    {
        ASSERT_EQ(export_gpio(493), 0);
    }
    std::vector<std::string> before = transcript();
    int result = 1;
    Output output = captured([&] { result = c.call(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.err, "");
    std::vector<std::string> after = transcript();
    // Drops the lines from before the call, so only the call's own writes are compared.
    after.erase(after.begin(),
                after.begin() + static_cast<long>(before.size()));
    EXPECT_THAT(after, ElementsAre("write " + c.path + " " + c.bytes));
}

// With neither the export file nor the line's folder, each operation fails with a negative result,
// reports its own tag in perror form and writes nothing.
TEST_P(LineWrite, ReportsAFileThatCannotBeOpened)
{
    const LineWriteCase& c = GetParam();
    fs::create_directories(gpioDir); // no export file, no exported line
    int result = 0;
    Output output = captured([&] { result = c.call(); });
    EXPECT_LT(result, 0);
    EXPECT_EQ(output.err, c.failText + ": No such file or directory\n");
    EXPECT_THAT(transcript(), IsEmpty());
}

// Any nonzero direction writes "out" and any nonzero value writes "1": direction 7 gives "out",
// value 2 gives "1".
const LineWriteCase lineWriteCases[] = {
    {"Export", [] { return export_gpio(493); }, gpioDir + "/export", "493",
     "gpio/export"},
    {"Unexport", [] { return unexport_gpio(493); }, gpioDir + "/unexport",
     "493", "gpio/unexport"},
    {"DirectionOut", [] { return set_gpio_direction(493, 7); },
     gpioDir + "/gpio493/direction", "out\\0", "gpio/direction"},
    {"DirectionIn", [] { return set_gpio_direction(493, 0); },
     gpioDir + "/gpio493/direction", "in\\0", "gpio/direction"},
    {"ValueHigh", [] { return set_gpio_value(493, 2); },
     gpioDir + "/gpio493/value", "1\\0", "gpio/set-value"},
    {"ValueLow", [] { return set_gpio_value(493, 0); },
     gpioDir + "/gpio493/value", "0\\0", "gpio/set-value"},
};

INSTANTIATE_TEST_SUITE_P(Lines, LineWrite, ::testing::ValuesIn(lineWriteCases),
                         [](const auto& info) { return info.param.name; });

// The model creates the line's folder on export and removes it on unexport.
TEST_F(Sysfs, ExportMakesTheLineAppear)
{
    buildBoard();
    EXPECT_EQ(export_gpio(493), 0);
    EXPECT_TRUE(fs::is_directory(gpioDir + "/gpio493"));
    EXPECT_EQ(unexport_gpio(493), 0);
    EXPECT_FALSE(fs::exists(gpioDir + "/gpio493"));
}

// Only a first byte of '0' reads as 0; any other first byte reads as 1, so "\n", "x" and "10\n"
// all read 1. An empty file fails the read with -1 and leaves the value as it was.
TEST_F(Sysfs, GetGpioValueByFirstByte)
{
    struct Case
    {
        std::string level;
        int result;
        // 5 is a sentinel that no read returns; seeing it afterwards means the value was not
        // written.
        int value; // 5: left as it was
    };
    const Case cases[] = {
        {"0\n", 0, 0}, {"1\n", 0, 1}, {"0", 0, 0},    {"\n", 0, 1},
        {"x", 0, 1},   {"", -1, 5},   {"10\n", 0, 1},
    };
    buildBoard();
    ASSERT_EQ(export_gpio(493), 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE("level file holds '" + c.level + "'");
        // The line stays exported across the cases; only the level the model serves changes.
        setState("gpio493.level", c.level);
        int value = 5;
        Output output =
            captured([&] { EXPECT_EQ(get_gpio_value(493, &value), c.result); });
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(output.err, "");
    }
}

// Without the line's folder the read fails, the value keeps its sentinel and the get-value tag is
// reported.
TEST_F(Sysfs, GetGpioValueOfLineNotExported)
{
    buildBoard();
    int value = 5;
    int result = 0;
    Output output = captured([&] { result = get_gpio_value(493, &value); });
    EXPECT_LT(result, 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(output.err, "gpio/get-value: No such file or directory\n");
}

// The descriptor must be non-blocking and read-only, and must read the level the model serves; a
// line that was never exported gives an invalid descriptor and an fd_open report.
TEST_F(Sysfs, OpenGpioValueNonBlockingReadOnly)
{
    buildBoard();
    setState("gpio493.level", "1\n");
    ASSERT_EQ(export_gpio(493), 0);
    FileDescriptor value = open_gpio_value(493);
    ASSERT_TRUE(value.valid());
    int flags = fcntl(value.get(), F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    char level = 0;
    EXPECT_EQ(read(value.get(), &level, 1), 1);
    EXPECT_EQ(level, '1');
    EXPECT_EQ(value.close(), 0);

    Output output = captured([&] { EXPECT_LT(open_gpio_value(494).get(), 0); });
    EXPECT_EQ(output.err, "gpio/fd_open: No such file or directory\n");
}

// read_host_power keeps its last good value and its count of failed reads
// in the CPU loop's power line for as long as the loop runs, so its story is
// told in one test: nothing read yet, reads, then failures until the host
// counts as powered, then a read again.
TEST_F(Sysfs, ReadHostPowerFailsTowardsPowered)
{
    // The host power line sits 21 above the serial GPIO base: 472 gives 493, and -1 would give 20.
    buildBoard();
    // No serial GPIO chip found: no line is touched (line 20 would belong
    // to another chip) and the host counts as powered.
    setState("gpio20.level", "0\n");
    HostPowerLine line;
    line.sgpioBase = -1;
    EXPECT_EQ(read_host_power(line), 1);
    EXPECT_THAT(transcript(), IsEmpty());

    line.sgpioBase = 472;
    setState("gpio493.level", "0\n");
    // The first good read exports the line; the transcript holds that one write.
    EXPECT_EQ(read_host_power(line), 0);
    EXPECT_THAT(transcript(), ElementsAre("write " + gpioDir + "/export 493"));

    setState("gpio493.level", "1\n");
    EXPECT_EQ(read_host_power(line), 1);
    // Later reads use the line already exported and write nothing more.
    EXPECT_EQ(transcript().size(), 1u) << "exported once";

    // The line stops answering (no byte): the last value stays.
    setState("gpio493.level", "0\n");
    // An empty level makes the read fail, and the last good value, 0, is returned.
    EXPECT_EQ(read_host_power(line), 0);
    setState("gpio493.level", "");
    EXPECT_EQ(read_host_power(line), 0);

    // The line is gone and cannot be exported again: with the failed read
    // above, four in a row keep the host off.
    fs::remove_all(gpioDir + "/gpio493");
    fs::remove(gpioDir + "/export");
    const std::string failedRead = "gpio/export: No such file or directory\n"
                                   "gpio/get-value: No such file or "
                                   "directory\n";
    for (int read = 2; read <= 4; ++read)
    {
        Output output = captured([&] { EXPECT_EQ(read_host_power(line), 0); });
        EXPECT_EQ(output.err, failedRead) << "failed read " << read;
    }
    // The fifth: the host counts as powered, said once.
    Output fifth = captured([&] { EXPECT_EQ(read_host_power(line), 1); });
    EXPECT_EQ(fifth.err, failedRead + "Host power line unreadable 5 times in "
                                      "a row: the host counts as powered\n");
    Output sixth = captured([&] { EXPECT_EQ(read_host_power(line), 1); });
    EXPECT_EQ(sixth.err, failedRead);

    // The line comes back reading 0: off again at once.
    put(gpioDir + "/export", "");
    setState("gpio493.level", "0\n");
    EXPECT_EQ(read_host_power(line), 0);
}

// -- hwmon names ------------------------------------------------------------

TEST_F(Sysfs, HwmonNodeName)
{
    // An entry is taken when its name contains "hwmon" and fits the buffer: 11 characters fit, 12
    // do not, and a name that does not fit is passed over. The call returns 0 even when nothing
    // matches, leaving "old" in the buffer.
    struct Case
    {
        std::string name;
        std::vector<std::string> entries;
        std::string expected; // "old" when the buffer keeps its content
    };
    const Case cases[] = {
        {"OneEntry", {"hwmon3"}, "hwmon3"},
        {"NameContainsHwmon", {"device", "xhwmon7"}, "xhwmon7"},
        {"NoMatch", {"device", "subsystem"}, "old"},
        {"Empty", {}, "old"},
        {"ElevenCharactersFit", {"hwmon123456"}, "hwmon123456"},
        {"TwelveCharactersRefused", {"hwmon1234567"}, "old"},
        // Whichever comes first, the name that fits is the one taken.
        {"LongNamePassedOver", {"hwmon1234567890", "hwmon2"}, "hwmon2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since the tree is cleared only once for the whole test.
        std::string dir = "/sys/hwmon-test/" + c.name;
        fs::create_directories(dir);
        for (const std::string& entry : c.entries)
        {
            fs::create_directories(dir + "/" + entry);
        }
        // The buffer starts as "old" so that an untouched buffer can be told apart.
        char name[hwmonNameSize] = "old";
        EXPECT_EQ(get_hwmon_node_name(dir.c_str(), name), 0);
        EXPECT_EQ(std::string(name), c.expected);
    }
}

// A missing folder gives -1, leaves the buffer alone and reports the open failure.
TEST_F(Sysfs, HwmonNodeNameOfMissingDirectory)
{
    char name[hwmonNameSize] = "old";
    int result = 0;
    Output output = captured(
        [&] { result = get_hwmon_node_name("/sys/none/hwmon", name); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(std::string(name), "old");
    EXPECT_EQ(output.err,
              "get_hwmon_node_name: Open: No such file or directory\n");
}

// -- the CPU device ---------------------------------------------------------

const std::string peciCreate =
    "write " + peciControl + "/new_device peci-client 0x30\\0";
const std::string peciDelete =
    "write " + peciControl + "/delete_device peci-client 0x30\\0";
// The folder under which the load looks for the client's hwmon folder.
const std::string cpuHwmon = cpuDevice + "/peci-cputemp.0/hwmon";

// mark is the expected value of cpu.loaded after the load; hwmonName the expected name, empty when
// none was found.
struct PeciLoadCase
{
    std::string name;
    std::string settings;
    int result;
    int mark;
    std::string hwmonName;
    std::vector<std::string> transcript;
    std::string out;
};

void PrintTo(const PeciLoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeciLoad : public Sysfs,
                 public ::testing::WithParamInterface<PeciLoadCase>
{};

TEST_P(PeciLoad, CreatesTheClientAtMostTwice)
{
    const PeciLoadCase& c = GetParam();
    buildBoard();
    configure(c.settings);
    // The mark starts opposite to the expected one, so the test shows the load set or cleared it:
    // an expected 1 starts from 0.
    cpu.loaded = 1 - c.mark; // shows the mark is set or cleared
    int result = 0;
    Output output =
        captured([&] { result = load_peci_client_driver(cpu, recordPause); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cpu.loaded, c.mark);
    EXPECT_EQ(std::string(cpu.hwmonName), c.hwmonName);
    EXPECT_THAT(transcript(), ElementsAreArray(c.transcript));
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, "");
}

// A 2-second pause comes before the first request and after each one; a second request is made
// only when the first left no hwmon folder, so at most two creates are written. When none appears
// the result is -1, the mark 0 and nothing is printed.
const PeciLoadCase peciLoadCases[] = {
    {"AppearsOnFirstRequest",
     "peci-0.appear=1\n",
     0,
     1,
     "hwmon3",
     {"pause 2", peciCreate, "appear " + cpuHwmon, "pause 2"},
     "\nLoaded peci client driver"},
    // Before the second request the half-made client would be deleted, but
    // without its hwmon folder there is nothing to delete.
    {"AppearsOnSecondRequest",
     "peci-0.appear=2\npeci-0.hwmon=hwmon12\n",
     0,
     1,
     "hwmon12",
     {"pause 2", peciCreate, "pause 2", peciCreate, "appear " + cpuHwmon,
      "pause 2"},
     "\nLoaded peci client driver"},
    {"NeverAppears",
     "peci-0.appear=0\n",
     -1,
     0,
     "",
     {"pause 2", peciCreate, "pause 2", peciCreate, "pause 2"},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Cpu, PeciLoad, ::testing::ValuesIn(peciLoadCases),
                         [](const auto& info) { return info.param.name; });

// An existing hwmon folder is found after the first pause; no create request is written and
// nothing is printed.
TEST_F(Sysfs, PeciClientAlreadyPresent)
{
    buildBoard();
    fs::create_directories(cpuHwmon + "/hwmon7");
    int result = 1;
    Output output =
        captured([&] { result = load_peci_client_driver(cpu, recordPause); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cpu.loaded, 1);
    EXPECT_EQ(std::string(cpu.hwmonName), "hwmon7");
    EXPECT_THAT(transcript(), ElementsAre("pause 2"));
    EXPECT_EQ(output.out, "");
}

// A failed open of the create file gives -1 and keeps a mark left from before, so a caller may
// still see the CPU as loaded.
TEST_F(Sysfs, PeciCreateFileMissing)
{
    buildBoard();
    fs::remove(peciControl + "/new_device");
    cpu.loaded = 1;
    int result = 0;
    Output output =
        captured([&] { result = load_peci_client_driver(cpu, recordPause); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cpu.loaded, 1) << "the mark is left as it was";
    EXPECT_EQ(output.err,
              "open-load_peci_client_driver: No such file or directory\n");
}

// With no hwmon folder, removal writes nothing and returns 0.
TEST_F(Sysfs, PeciRemoval)
{
    buildBoard();
    // Absent: nothing to delete, nothing written.
    EXPECT_EQ(remove_peci_client_driver(recordPause), 0);
    EXPECT_THAT(transcript(), IsEmpty());

    fs::create_directories(cpuHwmon + "/hwmon3");
    cpu.loaded = 1;
    int result = 1;
    Output output =
        captured([&] { result = remove_peci_client_driver(recordPause); });
    EXPECT_EQ(result, 0);
    // Removal deletes the client, pauses 1 second and prints, but cpu.loaded is not its to change.
    EXPECT_EQ(cpu.loaded, 1) << "the removal leaves the mark";
    EXPECT_THAT(transcript(),
                ElementsAre(peciDelete, "vanish " + cpuHwmon, "pause 1"));
    EXPECT_EQ(output.out, "\nRemoved peci client driver");

    // The folder is made again so removal tries to write; with delete_device gone it fails with -1
    // and prints nothing to standard output.
    fs::create_directories(cpuHwmon + "/hwmon3");
    fs::remove(peciControl + "/delete_device");
    output = captured([&] { result = remove_peci_client_driver(recordPause); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err,
              "open-remove_peci_client_driver: No such file or directory\n");
}

// -- the GPU devices --------------------------------------------------------

std::string gpuCreate(const std::string& control)
{
    // The create request: driver name and address, ending in a NUL shown as "\0".
    return "write " + control + "/new_device nvidia_tesla_hwmon 0x4F\\0";
}

std::string gpuDelete(const std::string& control)
{
    // The delete request carries only the address.
    return "write " + control + "/delete_device 0x4F\\0";
}

// Unlike the PECI load, a GPU create that leaves no hwmon folder is deleted, with a 1-second
// pause, before the second try. GPU2's existing folder makes any request for it unnecessary, and
// its name is read from there.
TEST_F(Sysfs, Gpu1AppearsAfterSecondAttemptGpu2AlreadyThere)
{
    buildBoard();
    configure("i2c-14.appear=2\n");
    fs::create_directories(gpu2Hwmon + "/hwmon8");
    int result = 1;
    Output output =
        captured([&] { result = load_gpu_hwmon_driver(gpus, recordPause); });
    EXPECT_EQ(result, 0);
    EXPECT_THAT(transcript(), ElementsAre("pause 2", gpuCreate(gpu1Control),
                                          "pause 2", gpuDelete(gpu1Control),
                                          "pause 1", gpuCreate(gpu1Control),
                                          "appear " + gpu1Hwmon, "pause 2"));
    EXPECT_EQ(output.out,
              "\nRemoved GPU1 HWMON driver\nLoaded GPU1 HWMON driver");
    EXPECT_EQ(gpus.gpu1.loaded, 1);
    EXPECT_EQ(gpus.gpu2.loaded, 1);
    EXPECT_EQ(std::string(gpus.gpu1.hwmonName), "hwmon4");
    EXPECT_EQ(std::string(gpus.gpu2.hwmonName), "hwmon8");
}

// The load still returns 0; only the cleared marks tell that no GPU is usable. Each GPU gets two
// creates, each followed by a delete, while the single 2-second pause at the start is shared by
// both.
TEST_F(Sysfs, GpusNeverAppear)
{
    buildBoard();
    configure("i2c-14.appear=0\ni2c-15.appear=0\n");
    gpus.gpu1.loaded = gpus.gpu2.loaded = 1;
    int result = 1;
    Output output =
        captured([&] { result = load_gpu_hwmon_driver(gpus, recordPause); });
    EXPECT_EQ(result, 0) << "the marks tell which GPUs are usable";
    EXPECT_EQ(gpus.gpu1.loaded, 0);
    EXPECT_EQ(gpus.gpu2.loaded, 0);
    std::vector<std::string> expected = {"pause 2"};
    for (const std::string& control : {gpu1Control, gpu2Control})
    {
        // create, delete and create again, then delete what is left
        for (const std::string& line :
             {gpuCreate(control), std::string("pause 2"), gpuDelete(control),
              std::string("pause 1"), gpuCreate(control),
              std::string("pause 2"), gpuDelete(control),
              std::string("pause 1")})
        {
            expected.push_back(line);
        }
    }
    EXPECT_THAT(transcript(), ElementsAreArray(expected));
    EXPECT_EQ(output.out,
              "\nRemoved GPU1 HWMON driver\nRemoved GPU1 HWMON driver"
              "\nRemoved GPU2 HWMON driver\nRemoved GPU2 HWMON driver");
}

// GPU1's failed open ends the whole load with -1 after the first pause, so GPU2 is never requested
// and keeps mark 0.
TEST_F(Sysfs, Gpu1CreateFileMissingLeavesGpu2Untouched)
{
    buildBoard();
    fs::remove(gpu1Control + "/new_device");
    int result = 0;
    Output output =
        captured([&] { result = load_gpu_hwmon_driver(gpus, recordPause); });
    EXPECT_EQ(result, -1);
    EXPECT_THAT(transcript(), ElementsAre("pause 2"));
    EXPECT_EQ(gpus.gpu2.loaded, 0);
    EXPECT_FALSE(fs::exists(gpu2Hwmon));
    EXPECT_EQ(output.err,
              "open-load_gpu_hwmon_driver: No such file or directory\n");
}

// Removal clears only the named GPU's mark and returns 0 in every case. Unlike the PECI removal,
// the delete request is written even when no folder is there; GPU numbers other than 1 or 2 write
// and print nothing.
TEST_F(Sysfs, GpuRemoval)
{
    struct Case
    {
        int gpu;
        bool present;
        std::vector<std::string> transcript;
        std::string out;
    };
    const Case cases[] = {
        {1,
         true,
         {gpuDelete(gpu1Control), "vanish " + gpu1Hwmon, "pause 1"},
         "\nRemoved GPU1 HWMON driver"},
        // Not there: the request is still written.
        {2,
         false,
         {gpuDelete(gpu2Control), "pause 1"},
         "\nRemoved GPU2 HWMON driver"},
        {3, true, {}, ""},
        {0, true, {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.gpu);
        // Each case needs its own empty tree and transcript.
        SetUp();
        buildBoard();
        if (c.present)
        {
            fs::create_directories(gpu1Hwmon + "/hwmon4");
            fs::create_directories(gpu2Hwmon + "/hwmon5");
        }
        gpus.gpu1.loaded = gpus.gpu2.loaded = 1;
        int result = 1;
        Output output = captured([&] {
            result = remove_gpu_hwmon_driver(gpus, c.gpu, recordPause);
        });
        EXPECT_EQ(result, 0);
        EXPECT_THAT(transcript(), ElementsAreArray(c.transcript));
        EXPECT_EQ(output.out, c.out);
        EXPECT_EQ(gpus.gpu1.loaded, c.gpu == 1 ? 0 : 1);
        EXPECT_EQ(gpus.gpu2.loaded, c.gpu == 2 ? 0 : 1);
    }
}

// A failed open of delete_device gives -1, keeps the mark and prints no removal message.
TEST_F(Sysfs, GpuDeleteFileMissing)
{
    buildBoard();
    fs::remove(gpu2Control + "/delete_device");
    gpus.gpu2.loaded = 1;
    int result = 0;
    Output output = captured(
        [&] { result = remove_gpu_hwmon_driver(gpus, 2, recordPause); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(gpus.gpu2.loaded, 1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err,
              "open-remove_gpu_hwmon_driver: No such file or directory\n");
}

// -- temperatures and fans --------------------------------------------------

TEST_F(Sysfs, GetTemp)
{
    // Sensors 1, 2 and 3 read the CPU, GPU1 and GPU2. At most six bytes are read, so "1234567"
    // gives 123456; text with no number or an empty read gives -1 silently, a missing device
    // reports on standard error, and any other sensor number prints "Invalid Sensor" and gives -1.
    struct Case
    {
        std::string name;
        int sensor;
        std::string device; // state file of the reading; "" device absent
        std::string text;
        int expected;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"Cpu", 1, "temp.peci-0", "76123\n", 76123, "", ""},
        {"Gpu1DoubleSlashPath", 2, "temp.i2c-14", "45000\n", 45000, "", ""},
        {"Gpu2", 3, "temp.i2c-15", "81000\n", 81000, "", ""},
        {"AtMostSixBytes", 1, "temp.peci-0", "1234567\n", 123456, "", ""},
        {"NoNumber", 1, "temp.peci-0", "busy\n", -1, "", ""},
        {"NothingRead", 3, "temp.i2c-15", "", -1, "", ""},
        {"DeviceAbsent", 1, "", "", -1, "",
         "get_temp: No such file or directory\n"},
        {"SensorFour", 4, "temp.peci-0", "50000\n", -1, "Invalid Sensor\n", ""},
        {"SensorZero", 0, "temp.peci-0", "50000\n", -1, "Invalid Sensor\n", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetUp();
        buildBoard();
        if (!c.device.empty())
        {
            fs::create_directories(cpuHwmon + "/hwmon3");
            fs::create_directories(gpu1Hwmon + "/hwmon4");
            fs::create_directories(gpu2Hwmon + "/hwmon5");
            for (const std::string& dir :
                 {cpuHwmon + "/hwmon3", gpu1Hwmon + "/hwmon4",
                  gpu2Hwmon + "/hwmon5"})
            {
                // The input files only need to exist; the value read comes from the model's state
                // file set next, as "0\n" here would never give 76123.
                put(dir + "/temp1_input", "0\n");
            }
            setState(c.device, c.text);
        }
        // The names match the folders created above, so each sensor's path leads to an existing
        // file.
        std::snprintf(cpu.hwmonName, hwmonNameSize, "hwmon3");
        std::snprintf(gpus.gpu1.hwmonName, hwmonNameSize, "hwmon4");
        std::snprintf(gpus.gpu2.hwmonName, hwmonNameSize, "hwmon5");
        // Each loop passes the device the sensor number names.
        auto deviceOf = [&](int sensor) -> const SensorDevice& {
            // Same mapping as the sensor numbers: 2 to GPU1, 3 to GPU2, anything else to the CPU.
            return sensor == 2 ? gpus.gpu1 : sensor == 3 ? gpus.gpu2 : cpu;
        };
        int value = 0;
        Output output =
            captured([&] { value = get_temp(c.sensor, deviceOf(c.sensor)); });
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(output.out, c.out);
        EXPECT_EQ(output.err, c.err);
    }
}

TEST_F(Sysfs, SetFanSpeedWritesTheValueWithItsNul)
{
    buildBoard();
    std::snprintf(pwm.hwmonName, hwmonNameSize, "hwmon0");
    // The written values fit (100 - percent) * 255 / 100 with integer division: 50 gives 127, 100
    // gives 0 and 10 gives 229, each written with its trailing NUL.
    EXPECT_EQ(set_fan_speed(pwm, 2, 50), 0);
    EXPECT_EQ(set_fan_speed(pwm, 1, 100), 0);
    EXPECT_EQ(set_fan_speed(pwm, 3, 10), 0);
    EXPECT_THAT(transcript(),
                ElementsAre("write " + pwmHwmon + "/pwm2 127\\0",
                            "write " + pwmHwmon + "/pwm1 0\\0",
                            "write " + pwmHwmon + "/pwm3 229\\0"));

    int result = 0;
    // Channel 4 has no pwm file, so the open fails with -1 and a report on standard error.
    Output output = captured([&] { result = set_fan_speed(pwm, 4, 50); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.err, "set_fan_speed: No such file or directory\n");
}

} // namespace
