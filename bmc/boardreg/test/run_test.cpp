// SPDX-License-Identifier: Apache-2.0
// The tool's flow against a stand-in board: what it prints, the status it
// ends with, which requests reach which driver with which argument bytes,
// and that every descriptor it opened is closed.

#include "boardreg.hpp"
#include "device_io.hpp"
#include "memory_stream.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace boardreg
{
namespace
{

using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;
using testing::StartsWith;

// The drivers' request numbers, as the drivers define them.
constexpr unsigned long sgpioRead = 0xC004B306;
// The fake's switches pick a case by these numbers, and a number that matches none returns -1 with
// errno ENOTTY.
constexpr unsigned long sgpioWrite = 0x4004B307;
constexpr unsigned long sgpioDump = 0x8004B308;
constexpr unsigned long i2cRead = 0xC004B401;
constexpr unsigned long i2cWrite = 0x4004B402;
constexpr unsigned long i2cCount = 0x8004B403;

// ioctl routes by comparing a descriptor's path with sgpioNode, so any other path, this one
// included, goes to the I2C handler.
constexpr const char* sgpioNode = "/dev/aspeed-sgpio";
constexpr const char* i2cNode = "/dev/gpio-i2c-1-19";

/** One request as the driver saw it on entry. */
struct Request
{
    // The path recorded when the descriptor was opened, not the descriptor number, so that a
    // reused number still reports the right node.
    std::string node;
    unsigned long number;
    // The first four argument bytes, copied before the fake writes its reply, so a read shows the
    // offset the tool sent and not the value returned.
    std::array<uint8_t, 4> bytes;

    // Defaulted equality compares node, number and all four bytes, so EXPECT_EQ on request vectors
    // checks order and arguments together.
    bool operator==(const Request&) const = default;
};

// Lets gtest print a mismatched Request; each byte is widened to unsigned so that it prints as a
// number rather than a character, and std::dec is restored so later output is not left in hex.
std::ostream& operator<<(std::ostream& os, const Request& r)
{
    os << r.node << " 0x" << std::hex << r.number << " [";
    for (uint8_t b : r.bytes)
    {
        os << " " << unsigned{b};
    }
    return os << " ]" << std::dec;
}

/** Both drivers over plain registers, with faults to order. */
class FakeBoard : public DeviceIo
{
public:
    // One byte per SGPIO bit, offsets 0 to 79; read and write use at(), so an offset of 80 or more
    // throws instead of being answered.
    std::array<uint8_t, 80> bits{};
    // 256 I2C registers, so every one-byte offset has a slot; at() guards anything else.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(256);
    // What the count request reports. It is kept apart from bytes.size(), so a test can claim 258
    // registers while only 256 exist and see how offsets wrap.
    uint32_t count = 256;
    // Paths whose open fails with ENOENT and leaves no entry in opened.
    std::set<std::string> missingNodes;
    // Request numbers that fail with EIO after being recorded, whatever their arguments.
    std::set<unsigned long> failingRequests;
    // When set, only an I2C read of this offset fails; an empty optional compares unequal to every
    // byte, so no read fails.
    std::optional<uint8_t> failingReadOffset;

    // Path and flags of each successful open, in call order.
    std::vector<std::pair<std::string, int>> opened;
    // Every request in arrival order, failed ones included.
    std::vector<Request> requests;

    /** Each node is answered by a descriptor of its own (of /dev/null),
     *  which the tool owns and closes like the real node's. */
    FileDescriptor open(const char* path, int flags) override
    {
        // Checked before anything is recorded, so a missing node never appears in opened; errno is
        // set for the tool's error text ("No such file or directory").
        if (missingNodes.count(path) != 0)
        {
            errno = ENOENT;
            return FileDescriptor(-1);
        }
        opened.emplace_back(path, flags);
        // A real descriptor keeps its number unique while it is open, and fcntl can later tell
        // whether the tool closed it.
        FileDescriptor node(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(node.valid());
        // Maps the descriptor to its path; a number reused after a close overwrites the earlier
        // path.
        nodes_[node.get()] = path;
        return node;
    }

    int ioctl(int fd, unsigned long number, void* arg) override
    {
        // at() throws for a descriptor this fake never handed out.
        const std::string node = nodes_.at(fd);
        auto* buffer = static_cast<uint8_t*>(arg);
        Request seen{node, number, {}};
        // Four bytes are read whatever the request: this is the size of the I2C count reply and of
        // the recorded argument.
        std::memcpy(seen.bytes.data(), buffer, seen.bytes.size());
        requests.push_back(seen);
        // The fault check comes after the recording, so a failed request still shows up in
        // requests.
        if (failingRequests.count(number) != 0 ||
            (number == i2cRead && failingReadOffset == buffer[0]))
        {
            errno = EIO;
            return -1;
        }
        // sgpioRequest gets only requests made on the SGPIO node; all others go to i2cRequest.
        return node == sgpioNode ? sgpioRequest(number, buffer)
                                 : i2cRequest(number, buffer);
    }

    /** The nodes whose descriptors have been closed, by descriptor
     *  number. */
    std::vector<std::string> closedNodes() const
    {
        // fcntl(F_GETFD) fails on a descriptor that is no longer open. The map is ordered by
        // descriptor, so the result follows descriptor numbers, not open order.
        std::vector<std::string> closed;
        for (const auto& [fd, node] : nodes_)
        {
            if (fcntl(fd, F_GETFD) == -1)
            {
                closed.push_back(node);
            }
        }
        return closed;
    }

    bool allClosed() const
    {
        // True when every descriptor this board has handed out is now closed, and true when none
        // was opened.
        return closedNodes().size() == nodes_.size();
    }

private:
    int sgpioRequest(unsigned long number, uint8_t* buffer)
    {
        switch (number)
        {
            case sgpioRead:
                // The reply replaces the offset byte with the whole stored byte, so a stored 2
                // reads back as 2.
                buffer[0] = bits.at(buffer[0]);
                return 0;
            case sgpioWrite:
                // The value byte is stored unchanged (2 stays 2) and is not reduced to one bit.
                bits.at(buffer[0]) = buffer[1];
                return 0;
            case sgpioDump:
                // Ten bytes hold 80 bits. The bytes are zeroed first because the loop only ORs.
                // Bit i goes to byte i/8, bit i%8; for example bit 50 goes to byte 6, bit 2,
                // giving 0x04.
                std::memset(buffer, 0, 10);
                for (size_t i = 0; i < bits.size(); ++i)
                {
                    buffer[i / 8] |=
                        static_cast<uint8_t>((bits[i] & 1) << (i % 8));
                }
                return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    int i2cRequest(unsigned long number, uint8_t* buffer)
    {
        switch (number)
        {
            case i2cRead:
                // The offset byte is replaced by the register's value.
                buffer[0] = bytes.at(buffer[0]);
                return 0;
            case i2cWrite:
                bytes.at(buffer[0]) = buffer[1];
                return 0;
            case i2cCount:
                // The 32-bit count is written in host byte order over the first four argument
                // bytes.
                std::memcpy(buffer, &count, sizeof(count));
                return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    /** The node each descriptor handed out stands for; a later open may
     *  take a closed one's number. */
    std::map<int, std::string> nodes_;
};

struct Outcome
{
    // What runBoardreg returned, followed by everything it wrote to each stream.
    int status;
    std::string out;
    std::string err;
};

class BoardregRun : public testing::Test
{
protected:
    Outcome run(std::vector<std::string> args)
    {
        // The tool expects a program name in argv[0], as a real command line has.
        args.insert(args.begin(), "boardreg");
        std::vector<char*> argv;
        for (std::string& arg : args)
        {
            // argv points into args' strings, so args must not change until runBoardreg returns.
            argv.push_back(arg.data());
        }
        // A real argv ends with a null pointer.
        argv.push_back(nullptr);
        optind = 0; // a fresh scan of a new argument vector
        // Each run writes to fresh streams, so out and err hold only this run's text.
        korv::test::MemoryStream out;
        korv::test::MemoryStream err;
        int status = runBoardreg(static_cast<int>(args.size()), argv.data(),
                                 board, out.file(), err.file());
        // Checked after every run, over every descriptor the board has handed out so far, so a
        // leak fails the test in which it happened.
        EXPECT_TRUE(board.allClosed()) << "a device was left open";
        return Outcome{status, out.text(), err.text()};
    }

    // That node's requests, in arrival order.
    std::vector<Request> requestsTo(const std::string& node) const
    {
        std::vector<Request> result;
        for (const Request& r : board.requests)
        {
            if (r.node == node)
            {
                result.push_back(r);
            }
        }
        return result;
    }

    // gtest builds a new fixture for each test, so each test starts with an all-zero board and an
    // empty history.
    FakeBoard board;
};

// The start of the help text; the tests check this start and the final example line, not the whole
// text.
const std::string helpStart =
    "\nboardreg:  Allow access to CPLD registers through SGPIO/I2C "
    "interface\n          Version 2.0\n";
// Printed with status 1 when neither or both of -S and -I are given.
const std::string pickOne = "Please select one interface, I2C(-I) or "
                            "SGPIO(-S)\nSee 'boardreg -h' for help\n";

struct UsageCase
{
    std::vector<std::string> args;
    // The exit status expected: 0 when -h was asked for, -1 when the help is shown because the
    // command line is unusable.
    int status;
};

class BoardregUsage : public BoardregRun,
                      public testing::WithParamInterface<UsageCase>
{};

// Seven command lines: -h alone or after other options, no options, -v alone, -w without -v, an
// unknown option, and -r without its argument.
TEST_P(BoardregUsage, PrintsHelpWithoutTouchingTheDrivers)
{
    const Outcome o = run(GetParam().args);
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_THAT(o.out, StartsWith(helpStart));
    EXPECT_THAT(o.out, EndsWith("\t\tboardreg -I -w 0xA1 -v 0x43\n\n"));
    // In no case is a device opened before the help is printed.
    EXPECT_THAT(board.opened, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(CommandLines, BoardregUsage,
                         testing::Values(UsageCase{{"-h"}, 0},
                                         UsageCase{{"-S", "-r", "1", "-h"}, 0},
                                         UsageCase{{}, -1},
                                         UsageCase{{"-v", "3"}, -1},
                                         UsageCase{{"-S", "-w", "5"}, -1},
                                         UsageCase{{"-I", "-x", "-d"}, -1},
                                         UsageCase{{"-S", "-r"}, -1}));

// Each case is refused with status 1 before any device is opened.
TEST_F(BoardregRun, RefusesNoneOrBothInterfacesBeforeOpening)
{
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-r", "5"}, {"-d"}, {"-w", "1", "-v", "1"}, {"-S", "-I", "-d"}})
    {
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 1) << args.front();
        EXPECT_EQ(o.out, pickOne);
    }
    EXPECT_THAT(board.opened, IsEmpty());
}

// Even an SGPIO read opens SGPIO first and then I2C, both O_RDWR | O_SYNC, and sends the count
// request to I2C.
TEST_F(BoardregRun, OpensBothNodesForEveryOperation)
{
    const Outcome o = run({"-S", "-r", "3"});
    EXPECT_EQ(o.status, 0);
    using Open = std::pair<std::string, int>;
    EXPECT_THAT(board.opened, ElementsAre(Open{sgpioNode, O_RDWR | O_SYNC},
                                          Open{i2cNode, O_RDWR | O_SYNC}));
    EXPECT_THAT(requestsTo(i2cNode),
                ElementsAre(Request{i2cNode, i2cCount, {0, 0, 0, 0}}));
}

// The I2C open never happens, so opened stays empty; the error adds the errno text to a fixed
// label.
TEST_F(BoardregRun, MissingSgpioNodeStopsBeforeTheSecondOpen)
{
    board.missingNodes = {sgpioNode};
    const Outcome o = run({"-I", "-d"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to open SGPIO device...: No such file or "
                     "directory\n");
    EXPECT_THAT(board.opened, IsEmpty());
}

// SGPIO is open by the time the I2C open fails, so the tool must close it; no request is sent.
TEST_F(BoardregRun, MissingI2cNodeClosesTheSgpioNode)
{
    board.missingNodes = {i2cNode};
    const Outcome o = run({"-S", "-d"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Unable to open GPIO_I2C device...: No such file or "
                     "directory\n");
    EXPECT_THAT(board.closedNodes(), ElementsAre(sgpioNode));
    EXPECT_THAT(board.requests, IsEmpty());
}

/** A command line on a prepared board, and all that should come of it. */
struct FlowCase
{
    const char* name;
    std::vector<std::string> args;
    std::string out;
    // The expected exit status: 0 on success, -1 for an offset or value refused before any
    // request.
    int status;
    /** Requests after the count request, in order. */
    std::vector<Request> requests;
};

class BoardregFlow : public BoardregRun,
                     public testing::WithParamInterface<FlowCase>
{
protected:
    // The dump case reads bits 0, 9, 50 and 79. Bytes count down (0xFF - i), so offset 0x56 reads
    // 0xA9 and offset 0xFF reads 0x00. Bytes 0 to 3 then become 2, 1, 0 and 17, which is what the
    // version line shows.
    void SetUp() override
    {
        board.bits[0] = 1;
        board.bits[9] = 1;
        board.bits[50] = 1;
        board.bits[79] = 1;
        for (size_t i = 0; i < board.bytes.size(); ++i)
        {
            board.bytes[i] = static_cast<uint8_t>(0xFF - i);
        }
        board.bytes[0] = 2;
        board.bytes[1] = 1;
        board.bytes[2] = 0;
        board.bytes[3] = 17;
        // 256 lets every one-byte offset pass the count check.
        board.count = 256;
    }
};

TEST_P(BoardregFlow, PrintsTheResultOfTheRequests)
{
    const FlowCase& c = GetParam();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, "");
    // Every flow begins with the count request, whose argument bytes are still zero.
    std::vector<Request> expected{{i2cNode, i2cCount, {0, 0, 0, 0}}};
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
    EXPECT_EQ(board.requests, expected);
}

// Notable rules: -c always reads I2C bytes 0 to 3, and prints "Invalid Operation" first when -S is
// given. Under -I an offset without a prefix ("ff") is hexadecimal. An offset of 80 or more under
// -S, or above one byte, is refused after the count request with nothing sent. -v is not checked
// for a read.
INSTANTIATE_TEST_SUITE_P(
    Operations, BoardregFlow,
    testing::Values(FlowCase{"SgpioRead",
                             {"-S", "-r", "50"},
                             "Bit[50]: 1\n",
                             0,
                             {{sgpioNode, sgpioRead, {50, 0, 0, 0}}}},
                    FlowCase{"SgpioReadLowBit",
                             {"-S", "-r", "51"},
                             "Bit[51]: 0\n",
                             0,
                             {{sgpioNode, sgpioRead, {51, 0, 0, 0}}}},
                    FlowCase{"SgpioWriteLastBit",
                             {"-S", "-w", "79", "-v", "1"},
                             "Bit[79] Value: 1\n",
                             0,
                             {{sgpioNode, sgpioWrite, {79, 1, 0, 0}}}},
                    FlowCase{"SgpioValuePassesUnchanged",
                             {"-S", "-w", "79", "-v", "2"},
                             "Bit[79] Value: 2\n",
                             0,
                             {{sgpioNode, sgpioWrite, {79, 2, 0, 0}}}},
                    FlowCase{"SgpioLargestValue",
                             {"-S", "-w", "0", "-v", "255"},
                             "Bit[0] Value: 255\n",
                             0,
                             {{sgpioNode, sgpioWrite, {0, 255, 0, 0}}}},
                    // Bits 0, 9, 50 and 79: byte 0 bit 0, byte 1 bit 1, byte 6
                    // bit 2, byte 9 bit 7.
                    FlowCase{
                        "SgpioDump",
                        {"-S", "-d"},
                        "0x01 0x02 0x00 0x00 0x00 0x00 0x04 0x00 0x00 0x80 \n",
                        0,
                        {{sgpioNode, sgpioDump, {0, 0, 0, 0}}}},
                    FlowCase{"I2cRead",
                             {"-I", "-r", "0x56"},
                             "Byte[0x56]: 0xA9\n",
                             0,
                             {{i2cNode, i2cRead, {0x56, 0, 0, 0}}}},
                    FlowCase{"I2cReadLastRegister",
                             {"-I", "-r", "ff"},
                             "Byte[0xFF]: 0x00\n",
                             0,
                             {{i2cNode, i2cRead, {0xFF, 0, 0, 0}}}},
                    FlowCase{"I2cWrite",
                             {"-I", "-w", "0xA1", "-v", "0x43"},
                             "Byte[0xA1] Value: 0x43\n",
                             0,
                             {{i2cNode, i2cWrite, {0xA1, 0x43, 0, 0}}}},
                    FlowCase{"VersionWithoutInterface",
                             {"-c"},
                             "\nCPLD Version: 2.1.0.17\n",
                             0,
                             {{i2cNode, i2cRead, {0, 0, 0, 0}},
                              {i2cNode, i2cRead, {1, 0, 0, 0}},
                              {i2cNode, i2cRead, {2, 0, 0, 0}},
                              {i2cNode, i2cRead, {3, 0, 0, 0}}}},
                    FlowCase{"VersionWithSgpio",
                             {"-S", "-c"},
                             "\nInvalid Operation\n\nCPLD Version: 2.1.0.17\n",
                             0,
                             {{i2cNode, i2cRead, {0, 0, 0, 0}},
                              {i2cNode, i2cRead, {1, 0, 0, 0}},
                              {i2cNode, i2cRead, {2, 0, 0, 0}},
                              {i2cNode, i2cRead, {3, 0, 0, 0}}}},
                    FlowCase{"SgpioOffsetOutOfRange",
                             {"-S", "-r", "80"},
                             "Invalid offset !!!\n",
                             -1,
                             {}},
                    // 300 would be bit 44 once cut to a byte.
                    FlowCase{"SgpioOffsetPastAByte",
                             {"-S", "-r", "300"},
                             "Invalid offset !!!\n",
                             -1,
                             {}},
                    FlowCase{"I2cOffsetPastAByte",
                             {"-I", "-w", "0x100", "-v", "1"},
                             "Invalid offset !!!\n",
                             -1,
                             {}},
                    FlowCase{"ValuePastAByte",
                             {"-S", "-w", "1", "-v", "256"},
                             "Invalid value !!!\n",
                             -1,
                             {}},
                    FlowCase{"I2cValuePastAByte",
                             {"-I", "-w", "1", "-v", "0x100"},
                             "Invalid value !!!\n",
                             -1,
                             {}},
                    FlowCase{"BadValueIgnoredByRead",
                             {"-S", "-v", "one", "-r", "0"},
                             "Bit[0]: 1\n",
                             0,
                             {{sgpioNode, sgpioRead, {0, 0, 0, 0}}}}),
    [](const testing::TestParamInfo<FlowCase>& info) {
        // The name becomes the test's suffix, so each must be unique and a valid test name.
        return std::string(info.param.name);
    });

// Both nodes are missing, so a tool that opened before parsing would report an open failure
// instead of naming the argument, and err would not be empty.
TEST_F(BoardregRun, ArgumentsThatAreNotNumbersAreRefusedBeforeOpening)
{
    // Without device nodes the refusal must still name the argument.
    board.missingNodes = {sgpioNode, i2cNode};
    const struct
    {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-S", "-r", "abc"}, "Invalid offset !!!\n"},
        {{"-S", "-w", "abc", "-v", "1"}, "Invalid offset !!!\n"},
        {{"-I", "-r", "0xg"}, "Invalid offset !!!\n"},
        {{"-I", "-w", "-1", "-v", "1"}, "Invalid offset !!!\n"},
        {{"-S", "-w", "1", "-v", "one"}, "Invalid value !!!\n"},
        {{"-I", "-w", "xyz", "-v", "qq"}, "Invalid offset !!!\n"},
        // Read in base 10 before -I is seen.
        {{"-r", "0x56", "-I"}, "Invalid offset !!!\n"},
        // Past 64 bits, however small the digits after the overflow make
        // the wrapped value.
        {{"-S", "-r", "184467440737095516160005"}, "Invalid offset !!!\n"},
        {{"-I", "-w", "1", "-v", "0x100000000000000000005"},
         "Invalid value !!!\n"},
    };
    for (const auto& c : cases)
    {
        const Outcome o = run(c.args);
        // args[1] and args[2] identify which case failed.
        EXPECT_EQ(o.status, -1) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(o.out, c.out) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(o.err, "") << c.args[1] << " " << c.args[2];
    }
    EXPECT_THAT(board.opened, IsEmpty());
}

// The board's bytes are all zero here; an offset passes only when it is below the reported count.
TEST_F(BoardregRun, I2cOffsetMustBeBelowTheCount)
{
    board.count = 16;
    // Two runs on one board: the checks after each run cover all descriptors from both.
    EXPECT_EQ(run({"-I", "-r", "0x0F"}).out, "Byte[0x0F]: 0x00\n");
    const Outcome o = run({"-I", "-r", "0x10"});
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "Invalid offset !!!\n");
}

// With -d the -r offset is not used. Twenty registers print as a row of sixteen and a row of four,
// each row headed by its first offset in four hex digits.
TEST_F(BoardregRun, I2cDumpRowsOfSixteen)
{
    board.count = 20;
    for (size_t i = 0; i < board.bytes.size(); ++i)
    {
        board.bytes[i] = static_cast<uint8_t>(i);
    }
    const Outcome o = run({"-I", "-r", "5", "-d"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\n[0000] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                     "\n[0010] 10 11 12 13 \n");
}

// With a count of zero no register is read and only the final newline is printed.
TEST_F(BoardregRun, I2cDumpOfNoRegistersIsOneLineEnd)
{
    board.count = 0;
    const Outcome o = run({"-I", "-d"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\n");
}

// Offsets go to the driver as one byte, so registers 256 and 257 are requested as 0x00 and 0x01
// and read AA and BB again, while the row header still counts on to [0100].
TEST_F(BoardregRun, I2cDumpPastAByteWrapsOffsetsButNotHeaders)
{
    board.count = 258;
    board.bytes[0] = 0xAA;
    board.bytes[1] = 0xBB;
    board.bytes[0xFF] = 0xCC;
    const Outcome o = run({"-I", "-d"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, StartsWith("\n[0000] AA BB 00 "));
    EXPECT_THAT(o.out, EndsWith(" 00 CC \n[0100] AA BB \n"));
    const auto requests = requestsTo(i2cNode);
    // One count request plus 258 reads; index 0 is the count, so index 256 is register 255.
    ASSERT_EQ(requests.size(), 1u + 258u);
    EXPECT_EQ(requests[256].bytes[0], 0xFF);
    EXPECT_EQ(requests[257].bytes[0], 0x00);
    EXPECT_EQ(requests[258].bytes[0], 0x01);
}

/** A driver request that fails, and what must be printed up to it. */
struct FailureCase
{
    const char* name;
    std::vector<std::string> args;
    // The request number that fails with EIO.
    unsigned long failing;
    // Output expected before the failure; it is empty unless something is printed first.
    std::string out;
    // The label the tool puts before the errno text.
    std::string err;
};

class BoardregFailure : public BoardregRun,
                        public testing::WithParamInterface<FailureCase>
{};

TEST_P(BoardregFailure, ReportsTheErrorAndEndsWithStatusOne)
{
    const FailureCase& c = GetParam();
    board.failingRequests = {c.failing};
    const Outcome o = run(c.args);
    // Any failed request gives status 1, and err holds the label followed by EIO's message.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err + ": Input/output error\n");
}

// A failed count request stops SGPIO operations as well as I2C ones.
INSTANTIATE_TEST_SUITE_P(
    Requests, BoardregFailure,
    testing::Values(
        FailureCase{"SgpioRead",
                    {"-S", "-r", "50"},
                    sgpioRead,
                    "",
                    "ioctl-sgpio_read_bit"},
        FailureCase{"SgpioWrite",
                    {"-S", "-w", "1", "-v", "1"},
                    sgpioWrite,
                    "",
                    "ioctl-sgpio_write_bit"},
        FailureCase{
            "SgpioDump", {"-S", "-d"}, sgpioDump, "", "ioctl-sgpio_dump_bits"},
        FailureCase{"I2cRead",
                    {"-I", "-r", "0x56"},
                    i2cRead,
                    "",
                    "ioctl-gpio_i2c_read_byte"},
        FailureCase{"I2cWrite",
                    {"-I", "-w", "1", "-v", "1"},
                    i2cWrite,
                    "",
                    "ioctl-gpio_i2c_write_byte"},
        FailureCase{"Version", {"-c"}, i2cRead, "", "ioctl-gpio_i2c_read_byte"},
        FailureCase{"VersionAfterSgpio",
                    {"-S", "-c"},
                    i2cRead,
                    "\nInvalid Operation\n",
                    "ioctl-gpio_i2c_read_byte"},
        FailureCase{"CountForI2c",
                    {"-I", "-d"},
                    i2cCount,
                    "",
                    "ioctl-gpio_i2c_register_count"},
        FailureCase{"CountForSgpio",
                    {"-S", "-r", "1"},
                    i2cCount,
                    "",
                    "ioctl-gpio_i2c_register_count"}),
    [](const testing::TestParamInfo<FailureCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(BoardregRun, CountFailureStopsEveryRequestAfterIt)
{
    board.failingRequests = {i2cCount};
    // Only the request log is checked here; status and output are covered by the parameterised
    // failures.
    run({"-S", "-r", "1"});
    EXPECT_THAT(board.requests,
                ElementsAre(Request{i2cNode, i2cCount, {0, 0, 0, 0}}));
}

TEST_F(BoardregRun, DumpStopsAtTheFirstFailedRead)
{
    // Registers hold their own offsets, so each dumped byte shows where it came from.
    board.count = 32;
    for (size_t i = 0; i < board.bytes.size(); ++i)
    {
        board.bytes[i] = static_cast<uint8_t>(i);
    }
    board.failingReadOffset = 0x12;
    const Outcome o = run({"-I", "-d"});
    EXPECT_EQ(o.status, 1);
    // Rows stop after 0x11, the last successful read; the row is not finished with a newline.
    EXPECT_EQ(o.out, "\n[0000] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E "
                     "0F \n[0010] 10 11 \n");
    EXPECT_EQ(o.err, "ioctl-gpio_i2c_read_byte: Input/output error\n");
    // The failing read is the last request sent; nothing follows it.
    EXPECT_EQ(board.requests.back().bytes[0], 0x12);
}

} // namespace
} // namespace boardreg
