// SPDX-License-Identifier: Apache-2.0
// The command line against the recording JTAG stand-in: options, output
// lines and exit statuses.

#include "cli.hpp"
#include "fake_jtag.hpp"
#include "fuses.hpp"
#include "machxo2.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <getopt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

using fake::Kind;
using fake::Op;
using testing::HasSubstr;
using testing::Matcher;

// Typed from the tool's documentation: 253 characters.
const std::string usage =
    "CPLD Update Tool\nVer: 1.0\nUsage: update_cpld.sh [options]\n\n"
    "Options:\n"
    " -h | --help                   Print this message\n"
    " -p | --program                Program cpld and verify\n"
    " -f | --frequency              frequency\n"
    " -s | --software               SW mode\n";

// The start-up line in hardware mode when no -f is given, with the frequency the fake device
// reports by default.
const std::string hwLine = "Mode: HW , JTAG Frequency: 25000000 Hz\n";
// The trailing space before the newline is part of the printed line.
const std::string deviceLine =
    "LATTICE Device : MachXO2-2000HC/MachXO2-1200UHC \n";

// One row of a runCases table: status is the expected return of jed_flash_main, out and err match
// the captured standard output and error, setUp runs on a freshly reset fake device, and check
// runs after the output checks.
struct Case
{
    const char* name;
    std::vector<std::string> args;
    std::function<void()> setUp;
    int status;
    Matcher<std::string> out;
    Matcher<std::string> err;
    std::function<void()> check; // further checks of the transcript
};

class CommandLine : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place; a failed ASSERT here ends SetUp, and the
        // test body does not run.
        char pattern[] = "/tmp/jed_flash_cli_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        jed_ = dir_ + "/design.jed";
        other_ = dir_ + "/other.jed";
        // Both files have the same content, so "-p then -v" can tell which one was taken only by
        // the name printed.
        std::ofstream(jed_) << fuses::jedecWith(rows_);
        std::ofstream(other_) << fuses::jedecWith(rows_);
    }
    void TearDown() override
    {
        // The single quotes hold because mkdtemp fills the pattern without adding quotes.
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    int run(const std::vector<std::string>& args)
    {
        // The program name goes in front, where getopt expects argv[0].
        std::vector<std::string> words = {"jed_flash"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
        {
            // argv points into words, which must outlive the call below.
            argv.push_back(w.data());
        }
        // Terminated by a null pointer, as the argv of main is.
        argv.push_back(nullptr);
        // With glibc, 0 rather than 1 also resets getopt's internal scan state.
        optind = 0; // a fresh option scan for every run in this process
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status =
            jed_flash_main(static_cast<int>(words.size()), argv.data(), jtag_);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return status;
    }

    void runCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Reset before setUp, so each case starts with an empty transcript and the default
            // device, and setUp only overrides what it names.
            fake::reset();
            if (c.setUp)
            {
                c.setUp();
            }
            EXPECT_EQ(run(c.args), c.status);
            EXPECT_THAT(out_, c.out);
            EXPECT_THAT(err_, c.err);
            if (c.check)
            {
                c.check();
            }
        }
    }

    /** A path of exactly length characters in the test folder. */
    std::string pathOfLength(size_t length)
    {
        // Pads with 'n' up to the requested total. The folder "/tmp/jed_flash_cli_" plus six
        // characters is 25 long, so with its "/" a length of 100 adds 74 'n'. length must exceed
        // the size of dir_ plus one.
        std::string path = dir_ + "/";
        path += std::string(length - path.size(), 'n');
        return path;
    }

    /** The flash content the stand-in answers verification with. */
    void flashHoldsTheDesign()
    {
        // 2559 rows is 3198 flash rows less the 639 skipped ones in the device table. Rows past
        // the file's two answer as four zero words, one 128-bit row, which is what programming
        // writes for them.
        for (unsigned int r = 0; r < 2559; ++r)
        {
            fake::device.flash.push_back(r < rows_.size()
                                             ? fuses::packed(rows_[r])
                                             : std::vector<uint32_t>(4, 0));
        }
    }

    fake::Jtag jtag_;
    std::string dir_;
    std::string jed_;
    std::string other_;
    // Only two fuse rows are in the file; every later row is programmed and verified as zeros.
    std::vector<std::string> rows_ = {fuses::patternRow(0),
                                      fuses::patternRow(1)};
    std::string out_;
    std::string err_;
};

// Not even open may reach the fake device: the refusal has to come first.
void noDeviceAccess()
{
    EXPECT_EQ(fake::transcript, std::vector<Op>{});
}

TEST(Usage, IsTheDocumentedText)
{
    // Guards the typed text against an accidental edit.
    EXPECT_EQ(usage.size(), 253U);
}

TEST_F(CommandLine, UsageAndOptionErrors)
{
    // Matches only an empty stream.
    const Matcher<std::string> none = "";
    // One character over the 99 accepted.
    std::string tooLong = pathOfLength(100);
    // getopt_long resolves "--he" to --help as an unambiguous prefix, while --frequency is
    // unknown: the long name of -f is spelled --fequency, as StartUpWithoutAnOperation shows.
    runCases({
        {"no arguments", {}, nullptr, 0, usage, none, noDeviceAccess},
        {"-h", {"-h"}, nullptr, 0, usage, none, noDeviceAccess},
        {"--help", {"--help"}, nullptr, 0, usage, none, noDeviceAccess},
        {"prefix of --help", {"--he"}, nullptr, 0, usage, none, noDeviceAccess},
        {"unknown option",
         {"-x"},
         nullptr,
         1,
         usage,
         HasSubstr("invalid option -- 'x'"),
         noDeviceAccess},
        {"--frequency is not an option",
         {"--frequency", "1000000"},
         nullptr,
         1,
         usage,
         HasSubstr("unrecognized option '--frequency'"),
         noDeviceAccess},
        {"missing argument",
         {"-f"},
         nullptr,
         1,
         usage,
         HasSubstr("option requires an argument -- 'f'"),
         noDeviceAccess},
        {"empty -p",
         {"-p", ""},
         nullptr,
         1,
         "No input file name!\n" + usage,
         none,
         noDeviceAccess},
        {"empty -v",
         {"-e", "-v", ""},
         nullptr,
         1,
         "No input file name!\n" + usage,
         none,
         noDeviceAccess},
        {"empty -r",
         {"-r", ""},
         nullptr,
         1,
         "No out file name!\n" + usage,
         none,
         noDeviceAccess},
        {"missing file",
         {"-p", dir_ + "/absent.jed"},
         nullptr,
         1,
         "File doesnot exist !!!\n",
         none,
         noDeviceAccess},
        {"-p over 99 characters",
         {"-p", tooLong},
         nullptr,
         1,
         "",
         "JEDEC file name too long: 100 characters, at most 99 are "
         "accepted\n",
         noDeviceAccess},
        {"-v over 99 characters",
         {"--verify=" + tooLong},
         nullptr,
         1,
         "",
         HasSubstr("JEDEC file name too long"),
         noDeviceAccess},
        {"-r over 99 characters",
         {"-r", std::string(100, 'r')},
         nullptr,
         1,
         "",
         "Output file name too long: 100 characters, at most 99 are "
         "accepted\n",
         noDeviceAccess},
    });
}

TEST_F(CommandLine, PathOfNinetyNineCharactersIsAccepted)
{
    // Exactly the largest length accepted.
    std::string path = pathOfLength(99);
    std::ofstream(path) << fuses::jedecWith(rows_);
    // Without this, verification would compare against an empty flash.
    flashHoldsTheDesign();
    EXPECT_EQ(run({"-v", path}), 0);
    EXPECT_THAT(out_, HasSubstr("Verify : JEDEC file " + path + "\n"));
    EXPECT_THAT(out_, HasSubstr("Verification Successfull !!\n"));
}

TEST_F(CommandLine, StartUpWithoutAnOperation)
{
    const Matcher<std::string> none = "";
    // Builds a check that the setFreq requests are exactly expect, in order.
    auto freqSet = [](std::vector<Op> expect) {
        return [expect] { EXPECT_EQ(fake::opsOf(Kind::setFreq), expect); };
    };
    std::vector<Op> set1M = {Op(Kind::setFreq, 1000000)};
    std::string setLine = "frequency 1000000\n"
                          "Mode: HW , JTAG Set Frequency: 1000000 Hz\n";
    // Without an operation, start-up still opens the device, reads the frequency and the ID code,
    // then prints the usage and returns 0. "-f 0" and "-f abc" both print "frequency 0" and keep
    // the clock: no setFreq is sent.
    runCases({
        {"-s alone",
         {"-s"},
         nullptr,
         0,
         "Mode: SW , JTAG Frequency: 25000000 Hz\n" + deviceLine + usage,
         none,
         [] {
             // The start-up idle request, the same one -i adds a second time in Operations.
             Op idle(Kind::runTest, 1, 0, 0);
             EXPECT_EQ(fake::transcript,
                       (std::vector<Op>{Op(Kind::open), Op(Kind::getFreq), idle,
                                        Op(Kind::ir, 0xE0, 0, 8),
                                        Op(Kind::drRead, 32, 0, 0, {0}),
                                        Op(Kind::close)}));
             // Mode 1 is JtagMode::software, chosen by -s for every request, open and close
             // included.
             for (const Op& op : fake::transcript)
             {
                 EXPECT_EQ(op.mode, 1) << op;
             }
         }},
        {"-r with a name and nothing else",
         {"-r", "out.bin"},
         nullptr,
         0,
         hwLine + deviceLine + usage,
         none,
         freqSet({})},
        {"-f 0",
         {"-f", "0"},
         nullptr,
         0,
         "frequency 0\n" + hwLine + deviceLine + usage,
         none,
         freqSet({})},
        {"-f abc",
         {"-f", "abc"},
         nullptr,
         0,
         "frequency 0\n" + hwLine + deviceLine + usage,
         none,
         freqSet({})},
        {"-f 1000000",
         {"-f", "1000000"},
         nullptr,
         0,
         setLine + deviceLine + usage,
         none,
         freqSet(set1M)},
        // Above the int range the clock is set to its largest value,
        // however the digits past 64 bits wrap.
        {"-f just above the int range",
         {"-f", "2147483648"},
         nullptr,
         0,
         "frequency 2147483647\n"
         "Mode: HW , JTAG Set Frequency: 2147483647 Hz\n" +
             deviceLine + usage,
         none,
         freqSet({Op(Kind::setFreq, 2147483647)})},
        {"-f past 64 bits",
         {"-f", "184467440737095516160005"},
         nullptr,
         0,
         "frequency 2147483647\n"
         "Mode: HW , JTAG Set Frequency: 2147483647 Hz\n" +
             deviceLine + usage,
         none,
         freqSet({Op(Kind::setFreq, 2147483647)})},
        {"--fequency 1000000",
         {"--fequency", "1000000"},
         nullptr,
         0,
         setLine + deviceLine + usage,
         none,
         freqSet(set1M)},
        {"prefix --feq=1000000",
         {"--feq=1000000"},
         nullptr,
         0,
         setLine + deviceLine + usage,
         none,
         freqSet(set1M)},
        {"-d",
         {"-d"},
         nullptr,
         0,
         "Mode: HW , JTAG Frequency: 25000000 Hz, debug mode \n" + deviceLine +
             "function dispatch gidle 0, erase 0, program 0, verify 0\n" +
             usage,
         none,
         nullptr},
        {"arguments that are no options are ignored",
         {"extra", "-s", "more"},
         nullptr,
         0,
         "Mode: SW , JTAG Frequency: 25000000 Hz\n" + deviceLine + usage,
         none,
         nullptr},
    });
}

TEST_F(CommandLine, StartUpFailures)
{
    // When open fails, nothing is printed and no other request follows. When the frequency reads
    // 0, start-up stops before any idle request. An unknown ID code ends with 255 before any data
    // is written.
    runCases({
        {"device cannot be opened",
         {"-e"},
         [] { fake::device.openFails = true; },
         1,
         "",
         "",
         [] { EXPECT_EQ(fake::transcript, std::vector<Op>{Op(Kind::open)}); }},
        {"frequency reads 0",
         {"-e"},
         [] { fake::device.getFreqFails = true; },
         1,
         "",
         HasSubstr("Jtag freq error !! \n: "),
         [] { EXPECT_EQ(fake::opsOf(Kind::runTest), std::vector<Op>{}); }},
        {"unknown device",
         {"-e"},
         [] { fake::device.idcodes = {0x12345678}; },
         255,
         hwLine + "LATTICE Device - Unknown Dev ID: 12345678 \n",
         "",
         [] { EXPECT_EQ(fake::opsOf(Kind::drWrite), std::vector<Op>{}); }},
    });
}

TEST_F(CommandLine, Operations)
{
    const Matcher<std::string> none = "";
    // -i adds one idle request to the start-up one. -e wins over -p: no row-programming
    // instruction is sent. A later -v replaces the file of -p, yet programming is still what runs.
    runCases({
        {"-i",
         {"-i"},
         nullptr,
         0,
         hwLine + deviceLine + "Run reset idle \n",
         none,
         [] {
             Op idle(Kind::runTest, 1, 0, 0);
             EXPECT_EQ(fake::opsOf(Kind::runTest),
                       (std::vector<Op>{idle, idle}));
         }},
        {"-e with -p: only the erase runs",
         {"-e", "-p", jed_},
         nullptr,
         0,
         hwLine + deviceLine + "Starting to Erase Device . . . Done \n",
         none,
         [] {
             for (const Op& op : fake::opsOf(Kind::ir))
             {
                 // 0x70 is lscProgIncrNv in machxo2.cpp, the instruction sent before each row.
                 EXPECT_NE(op.a, 0x70U);
             }
         }},
        {"-p then -v: programs the second file",
         {"-p", jed_, "-v", other_},
         nullptr,
         0,
         HasSubstr(deviceLine + "Program : JEDEC file " + other_ + "\n"),
         none,
         nullptr},
        {"-v",
         {"-v", jed_},
         [this] { flashHoldsTheDesign(); },
         0,
         HasSubstr("Verify : JEDEC file " + jed_ +
                   "\nStarting to Verify Device"),
         none,
         nullptr},
        {"-d with -v shows the dispatch",
         {"-d", "-v", jed_},
         [this] { flashHoldsTheDesign(); },
         0,
         HasSubstr("function dispatch gidle 0, erase 0, program 0, verify "
                   "1\nVerify : JEDEC file "),
         none,
         nullptr},
    });
}

TEST_F(CommandLine, FailedOperationsEndWithStatusOne)
{
    // The space after four fuses is what the check refuses, with the position given in the message
    // below.
    std::string damaged = dir_ + "/damaged.jed";
    std::ofstream(damaged) << "L0\r\n0101 0101\r\n*\r\n";
    // The first answer is the table's ID code, so start-up accepts the device; the flow's own ID
    // read then gets the second.
    auto idChangesAfterStartUp = [] {
        fake::device.idcodes = {0x012BB043, 0x0000BEEF};
    };
    runCases({
        {"erase meets another id",
         {"-e"},
         idChangesAfterStartUp,
         1,
         HasSubstr("Starting to Erase Device . . . ID Fail : 0000beef \n"),
         "",
         nullptr},
        {"program meets another id",
         {"-p", jed_},
         idChangesAfterStartUp,
         1,
         HasSubstr("ID Fail : 0000beef \n"),
         "",
         nullptr},
        {"a row stays busy",
         {"-p", jed_},
         [] {
             // Row 7 answers busy on every poll, so it stays busy; the other rows still get
             // programmed, but the result is -1.
             fake::device.busy = [](int row, unsigned int) {
                 return row == 7 ? 1U : 0U;
             };
         },
         1,
         HasSubstr("row 7, Fail [1] \n"),
         "",
         nullptr},
        {"verification difference",
         {"-v", jed_},
         [this] {
             flashHoldsTheDesign();
             // One bit of row 1 flipped: the first differing row stops verification.
             fake::device.flash[1][3] ^= 1U;
         },
         1,
         HasSubstr("Verification Error !!\n"),
         "",
         nullptr},
        {"verification against a blank device",
         {"-v", jed_},
         nullptr,
         1,
         HasSubstr("Verification Error !!\n"),
         "",
         nullptr},
        {"damaged file",
         {"-p", damaged},
         nullptr,
         1,
         hwLine + deviceLine + "Program : JEDEC file " + damaged + "\n",
         HasSubstr("JEDEC file refused"),
         [] { EXPECT_EQ(fake::opsOf(Kind::drWrite), std::vector<Op>{}); }},
        {"verification of a damaged file",
         {"-v", damaged},
         nullptr,
         1,
         hwLine + deviceLine + "Verify : JEDEC file " + damaged + "\n",
         "JEDEC file refused: character [20] in the fuse list (row 0, fuse "
         "4); nothing was verified\n",
         [] { EXPECT_EQ(fake::opsOf(Kind::drRead).size(), 1U); }},
        {"idle request fails",
         {"-i"},
         [] { fake::device.failing = {Kind::runTest}; },
         1,
         hwLine + deviceLine + "Run reset idle \n",
         "",
         nullptr},
    });
}

// Each refusal below comes from the loader, before the device is opened.
TEST_F(CommandLine, InputsThatAreNoFilesAreRefusedBeforeTheDevice)
{
    std::string socketPath = dir_ + "/socket.jed";
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed address, so sun_path stays NUL-terminated.
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(
        bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // One byte more than a JEDEC file may hold (sparse).
    std::string huge = dir_ + "/huge.jed";
    std::ofstream(huge).close();
    // truncate extends the empty file without writing data: 8388609 bytes, one over
    // jedMaxFileBytes.
    ASSERT_EQ(truncate(huge.c_str(), (8 << 20) + 1), 0);
    std::string exact = dir_ + "/exact.jed";
    std::ofstream(exact).close();
    // Exactly jedMaxFileBytes: the loader takes it, and only the whole-file check refuses it.
    ASSERT_EQ(truncate(exact.c_str(), 8 << 20), 0);

    // The expected error line for a path and its reason.
    auto refused = [](const std::string& path, const std::string& why) {
        return "Cannot read '" + path + "': " + why + "\n";
    };
    const std::string device =
        "it is a device or special file, not a JEDEC file";
    runCases({
        {"directory",
         {"-p", dir_},
         nullptr,
         1,
         "",
         refused(dir_, "it is a directory"),
         noDeviceAccess},
        {"directory, erase selected too",
         {"-e", "-v", dir_},
         nullptr,
         1,
         "",
         refused(dir_, "it is a directory"),
         noDeviceAccess},
        {"/dev/null",
         {"-v", "/dev/null"},
         nullptr,
         1,
         "",
         refused("/dev/null", device),
         noDeviceAccess},
        {"/dev/zero",
         {"-p", "/dev/zero"},
         nullptr,
         1,
         "",
         refused("/dev/zero", device),
         noDeviceAccess},
        {"socket",
         {"-p", socketPath},
         nullptr,
         1,
         "",
         refused(socketPath, device),
         noDeviceAccess},
        {"more than 8 MiB",
         {"-p", huge},
         nullptr,
         1,
         "",
         refused(huge, "more than 8388608 bytes, too long for a JEDEC file"),
         noDeviceAccess},
        // 8 MiB of NUL bytes are read, then refused by the check.
        {"8 MiB",
         {"-p", exact},
         nullptr,
         1,
         hwLine + deviceLine + "Program : JEDEC file " + exact + "\n",
         HasSubstr("JEDEC file refused"),
         [] { EXPECT_EQ(fake::opsOf(Kind::drWrite), std::vector<Op>{}); }},
    });
    // The socket's file goes with the folder in TearDown.
    close(sock);
}

TEST_F(CommandLine, PipeIsReadOnceAndProgrammed)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string text = fuses::jedecWith(rows_);
    // All of the text is written before the run on this one thread, so it has to fit in the pipe's
    // buffer.
    ASSERT_EQ(write(ends[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    // With the write end closed, the loader sees the end of the file after the text.
    close(ends[1]);
    // The read end, opened again by name, which the loader treats as a pipe.
    std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    EXPECT_EQ(run({"-p", path}), 0);
    close(ends[0]);
    EXPECT_EQ(err_, "");
    std::vector<Op> rows;
    for (const Op& op : fake::opsOf(Kind::drWrite))
    {
        // Only row writes are 128 bits; the other data writes are 8, 16, 32, 64 or the 664-bit
        // preload.
        if (op.a == 128)
        {
            rows.push_back(op);
        }
    }
    ASSERT_EQ(rows.size(), 2559U);
    EXPECT_EQ(rows[0].data, fuses::packed(rows_[0]));
    EXPECT_EQ(rows[1].data, fuses::packed(rows_[1]));
    // Past the file's two rows, zeros are written.
    EXPECT_EQ(rows[2].data, std::vector<uint32_t>(4, 0));
}

TEST_F(CommandLine, FrequencyMustBePositive)
{
    const std::string why = "give a positive number of Hz (0 keeps the "
                            "current one)\n";
    // Negative values are refused before the device is opened. "-0" reads as 0 and keeps the
    // clock, as 0 does.
    runCases({
        {"-f -100",
         {"-f", "-100", "-i"},
         nullptr,
         1,
         "",
         "Invalid frequency '-100': " + why,
         noDeviceAccess},
        {"--fequency=-1",
         {"--fequency=-1"},
         nullptr,
         1,
         "",
         "Invalid frequency '-1': " + why,
         noDeviceAccess},
        {"below the long range",
         {"-f", "-99999999999999999999999"},
         nullptr,
         1,
         "",
         HasSubstr("Invalid frequency"),
         noDeviceAccess},
        {"-f -0 keeps the clock",
         {"-f", "-0"},
         nullptr,
         0,
         "frequency 0\n" + hwLine + deviceLine + usage,
         "",
         [] { EXPECT_EQ(fake::opsOf(Kind::setFreq), std::vector<Op>{}); }},
    });
}

} // namespace
