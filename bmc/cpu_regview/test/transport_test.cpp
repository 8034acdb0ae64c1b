// SPDX-License-Identifier: Apache-2.0
// The PECI access layer: request bytes, answer decoding, the busy retry,
// failed transfers, the value formatters and the two start-up probes.

#include "fake_bus.hpp"
#include "peci.hpp"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>

namespace korv::regview::test
{
namespace
{

// This returns just the tx_len bytes that were sent, so the request can be compared as a whole.
std::vector<uint8_t> txBytes(const PeciXferMsg& msg)
{
    return std::vector<uint8_t>(msg.tx_buf, msg.tx_buf + msg.tx_len);
}

// The call is host 3, index 9, parameter 0x12D0, reading five bytes. Expected request: command
// 0xA1, host byte 3 << 1 = 0x06, the index, then the parameter low byte first. Data bytes after
// the completion code are read little-endian, so the answer gives 0x12345678.
TEST(PeciRequest, RdPkgConfigSendsHostIndexAndParameterLowByteFirst)
{
    FakeBus bus;
    Streams io;
    bus.script = {answer({0x40, 0x78, 0x56, 0x34, 0x12})};
    uint8_t cc = 0;
    uint32_t value = 0;
    ASSERT_EQ(0, rdPkgConfig(bus, io.console(), 3, 9, 0x12D0, 5, cc, value));
    ASSERT_EQ(1u, bus.sent.size());
    const PeciXferMsg& msg = bus.sent[0];
    EXPECT_EQ(0x30, msg.addr);
    EXPECT_EQ(5, msg.tx_len);
    EXPECT_EQ(5, msg.rx_len);
    EXPECT_EQ((std::vector<uint8_t>{0xA1, 0x06, 9, 0xD0, 0x12}), txBytes(msg));
    EXPECT_EQ(0x40, cc);
    EXPECT_EQ(0x12345678u, value);
}

// This is thread 5 of host 0 at address 0x0435. rx_len 9 holds the completion code and eight data
// bytes, read low byte first.
TEST(PeciRequest, RdIAMSRSendsThreadAndAddressAndReadsEightBytes)
{
    FakeBus bus;
    Streams io;
    bus.script = {answer({0x40, 1, 2, 3, 4, 5, 6, 7, 8})};
    uint8_t cc = 0;
    uint64_t value = 0;
    ASSERT_EQ(0, rdIAMSR(bus, io.console(), 0, 5, 0x0435, cc, value));
    const PeciXferMsg& msg = bus.sent.at(0);
    EXPECT_EQ(0x30, msg.addr);
    EXPECT_EQ(9, msg.rx_len);
    EXPECT_EQ((std::vector<uint8_t>{0xB1, 0x00, 5, 0x35, 0x04}), txBytes(msg));
    EXPECT_EQ(0x40, cc);
    EXPECT_EQ(0x0807060504030201u, value);
}

// Command 0xF7 takes all eight bytes as the DIB. The first byte is not read as a completion code,
// so 0x80 brings no retry and no pause.
TEST(PeciRequest, GetDibIsSentOnceEvenWhenItsFirstByteLooksBusy)
{
    FakeBus bus;
    Streams io;
    bus.script = {answer({0x80, 0x30, 0, 0, 0, 0, 0, 0xA5})};
    uint64_t dib = 0;
    ASSERT_EQ(0, getDIB(bus, io.console(), dib));
    ASSERT_EQ(1u, bus.sent.size());
    EXPECT_TRUE(bus.pauses.empty());
    EXPECT_EQ(0x30, bus.sent[0].addr);
    EXPECT_EQ(1, bus.sent[0].tx_len);
    EXPECT_EQ(8, bus.sent[0].rx_len);
    EXPECT_EQ(0xF7, bus.sent[0].tx_buf[0]);
    EXPECT_EQ(0xA500000000003080u, dib);
}

// The read length asked for, the rx_len expected on the bus, and the value expected from the
// reply.
struct ReadLengthCase
{
    unsigned readLength;
    uint8_t rxLen;
    uint32_t value;
};

void PrintTo(const ReadLengthCase& c, std::ostream* os)
{
    *os << "read length " << c.readLength;
}

class RdPkgConfigReadLength : public testing::TestWithParam<ReadLengthCase>
{};

// The processor answers more bytes than asked for: only rx_len - 1 data
// bytes may be taken.
TEST_P(RdPkgConfigReadLength, TakesOnlyTheBytesAskedFor)
{
    // The value starts nonzero, so the checks show it is replaced outright. With read length 1 it
    // becomes 0.
    const ReadLengthCase& c = GetParam();
    FakeBus bus;
    Streams io;
    bus.script = {answer({0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})};
    uint8_t cc = 0;
    uint32_t value = 0xDEADBEEF;
    ASSERT_EQ(0,
              rdPkgConfig(bus, io.console(), 0, 0, 0, c.readLength, cc, value));
    EXPECT_EQ(c.rxLen, bus.sent.at(0).rx_len);
    EXPECT_EQ(0x40, cc);
    EXPECT_EQ(c.value, value);
}

// rx_len is the read length capped at 5, and rx_len - 1 data bytes are used. So 3 gives 0x2211,
// and 8 gives rx_len 5 and four bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, RdPkgConfigReadLength,
                         testing::Values(ReadLengthCase{1, 1, 0},
                                         ReadLengthCase{2, 2, 0x11},
                                         ReadLengthCase{3, 3, 0x2211},
                                         ReadLengthCase{5, 5, 0x44332211},
                                         ReadLengthCase{8, 5, 0x44332211}));

// Each busy answer (0x81 here) is followed by a pause of 10000 and a resend with bit 0 of byte 1
// set (0x04 becomes 0x05). After success the caller's byte is back at 0x04, and rx_buf holds the
// last answer.
TEST(PeciRetry, BusyAnswersAreRepeatedWithTheRetryBitThenRestored)
{
    FakeBus bus;
    bus.script = {answer({0x81}), answer({0x81}), answer({0x40})};
    PeciXferMsg msg{};
    msg.addr = 0x30;
    msg.tx_len = 5;
    msg.rx_len = 5;
    msg.tx_buf[0] = 0xA1;
    msg.tx_buf[1] = 0x04; // host 2, retry bit clear
    ASSERT_EQ(0, peciXfer(bus, msg));
    ASSERT_EQ(3u, bus.sent.size());
    EXPECT_EQ(0x04, bus.sent[0].tx_buf[1]);
    EXPECT_EQ(0x05, bus.sent[1].tx_buf[1]);
    EXPECT_EQ(0x05, bus.sent[2].tx_buf[1]);
    EXPECT_EQ((std::vector<unsigned>{10000, 10000}), bus.pauses);
    EXPECT_EQ(0x04, msg.tx_buf[1]);
    EXPECT_EQ(0x40, msg.rx_buf[0]);
}

// 26 sends are made, each followed by a pause. The call still returns 0, with code 0x80 for the
// caller to report, and writes nothing to standard error.
TEST(PeciRetry, AProcessorBusyForEverGivesSuccessWithTheBusyCode)
{
    FakeBus bus;
    Streams io;
    bus.responder = [](const PeciXferMsg&) { return answer({0x80}); };
    uint8_t cc = 0;
    uint32_t value = 0;
    ASSERT_EQ(0, rdPkgConfig(bus, io.console(), 0, 2, 0xFF, 5, cc, value));
    EXPECT_EQ(0x80, cc);
    EXPECT_EQ(26u, bus.sent.size());
    EXPECT_EQ(std::vector<unsigned>(26, 10000), bus.pauses);
    EXPECT_EQ("", io.err.text());
}

// 0x82 is not treated as busy even though it shares the high nibble with 0x80 and 0x81.
TEST(PeciRetry, OtherCompletionCodesAreNotRepeated)
{
    for (uint8_t code : {0x40, 0x90, 0x82, 0x91})
    {
        SCOPED_TRACE(code);
        FakeBus bus;
        Streams io;
        bus.responder = [code](const PeciXferMsg&) {
            return answerValue(code, 0, 8);
        };
        uint8_t cc = 0;
        uint64_t value = 0;
        ASSERT_EQ(0, rdIAMSR(bus, io.console(), 0, 0, 0x401, cc, value));
        EXPECT_EQ(code, cc);
        EXPECT_EQ(1u, bus.sent.size());
        EXPECT_TRUE(bus.pauses.empty());
    }
}

// The resend after the busy answer fails, and peciXfer stops there: the third scripted answer is
// never used, and the retry bit is cleared in the caller's message.
TEST(PeciRetry, AFailedTransferIsNotRepeatedAndTheByteIsRestored)
{
    FakeBus bus;
    bus.script = {answer({0x80}), failure(EIO), answer({0x40})};
    PeciXferMsg msg{};
    msg.tx_buf[1] = 0x00;
    EXPECT_NE(0, peciXfer(bus, msg));
    EXPECT_EQ(2u, bus.sent.size());
    EXPECT_EQ(0x01, bus.sent[1].tx_buf[1]);
    EXPECT_EQ(0x00, msg.tx_buf[1]);
}

// Each request writes its own name with the ioctl result and errno to standard error, returns -1,
// and sends once.
TEST(PeciFailure, EachRequestReportsTheIoctlResultAndErrno)
{
    struct Case
    {
        const char* text;
        std::function<int(FakeBus&, const Console&)> call;
    };
    const Case cases[] = {
        {"getDIB ioctl error -1 errno 110\n",
         [](FakeBus& bus, const Console& con) {
             uint64_t v = 0;
             return getDIB(bus, con, v);
         }},
        {"rdPkgConfig ioctl error -1 errno 110\n",
         [](FakeBus& bus, const Console& con) {
             uint8_t cc = 0;
             uint32_t v = 0;
             return rdPkgConfig(bus, con, 0, 0, 0, 5, cc, v);
         }},
        {"rdIAMSR ioctl error -1 errno 110\n",
         [](FakeBus& bus, const Console& con) {
             uint8_t cc = 0;
             uint64_t v = 0;
             return rdIAMSR(bus, con, 0, 0, 0x400, cc, v);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        FakeBus bus;
        Streams io;
        bus.script = {failure(ETIMEDOUT)};
        EXPECT_EQ(-1, c.call(bus, io.console()));
        EXPECT_EQ(c.text, io.err.text());
        EXPECT_EQ("", io.out.text());
        EXPECT_EQ(1u, bus.sent.size());
    }
}

// Only 0 to -4 have their own text; every other status, at either end of int's range too, is
// "other error".
TEST(PeciStatusText, StatusesAndAnythingElse)
{
    const std::pair<int, const char*> cases[] = {
        {0, "completed"},           {-1, "driver error"},
        {-2, "low level time out"}, {-3, "gocomm error"},
        {-4, "other error"},        {1, "other error"},
        {INT_MIN, "other error"},   {INT_MAX, "other error"},
    };
    for (const auto& [status, text] : cases)
    {
        EXPECT_STREQ(text, peciStatusText(status)) << status;
    }
}

// The low 16 bits are signed sixty-fourths, shown in ten characters with two decimals. For
// example, 0xF7E0 = -2080, and -2080 / 64 = -32.50.
TEST(Formatters, RelativeTemperature)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0xFFC0, "     -1.00 dC rel"},     {0x0140, "      5.00 dC rel"},
        {0xABCD0140, "      5.00 dC rel"}, // bits above 15 do not count
        {0x8000, "   -512.00 dC rel"},     {0x0020, "      0.50 dC rel"},
        {0xF7E0, "    -32.50 dC rel"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_STREQ(text, fmtTempRel(value)) << std::hex << value;
    }
}

// The Tj max is bits 16 and up in three columns, and it widens without being cut off (0x1234 =
// 4660). The Tcontrol is bits 4 to 11 as two hex digits.
TEST(Formatters, TjMaxAndTcontrol)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {(100u << 16) | (0xA5u << 4), "100 dC, 0xa5"},
        {85u << 16, " 85 dC, 0x00"},
        {0x1234F678, "4660 dC, 0x67"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_STREQ(text, fmtTjMax(value)) << std::hex << value;
    }
}

// Both results are checked after both calls, so a shared buffer would show the second text twice.
TEST(Formatters, EachKeepsItsOwnBuffer)
{
    const char* temperature = fmtTempRel(0xFFC0);
    const char* tjMax = fmtTjMax(100u << 16);
    EXPECT_STREQ("     -1.00 dC rel", temperature);
    EXPECT_STREQ("100 dC, 0x00", tjMax);
}

struct DibCase
{
    const char* name;
    Reply reply;
    const char* out;
    const char* err;
};

// The major revision is bits 12 to 15 (byte 1's high nibble). Only revision 3 goes without a
// warning. A failed transfer prints the fallback notice in place of the DIB.
TEST(DibReport, PrintsTheDibAndWarnsOfAnotherMajorRevision)
{
    const DibCase cases[] = {
        {"revision 3", answer({0x04, 0x30, 0, 0, 0, 0, 0, 0x01}),
         "getdib: 0x0100000000003004\n", ""},
        {"revision 3, minor bits set", answer({0x04, 0x3F}),
         "getdib: 0x0000000000003f04\n", ""},
        {"revision 4", answer({0x04, 0x40}),
         "getdib: 0x0000000000004004\n"
         "unknown major DIB revision number: 4\n",
         ""},
        {"revision 15", answer({0x00, 0xF0}),
         "getdib: 0x000000000000f000\n"
         "unknown major DIB revision number: 15\n",
         ""},
        {"failed transfer", failure(EIO),
         "getDIB error, default values assumed\n",
         "getDIB ioctl error -1 errno 5\n"},
    };
    for (const DibCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeBus bus;
        Streams io;
        bus.script = {c.reply};
        dibReport(bus, io.console());
        EXPECT_EQ(c.out, io.out.text());
        EXPECT_EQ(c.err, io.err.text());
    }
}

struct ThreadCase
{
    const char* name;
    std::function<Reply(const PeciXferMsg&)> cpu;
    unsigned threads;
    bool fellBack;
};

// The thread count is (value & 0xF) + 1: 0x1F gives 16, 0x23 gives 4, 0xFFFFFFF4 gives 5. A code
// other than 0x40, including busy after all retries, or a failed transfer, gives 8 with a notice
// on standard output.
TEST(ThreadCount, FromTheLowFourBitsOrTheDefault)
{
    auto logicalCores = [](uint8_t cc, uint32_t value) {
        return [=](const PeciXferMsg&) { return answerValue(cc, value, 4); };
    };
    const ThreadCase cases[] = {
        {"0x1F", logicalCores(0x40, 0x1F), 16, false},
        {"0x23", logicalCores(0x40, 0x23), 4, false},
        {"zero", logicalCores(0x40, 0x00), 1, false},
        {"upper bits", logicalCores(0x40, 0xFFFFFFF4), 5, false},
        {"rejected", logicalCores(0x90, 0x07), 8, true},
        {"busy for ever", logicalCores(0x80, 0x07), 8, true},
        {"failed", [](const PeciXferMsg&) { return failure(EIO); }, 8, true},
    };
    for (const ThreadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeBus bus;
        Streams io;
        bus.responder = c.cpu;
        EXPECT_EQ(c.threads, threadCount(bus, io.console()));
        EXPECT_EQ(c.fellBack ? "max proc Id set to default value (7)\n" : "",
                  io.out.text());
        // Whatever the outcome, the first request is always the RdPkgConfig probe of index 0
        // parameter 3 with rx_len 5.
        const Request asked = decode(bus.sent.at(0));
        EXPECT_EQ(0xA1, asked.command);
        EXPECT_EQ(0, asked.selector);
        EXPECT_EQ(3, asked.word);
        EXPECT_EQ(5, bus.sent[0].rx_len);
    }
}

} // namespace
} // namespace korv::regview::test
