// SPDX-License-Identifier: Apache-2.0
// The register listing and the machine-check dump: what is shown for each
// completion code, where a failed request stops a report, and the layout
// of the dump's register lines for various thread counts.

#include "fake_bus.hpp"
#include "report.hpp"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <utility>

namespace korv::regview::test
{
namespace
{

/** A processor whose registers tell which register was read: RdPkgConfig
 *  answers index << 16 | parameter, RdIAMSR thread << 32 | address, unless
 *  a reply is set for that register. */
struct FakeXeon
{
    // Replies set here, keyed by (index, parameter), take the place of the computed RdPkgConfig
    // answer; keys that are not set get the default.
    std::map<std::pair<int, int>, Reply> pkg; // (index, parameter)
    // Replies set here, keyed by (thread, address), take the place of the computed RdIAMSR answer.
    std::map<std::pair<int, int>, Reply> msr; // (thread, address)

    // Every request is answered with completion code 0x40 and a value built from its own selector
    // and word, unless a map holds a reply for it. For example, index 27 parameter 0 gives
    // 0x001b0000, and thread 1 address 0x400 gives 0x0000000100000400. Because of this, the
    // expected text in each test can be worked out from the register numbers alone.
    Reply operator()(const PeciXferMsg& msg) const
    {
        const Request r = decode(msg);
        // For RdPkgConfig the selector is the index and the word is the parameter. For RdIAMSR
        // they are the thread and the address.
        const auto key = std::make_pair(int{r.selector}, int{r.word});
        if (r.command == 0xA1)
        {
            auto it = pkg.find(key);
            return it != pkg.end()
                       ? it->second
                       : answerValue(0x40, uint32_t{r.selector} << 16 | r.word,
                                     4);
        }
        if (r.command == 0xB1)
        {
            auto it = msr.find(key);
            return it != msr.end()
                       ? it->second
                       : answerValue(0x40, uint64_t{r.selector} << 32 | r.word,
                                     8);
        }
        // Any other command fails with EINVAL, so a report that sends an unexpected command meets
        // a failed transfer.
        return failure(EINVAL);
    }
};

// The same completion code 0x80 is given on every attempt, so the transport's busy retry runs out.
// The value then reaches the report with code 0x80.
Reply busyForEver()
{
    return answer({0x80});
}

/** The line holding header and the count lines after it, or "" when
 *  header is not in text. */
std::string linesFrom(const std::string& text, const std::string& header,
                      int count)
{
    // If the header is missing, the result is empty, so a comparison fails instead of matching
    // part of the text.
    std::size_t start = text.find(header);
    if (start == std::string::npos)
    {
        return "";
    }
    std::size_t end = start;
    // The loop moves past count + 1 line breaks: the header's own line and then count more. If the
    // text runs out first, end becomes npos.
    for (int i = 0; i <= count && end != std::string::npos; ++i)
    {
        end = text.find('\n', end);
        if (end != std::string::npos)
        {
            ++end;
        }
    }
    // When end is npos, the rest of the text is taken, so a shorter tail still shows up in a
    // failed comparison.
    return text.substr(start, end == std::string::npos ? std::string::npos
                                                       : end - start);
}

class Listing : public testing::Test
{
protected:
    // Each call builds a new bus that answers from cpu, so the maps must be filled before the
    // call. The helper checks the listing's status and keeps the requests sent for later checks.
    // It returns everything written to standard output.
    std::string list(bool showRejected, int expectedStatus = 0)
    {
        FakeBus bus;
        bus.responder = cpu;
        EXPECT_EQ(expectedStatus,
                  registerListing(bus, io.console(), showRejected));
        sent = bus.sent;
        return io.out.text();
    }

    FakeXeon cpu;
    Streams io;
    std::vector<PeciXferMsg> sent;
};

TEST_F(Listing, RowsShowTheirValueThroughTheirFormatter)
{
    // Index 2 parameter 0xFF answers 0xFFC0. The low 16 bits are signed sixty-fourths, so -64 / 64
    // gives -1.00 dC rel.
    cpu.pkg[{2, 0xFF}] = answerValue(0x40, 0xFFC0, 4);
    // Bits 16 and up give the Tj max (0x64 = 100). Bits 4 to 11 give the Tcontrol (0x0A50 >> 4 =
    // 0xa5).
    cpu.pkg[{16, 0}] = answerValue(0x40, 0x00640A50, 4);
    // 0x0140 = 320, and 320 / 64 = 5.00.
    cpu.pkg[{9, 0xE0}] = answerValue(0x40, 0x0140, 4);
    // The run time is shown as raw hex, with no formatter.
    cpu.pkg[{31, 0}] = answerValue(0x40, 0x8F3A6C21, 4);
    const std::string out = list(false);
    // Labels are padded to 40 characters before ": ". The two power-limit rows have no reply set,
    // so their default values show that they read index 27 and index 57, each with parameter 0.
    for (const char* line : {
             "Processor package temperature           :      -1.00 dC rel\n",
             "Processor Tj max & Tcontrol             : 100 dC, 0xa5\n",
             "DTS temp eDRAM                          :       5.00 dC rel\n",
             "Total Processor Run Time                : 0x8f3a6c21\n",
             "Power Limit 2                           : 0x001b0000\n",
             "Package/Psys Pwr Limit3                 : 0x00390000\n",
         })
    {
        EXPECT_NE(std::string::npos, out.find(line)) << line << out;
    }
    for (const PeciXferMsg& msg : sent)
    {
        // The host byte is host << 1 with bit 0 as the retry flag, so 0x00 means host 0 with no
        // retry. rx_len 5 covers the completion code plus four data bytes.
        EXPECT_EQ(0x00, msg.tx_buf[1]) << "host 0, no retry";
        EXPECT_EQ(5, msg.rx_len);
    }
}

TEST_F(Listing, ARejectedRowIsShownOnlyWhenAskedFor)
{
    // With completion code 0x90 this row is dropped altogether, not left blank.
    cpu.pkg[{9, 0xD0}] = answer({0x90});
    const std::string row = "DTS temp PCH                            : "
                            "<cc: 0x90>\n";
    // The neighbours use default values: parameter 4 / 64 gives 0.06, and 0xE0 = 224, with 224 /
    // 64 = 3.50.
    const std::string hidden = list(false);
    EXPECT_EQ(std::string::npos, hidden.find("DTS temp PCH")) << hidden;
    // The neighbours are still there, one after the other.
    EXPECT_EQ("DTS temp core 4/GT                      :       0.06 dC rel\n"
              "DTS temp eDRAM                          :       3.50 dC rel\n",
              linesFrom(hidden, "DTS temp core 4/GT", 1));

    Streams shownIo;
    FakeBus bus;
    bus.responder = cpu;
    // When rejected rows are asked for, the completion code is printed in the value's place,
    // between the same neighbours.
    EXPECT_EQ(0, registerListing(bus, shownIo.console(), true));
    const std::string shown = shownIo.out.text();
    EXPECT_EQ("DTS temp core 4/GT                      :       0.06 dC rel\n" +
                  row +
                  "DTS temp eDRAM                          :       3.50 dC "
                  "rel\n",
              linesFrom(shown, "DTS temp core 4/GT", 2));
}

TEST_F(Listing, OtherCompletionCodesAreShownInBothModes)
{
    // Busy (0x80) and 0x82 are shown in both modes. A code other than success does not make the
    // listing fail; it still returns 0.
    cpu.pkg[{1, 0}] = busyForEver();
    cpu.pkg[{33, 0}] = answer({0x82});
    for (bool showRejected : {false, true})
    {
        SCOPED_TRACE(showRejected);
        Streams run;
        FakeBus bus;
        bus.responder = cpu;
        EXPECT_EQ(0, registerListing(bus, run.console(), showRejected));
        const std::string out = run.out.text();
        EXPECT_NE(std::string::npos,
                  out.find("VR controller access                    : "
                           "<cc: 0x80>\n"))
            << out;
        EXPECT_NE(std::string::npos,
                  out.find("Turbo Activation Ratio                  : "
                           "<cc: 0x82>\n"))
            << out;
    }
}

TEST_F(Listing, AFailedRequestStopsTheListing)
{
    // The transfer for index 13 parameter 2 fails. Nothing is printed for that row, a blank line
    // and the status text follow, and the listing returns -1.
    cpu.pkg[{13, 2}] = failure(EIO);
    const std::string out = list(false, -1);
    const std::string tail = "CONFIG_TDP_NOMINAL                      : "
                             "0x000d0000\n"
                             "\n*** driver error ***\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_EQ("rdPkgConfig ioctl error -1 errno 5\n", io.err.text());
    // The failing request is the last one sent, so the listing sends nothing after a failure.
    const Request last = decode(sent.back());
    EXPECT_EQ(13, last.selector);
    EXPECT_EQ(2, last.word);
}

class Dump : public testing::Test
{
protected:
    // This does the same as list, for the machine-check dump with the given thread count.
    std::string dump(unsigned threads, int expectedStatus = 0)
    {
        FakeBus bus;
        bus.responder = cpu;
        EXPECT_EQ(expectedStatus, msrDump(bus, io.console(), threads));
        sent = bus.sent;
        return io.out.text();
    }

    FakeXeon cpu;
    Streams io;
    std::vector<PeciXferMsg> sent;
};

// The label is indented by two spaces and padded to 16 characters, so values start at column 20.
// The register addresses are 0x400 + 4 × bank for ctl, plus 1 for status, 2 for addr and 3 for
// misc. The ctl2 register is at 0x280 + bank, so bank 10 gives 0x428 and 0x28a.
TEST_F(Dump, OneThreadGivesOneValueALineAndLabelsOfTwentyCharacters)
{
    const std::string out = dump(1);
    EXPECT_EQ("IFU (bank 0):\n"
              "  ia32_mc0_ctl    : Id_0:0x0000000000000400\n"
              "  ia32_mc0_status : Id_0:0x0000000000000401\n"
              "  ia32_mc0_addr   : Id_0:0x0000000000000402\n"
              "  ia32_mc0_misc   : Id_0:0x0000000000000403\n"
              "  ia32_mc0_ctl2   : Id_0:0x0000000000000280\n"
              "DCU (bank 1):\n",
              out.substr(0, out.find("DCU (bank 1):\n") + 14));
    EXPECT_EQ("CHA[1] (bank 10):\n"
              "  ia32_mc10_ctl   : Id_0:0x0000000000000428\n"
              "  ia32_mc10_status: Id_0:0x0000000000000429\n"
              "  ia32_mc10_addr  : Id_0:0x000000000000042a\n"
              "  ia32_mc10_misc  : Id_0:0x000000000000042b\n"
              "  ia32_mc10_ctl2  : Id_0:0x000000000000028a\n",
              linesFrom(out, "CHA[1] (bank 10):", 5));
}

// Bank 6 has no lines at all: bank 5's ctl2 (0x285) is followed directly by bank 7's ctl at 0x41c.
TEST_F(Dump, BankSixIsSkippedAndBankNineteenEndsTheDump)
{
    const std::string out = dump(1);
    EXPECT_EQ(std::string::npos, out.find("(bank 6)"));
    EXPECT_EQ("  ia32_mc5_ctl2   : Id_0:0x0000000000000285\n"
              "IMC[0] (bank 7):\n"
              "  ia32_mc7_ctl    : Id_0:0x000000000000041c\n",
              linesFrom(out, "  ia32_mc5_ctl2", 2));
    // Bank 19 (ctl 0x44c, ctl2 0x293) is the last text written.
    const std::string last = "UPI[2] (bank 19):\n"
                             "  ia32_mc19_ctl   : Id_0:0x000000000000044c\n"
                             "  ia32_mc19_status: Id_0:0x000000000000044d\n"
                             "  ia32_mc19_addr  : Id_0:0x000000000000044e\n"
                             "  ia32_mc19_misc  : Id_0:0x000000000000044f\n"
                             "  ia32_mc19_ctl2  : Id_0:0x0000000000000293\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(last, out.substr(out.size() - last.size()));
}

struct LayoutCase
{
    unsigned threads;
    // This holds everything from the ctl line up to, but not including, the status line.
    const char* ctlLines; // the register lines of ia32_mc0_ctl
};

// gtest names each case by its thread count in its output.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.threads << " threads";
}

class DumpLayout : public testing::TestWithParam<LayoutCase>
{};

// Values go four to a line. Each further line is indented by 20 spaces, so it lines up under the
// first value. Thread t reads t << 32 | 0x400, and thread ids are printed in hex (Id_a).
TEST_P(DumpLayout, FourValuesALineAlignedUnderTheFirst)
{
    FakeBus bus;
    Streams io;
    bus.responder = FakeXeon{};
    ASSERT_EQ(0, msrDump(bus, io.console(), GetParam().threads));
    const std::string out = io.out.text();
    // The trailing space keeps ia32_mc0_ctl2 from matching.
    const std::size_t start = out.find("  ia32_mc0_ctl ");
    const std::size_t end = out.find("  ia32_mc0_status");
    ASSERT_NE(std::string::npos, start);
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(GetParam().ctlLines, out.substr(start, end - start));
}

// 2 threads give one short line. 5 threads give four values and then one. 8 threads give two full
// lines, and 16 threads give four. A full line ends with no trailing space.
INSTANTIATE_TEST_SUITE_P(
    Threads, DumpLayout,
    testing::Values(
        LayoutCase{2, "  ia32_mc0_ctl    : Id_0:0x0000000000000400 "
                      "Id_1:0x0000000100000400\n"},
        LayoutCase{5, "  ia32_mc0_ctl    : Id_0:0x0000000000000400 "
                      "Id_1:0x0000000100000400 Id_2:0x0000000200000400 "
                      "Id_3:0x0000000300000400\n"
                      "                    Id_4:0x0000000400000400\n"},
        LayoutCase{8, "  ia32_mc0_ctl    : Id_0:0x0000000000000400 "
                      "Id_1:0x0000000100000400 Id_2:0x0000000200000400 "
                      "Id_3:0x0000000300000400\n"
                      "                    Id_4:0x0000000400000400 "
                      "Id_5:0x0000000500000400 Id_6:0x0000000600000400 "
                      "Id_7:0x0000000700000400\n"},
        LayoutCase{16, "  ia32_mc0_ctl    : Id_0:0x0000000000000400 "
                       "Id_1:0x0000000100000400 Id_2:0x0000000200000400 "
                       "Id_3:0x0000000300000400\n"
                       "                    Id_4:0x0000000400000400 "
                       "Id_5:0x0000000500000400 Id_6:0x0000000600000400 "
                       "Id_7:0x0000000700000400\n"
                       "                    Id_8:0x0000000800000400 "
                       "Id_9:0x0000000900000400 Id_a:0x0000000a00000400 "
                       "Id_b:0x0000000b00000400\n"
                       "                    Id_c:0x0000000c00000400 "
                       "Id_d:0x0000000d00000400 Id_e:0x0000000e00000400 "
                       "Id_f:0x0000000f00000400\n"}));

TEST_F(Dump, AnotherCompletionCodeTakesThePlaceOfTheValue)
{
    // Only thread 1's status (0x429) is rejected and only thread 0's addr (0x42A) is busy. Each
    // code takes the place of just that thread's value, and nothing goes to standard error.
    cpu.msr[{1, 0x429}] = answer({0x90});
    cpu.msr[{0, 0x42A}] = busyForEver();
    const std::string out = dump(2);
    EXPECT_EQ("  ia32_mc10_status: Id_0:0x0000000000000429 "
              "Id_1:<complCode = 0x90>\n"
              "  ia32_mc10_addr  : Id_0:<complCode = 0x80> "
              "Id_1:0x000000010000042a\n",
              linesFrom(out, "  ia32_mc10_status", 1));
    EXPECT_EQ("", io.err.text());
}

TEST_F(Dump, AFailedRequestEndsTheDump)
{
    // Thread 2 of bank 3's status (0x40D) fails. The line stops after Id_1's value and its
    // following space, and the status text comes on the next line, with no blank line. The dump
    // returns -1 and sends nothing more.
    cpu.msr[{2, 0x40D}] = failure(EIO);
    const std::string out = dump(4, -1);
    const std::string tail = "MLC (bank 3):\n"
                             "  ia32_mc3_ctl    : Id_0:0x000000000000040c "
                             "Id_1:0x000000010000040c Id_2:0x000000020000040c "
                             "Id_3:0x000000030000040c\n"
                             "  ia32_mc3_status : Id_0:0x000000000000040d "
                             "Id_1:0x000000010000040d \n"
                             "*** driver error ***\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
    EXPECT_EQ("rdIAMSR ioctl error -1 errno 5\n", io.err.text());
    const Request last = decode(sent.back());
    EXPECT_EQ(2, last.selector);
    EXPECT_EQ(0x40D, last.word);
}

} // namespace
} // namespace korv::regview::test
