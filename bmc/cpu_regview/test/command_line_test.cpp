// SPDX-License-Identifier: Apache-2.0
// The tool's command line, the order of a run and its exit status.

#include "fake_bus.hpp"
#include "regview.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace korv::regview::test
{
namespace
{

// This matches usageText with %s replaced by "cpu_regview", the argv[0] that run() supplies.
const char* const usage =
    "Usage: cpu_regview [-h] [-p pecinr] [-m] [-r] [-A]\n"
    "  Dump Xeon MSR and Peci related registers\n"
    "    -h             : display this help message\n"
    "    -p pecinr      : display informations for peci bus number pecinr\n"
    "    -m             : dump MSR\n"
    "    -r             : dump various Peci related Xeon registers\n"
    "    -A             : continue after a -r register error\n";

// Lines that only the listing, or only the dump, prints.
const char* const listingMark = "Cpu Id                                  : ";
// This is the header line of the first bank in mcBanks.
const char* const dumpMark = "IFU (bank 0):\n";

/** A healthy two-thread processor: every register answers 0x40 with a
 *  value of 0, except the thread count. */
Reply healthyXeon(const PeciXferMsg& msg)
{
    const Request r = decode(msg);
    // This is the DIB probe. Its bytes arrive least significant first, so the tool prints "getdib:
    // 0x0000000000003004", as ProbesRunFirstThenTheListingThenTheDump checks.
    if (r.command == 0xF7)
    {
        return answer({0x04, 0x30});
    }
    if (r.command == 0xA1)
    {
        // This is the thread-count probe, the "Logical Cores" row at index 0, parameter 3.
        // Answering 1 makes the tool dump two threads, Id_0 and Id_1.
        const bool logicalCores = r.selector == 0 && r.word == 3;
        return answerValue(0x40, logicalCores ? 1 : 0, 4);
    }
    // Every other request, the MSR reads among them, gets eight zero bytes after 0x40, which the
    // dump prints as a value.
    return answerValue(0x40, 0, 8);
}

class CommandLine : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fresh getopt for every run of the tool.
        optind = 0;
        bus.responder = healthyXeon;
    }

    // Puts the tool name first and builds a null-terminated argv of pointers into args. args is a
    // by-value parameter, so it outlives the call. The status and both captured streams are kept
    // in fields for the checks that follow.
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "cpu_regview");
        std::vector<char*> argv;
        for (std::string& a : args)
        {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        status = cpuRegview(static_cast<int>(args.size()), argv.data(), bus,
                            io.console());
        out = io.out.text();
        err = io.err.text();
        return status;
    }

    bool printedUsage() const
    {
        // This is a prefix test: the usage text must be the very first output on stdout.
        return out.rfind(usage, 0) == 0;
    }

    bool listed() const
    {
        return out.find(listingMark) != std::string::npos;
    }

    bool dumped() const
    {
        return out.find(dumpMark) != std::string::npos;
    }

    FakeBus bus;
    Streams io;
    int status = 0;
    std::string out;
    std::string err;
};

struct CommandCase
{
    std::vector<std::string> args;
    int status;
    const char* device; // the device opened, or nullptr for none
    bool usage;
    bool listing;
    bool dump;
    const char* err;
};

// Lets gtest name a failing case by its command line instead of dumping the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << "cpu_regview";
    for (const std::string& a : c.args)
    {
        *os << ' ' << a;
    }
}

class CommandLineCases : public CommandLine,
                         public testing::WithParamInterface<CommandCase>
{};

TEST_P(CommandLineCases, StatusOutputAndDevice)
{
    const CommandCase& c = GetParam();
    EXPECT_EQ(c.status, run(c.args));
    // With no device expected, nothing may be opened or sent. Otherwise exactly that path is
    // opened and the port is closed once.
    if (c.device == nullptr)
    {
        EXPECT_TRUE(bus.opened.empty());
        EXPECT_TRUE(bus.sent.empty());
    }
    else
    {
        EXPECT_EQ(std::vector<std::string>{c.device}, bus.opened);
        EXPECT_EQ(1, bus.closes);
    }
    EXPECT_EQ(c.usage, printedUsage()) << out;
    EXPECT_EQ(c.listing, listed()) << out;
    EXPECT_EQ(c.dump, dumped()) << out;
    // stderr is compared exactly, so the order and number of messages count.
    EXPECT_EQ(c.err, err);
}

// "-A" and "-p 3" fail without usage, because argc is above 1 and -h is absent. "-h -r" prints
// usage and still lists. "010" is decimal 10. After a bad -p value getopt has already moved optind
// past it, so errorExit also names the next word. "-h -x" shows usage because -h was parsed before
// the error. "-x -h" stops first and reports -h as an unknown argument. Only the first extra word
// is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineCases,
    testing::Values(
        // Usage only: no report asked for.
        CommandCase{{}, -1, nullptr, true, false, false, ""},
        CommandCase{{"-h"}, -1, nullptr, true, false, false, ""},
        CommandCase{{"-A"}, -1, nullptr, false, false, false, ""},
        CommandCase{{"-p", "3"}, -1, nullptr, false, false, false, ""},
        // Reports, and where they are read from.
        CommandCase{{"-h", "-r"}, 0, "/dev/peci-0", true, true, false, ""},
        CommandCase{{"-r"}, 0, "/dev/peci-0", false, true, false, ""},
        CommandCase{{"-s"}, 0, "/dev/peci-0", false, true, false, ""},
        CommandCase{{"-m"}, 0, "/dev/peci-0", false, false, true, ""},
        CommandCase{
            {"-m", "-r", "-A"}, 0, "/dev/peci-0", false, true, true, ""},
        CommandCase{
            {"-p", "0x1f", "-r"}, 0, "/dev/peci-31", false, true, false, ""},
        CommandCase{
            {"-p", "0X1F", "-r"}, 0, "/dev/peci-31", false, true, false, ""},
        CommandCase{
            {"-p", "7", "-r"}, 0, "/dev/peci-7", false, true, false, ""},
        CommandCase{{"-mp7"}, 0, "/dev/peci-7", false, false, true, ""},
        CommandCase{
            {"-p", "010", "-m"}, 0, "/dev/peci-10", false, false, true, ""},
        // Errors of the command line: nothing is opened.
        CommandCase{{"-p", "12abc", "-r"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "bad value for option -p: \"12abc\" is not a bus number\n"
                    "unknown argument: -r\n"},
        CommandCase{{"-r", "-p", "abc"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "bad value for option -p: \"abc\" is not a bus number\n"},
        // Past 64 bits, with digits after the overflow that wrap to 5.
        CommandCase{{"-r", "-p", "184467440737095516160005"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "bad value for option -p: \"184467440737095516160005\" "
                    "is not a bus number\n"},
        CommandCase{{"-r", "-p"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "unknown option -p\n"},
        CommandCase{{"-r", "extra"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "unknown argument: extra\n"},
        CommandCase{{"-x", "-m"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "unknown option -x\nunknown argument: -m\n"},
        CommandCase{{"-h", "-x"},
                    -1,
                    nullptr,
                    true,
                    false,
                    false,
                    "unknown option -x\n"},
        CommandCase{{"-x", "-h"},
                    -1,
                    nullptr,
                    false,
                    false,
                    false,
                    "unknown option -x\nunknown argument: -h\n"},
        CommandCase{{"-h", "-r", "more", "words"},
                    -1,
                    nullptr,
                    true,
                    false,
                    false,
                    "unknown argument: more\n"}));

TEST_F(CommandLine, AnUnopenableDeviceEndsTheRun)
{
    // open fails, so no request is sent and no usage is printed. The tool's message names the path
    // and not errno.
    bus.openError = ENOENT;
    EXPECT_EQ(-1, run({"-p", "3", "-r", "-m"}));
    EXPECT_EQ("cannot open /dev/peci-3\n", err);
    EXPECT_EQ("", out);
    EXPECT_TRUE(bus.sent.empty());
}

// Runs "-s -A" through the fixture, then "-r -A" on a separate bus and separate streams. optind is
// reset by hand because the second run bypasses run().
TEST_F(CommandLine, ShortSynonymBehavesLikeTheListingOption)
{
    run({"-s", "-A"});
    const std::string withS = out;
    const int statusS = status;
    FakeBus other;
    other.responder = healthyXeon;
    optind = 0;
    Streams otherIo;
    std::string argv0 = "cpu_regview", r = "-r", a = "-A";
    char* argv[] = {argv0.data(), r.data(), a.data(), nullptr};
    EXPECT_EQ(statusS, cpuRegview(3, argv, other, otherIo.console()));
    EXPECT_EQ(withS, otherIo.out.text());
}

// The first two transfers are the two probes, in order. The getdib line starts stdout, and the
// listing comes before the dump even though -m was given first.
TEST_F(CommandLine, ProbesRunFirstThenTheListingThenTheDump)
{
    EXPECT_EQ(0, run({"-m", "-r"}));
    ASSERT_GE(bus.sent.size(), 2u);
    EXPECT_EQ(0xF7, decode(bus.sent[0]).command);
    const Request probe = decode(bus.sent[1]);
    EXPECT_EQ(0xA1, probe.command);
    EXPECT_EQ(0, probe.selector);
    EXPECT_EQ(3, probe.word);
    EXPECT_EQ(0u, out.find("getdib: 0x0000000000003004\n"));
    EXPECT_LT(out.find(listingMark), out.find(dumpMark));
}

// Selector 4 makes the first index-4 row, "DDR accumulated Energy", fail with EIO. The listing
// stops after printing the status text, and the dump then runs through bank 19's ctl2. The exit
// status is 0 because runReports keeps only the dump's status.
TEST_F(CommandLine, AFailedListingIsFollowedByTheWholeDump)
{
    bus.responder = [](const PeciXferMsg& msg) {
        const Request r = decode(msg);
        if (r.command == 0xA1 && r.selector == 4)
        {
            return failure(EIO);
        }
        return healthyXeon(msg);
    };
    EXPECT_EQ(0, run({"-r", "-m"}));
    EXPECT_NE(std::string::npos,
              out.find("\n*** driver error ***\n" + std::string(dumpMark)))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("  ia32_mc19_ctl2  : Id_0:0x0000000000000000 "
                       "Id_1:0x0000000000000000\n"));
    EXPECT_EQ("rdPkgConfig ioctl error -1 errno 5\n", err);
}

// With -r alone, the listing's -1 becomes the exit status, and the port is still closed once.
TEST_F(CommandLine, AFailedListingAloneEndsWithFailure)
{
    bus.responder = [](const PeciXferMsg& msg) {
        const Request r = decode(msg);
        return r.command == 0xA1 && r.selector == 4 ? failure(EIO)
                                                    : healthyXeon(msg);
    };
    EXPECT_EQ(-1, run({"-r"}));
    EXPECT_EQ(1, bus.closes);
}

// 0x42D is bank 11's status MSR (0x400 + 4 * 11 + 1). The request for thread 0 fails, so it is the
// last one sent, and stdout ends with the status text.
TEST_F(CommandLine, AFailedMsrRequestEndsTheRunWithFailure)
{
    bus.responder = [](const PeciXferMsg& msg) {
        const Request r = decode(msg);
        return r.command == 0xB1 && r.word == 0x42D ? failure(EIO)
                                                    : healthyXeon(msg);
    };
    EXPECT_EQ(-1, run({"-r", "-m"}));
    EXPECT_EQ("rdIAMSR ioctl error -1 errno 5\n", err);
    const std::string tail = "\n*** driver error ***\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_EQ(0x42D, decode(bus.sent.back()).word);
    EXPECT_EQ(1, bus.closes);
}

// Both probes time out. The tool falls back to defaults and dumps eight threads, so Id_4 to Id_7
// fall on a continuation line.
TEST_F(CommandLine, FailedProbesDoNotStopTheRun)
{
    bus.responder = [](const PeciXferMsg& msg) {
        const Request r = decode(msg);
        if (r.command == 0xF7 || (r.selector == 0 && r.word == 3))
        {
            return failure(ETIMEDOUT);
        }
        return healthyXeon(msg);
    };
    EXPECT_EQ(0, run({"-m"}));
    EXPECT_EQ(0u, out.find("getDIB error, default values assumed\n"
                           "max proc Id set to default value (7)\n"
                           "IFU (bank 0):\n"));
    // Eight threads: two lines of four values for each register.
    EXPECT_NE(std::string::npos,
              out.find("\n                    Id_4:0x0000000000000000 "
                       "Id_5:0x0000000000000000 Id_6:0x0000000000000000 "
                       "Id_7:0x0000000000000000\n"));
    // Only two errors are expected: one from the DIB probe and one from the thread-count probe's
    // rdPkgConfig read. No listing was asked for.
    EXPECT_EQ("getDIB ioctl error -1 errno 110\n"
              "rdPkgConfig ioctl error -1 errno 110\n",
              err);
}

struct BusNumberCase
{
    const char* text;
    bool accepted;
    unsigned bus;
};

// bus starts at 12345, so a rejected text must leave it untouched. 2147483647, which is INT_MAX,
// is the largest accepted value, and 2147483648 is refused. The hexadecimal overflow case wraps
// just as the decimal one does.
TEST(ParseBusNumber, DecimalOrHexadecimalAndNothingElse)
{
    const BusNumberCase cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"010", true, 10},
        {"0x1f", true, 31},
        {"0X1F", true, 31},
        {"0x0", true, 0},
        {"2147483647", true, 2147483647},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"1x5", false, 0},
        {"0x1fz", false, 0},
        {"7 ", false, 0},
        {" 7", false, 0},
        {"-1", false, 0},
        {"+7", false, 0},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        {"184467440737095516160005", false, 0},
        {"0x100000000000000000005", false, 0},
    };
    for (const BusNumberCase& c : cases)
    {
        unsigned bus = 12345;
        EXPECT_EQ(c.accepted, parseBusNumber(c.text, bus)) << c.text;
        EXPECT_EQ(c.accepted ? c.bus : 12345u, bus) << c.text;
    }
}

} // namespace
} // namespace korv::regview::test
