// SPDX-License-Identifier: Apache-2.0
// The MachXO2 flows against the recording JTAG stand-in: every
// instruction, scan, wait and message, in order. The expected sequences
// are written out from the device's programming steps below, not taken
// from the flows.

#include "fake_jtag.hpp"
#include "fuses.hpp"
#include "machxo2.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using fake::Kind;
using fake::Op;
using Words = std::vector<uint32_t>;

// The ID code held by the single device record (checked in DeviceTable); the flows compare the ID
// they read against the record.
constexpr uint32_t machxo2Id = 0x012BB043;
// Both the number of 128-bit rows that programming writes and verify reads back, and the divisor
// of the programming percentage.
constexpr unsigned int rowsWritten = 2559; // 3198 rows less 639 skipped
// The end-state argument passed with the row-write instruction and its busy-poll instruction;
// every other instruction in the scripts uses the default of 0.
constexpr uint32_t pauseIr = 1;

/** The expected request sequence, built step by step. */
class Script
{
public:
    // Each method appends one Op and returns *this so that a flow's steps can be chained; field a
    // holds the instruction, bit count or wait in milliseconds, which is how the test that counts
    // row operations picks them out.
    Script& runTest(uint32_t reset, uint32_t tck)
    {
        return add(Op{Kind::runTest, reset, 0, tck});
    }
    Script& ir(uint32_t instruction, uint32_t end = 0)
    {
        // Every instruction is recorded as an 8-bit scan.
        return add(Op{Kind::ir, instruction, end, 8});
    }
    Script& write(uint32_t bits, Words data)
    {
        return add(Op{Kind::drWrite, bits, 0, 0, std::move(data)});
    }
    /** A read into a buffer that holds preset (zeros unless given). */
    Script& read(uint32_t bits, Words preset = {})
    {
        // An empty preset becomes (bits + 31) / 32 zero words, for example one word for read(1)
        // and two for read(64), which must match the buffer the flow hands to the scan.
        if (preset.empty())
        {
            preset.assign((bits + 31) / 32, 0);
        }
        return add(Op{Kind::drRead, bits, 0, 0, std::move(preset)});
    }
    Script& wait(uint32_t ms)
    {
        return add(Op{Kind::wait, ms});
    }

    std::vector<Op> ops;

private:
    Script& add(Op op)
    {
        ops.push_back(std::move(op));
        return *this;
    }
};

// Every flow begins with this: run-test with tck 3, a 3 ms wait for verify only, then the ID
// instruction and a 32-bit read. A flow that meets another ID stops right after it.
void identity(Script& s, bool verify)
{
    s.runTest(0, 3);
    if (verify)
    {
        s.wait(3);
    }
    s.ir(0xE0).read(32);
}

void entry(Script& s, bool verify)
{
    identity(s, verify);
    // 664 bits take (664 + 31) / 32 = 21 words, all ones.
    s.ir(0x1C).write(664, Words(21, 0xFFFFFFFFU));
    s.ir(0xC6).write(8, {0x00}).wait(3);
    s.ir(0x0E).write(8, {0x01}).wait(1);
    s.ir(0xFF);
    s.ir(0xC6).write(8, {0x08}).wait(3);
}

void flashErase(Script& s)
{
    s.ir(0x3C).wait(3).read(32);
    s.ir(0x3C).wait(3).read(32);
    s.ir(0x0E).write(8, {0x0E});
    s.ir(0xF0);
    // The erase always polls 800 times, 2 ms apart, with a 1-bit read each time; programOutput
    // prints one percentage per poll.
    for (int i = 0; i < 800; ++i)
    {
        s.wait(2).read(1);
    }
    s.ir(0x3C).wait(3).read(32);
}

// The instruction followed by exactly ten 1-bit reads, each after a 3 ms wait; used after the
// three steps near the end of programming.
void tenBusyReads(Script& s)
{
    s.ir(0xF0);
    for (int i = 0; i < 10; ++i)
    {
        s.wait(3).read(1);
    }
}

/** polls(r): how many busy reads row r takes (10 when it never clears). */
Script programScript(const std::vector<Words>& rows,
                     const std::function<unsigned int(unsigned int)>& polls)
{
    Script s;
    entry(s, false);
    flashErase(s);
    s.ir(0x46).read(32, {0x04});
    for (unsigned int r = 0; r < rowsWritten; ++r)
    {
        // Rows past the end of the list are written as four zero words, so there are always 2559
        // row writes, even for a three-row file.
        Words row = r < rows.size() ? rows[r] : Words(4, 0);
        s.ir(0x70, pauseIr).write(128, row).wait(1);
        s.ir(0xF0, pauseIr);
        // polls(r) is the number of busy reads row r takes; 1 means the busy bit cleared on the
        // first read, and 10 is the most the flow makes.
        for (unsigned int p = 0; p < polls(r); ++p)
        {
            s.wait(3).read(1);
        }
    }
    s.ir(0xC0).write(32, {0}).ir(0xC2).wait(2).ir(0x3C).read(32);
    s.ir(0x46).write(8, {0x02}).wait(3);
    s.ir(0xE4).write(64, {0, 0});
    tenBusyReads(s);
    s.ir(0xE7).read(64);
    s.ir(0xF8).write(16, {0x0620});
    tenBusyReads(s);
    s.ir(0xFB).read(16);
    s.ir(0x5E);
    tenBusyReads(s);
    s.ir(0xFF).ir(0x26).ir(0xFF);
    return s;
}

std::string programOutput(const std::function<bool(unsigned int)>& rowFails)
{
    // Each of the 800 erase polls prints i / 8, so every value from 0 to 99 appears eight times
    // before "Done".
    std::string out = "Erasing the Flash... 0%";
    for (int i = 0; i < 800; ++i)
    {
        out += "\rErasing the Flash... " + std::to_string(i / 8) + "%";
    }
    out += "\rErasing the Flash... Done\nProgramming CFG Flash... 0%";
    for (unsigned int r = 0; r < rowsWritten; ++r)
    {
        // A failing row prints its own line instead of a percentage; otherwise row r shows r * 100
        // / 2559, for example row 2558 gives 255800 / 2559 = 99.
        out += rowFails(r) ? "row " + std::to_string(r) + ", Fail [1] \n"
                           : "\rProgramming CFG Flash... " +
                                 std::to_string(r * 100 / rowsWritten) + "%";
    }
    return out + "\rProgramming CFG Flash... Done\n";
}

/** Rows read back up to and including lastRow, then the rest. */
Script verifyScript(unsigned int rowsRead, bool complete)
{
    // With complete false the script ends after the last row read, as it does when a row differs;
    // reading the rows does not depend on any further instruction after the 0x73 step.
    Script s;
    entry(s, true);
    s.ir(0x46).write(8, {0x04}).wait(3);
    s.ir(0x73).wait(3);
    for (unsigned int r = 0; r < rowsRead; ++r)
    {
        s.read(128).wait(3);
    }
    if (complete)
    {
        // The closing readbacks: each step waits 3 ms and reads before the next instruction is
        // sent, then the script ends with three instructions separated by 1 ms waits.
        s.ir(0xC0);
        s.wait(3).read(32).ir(0x3C);
        s.wait(3).read(32).ir(0x3C);
        s.wait(3).read(32).ir(0xE7);
        s.wait(3).read(64).ir(0xFB);
        s.wait(3).read(16).ir(0x3C);
        s.wait(3).read(32).ir(0xFF);
        s.ir(0x26).wait(1).ir(0xFF).wait(1).ir(0xFF);
    }
    return s;
}

// The flows read the device record through current_device, so SetUp points it at the single table
// entry and TearDown clears it; the fixture owns the stream that jedec returns.
class Flows : public testing::Test
{
protected:
    void SetUp() override
    {
        fake::reset();
        current_device = &cpld_devices[0];
    }
    void TearDown() override
    {
        current_device = nullptr;
        if (fp_ != nullptr)
        {
            fclose(fp_);
        }
    }

    /** The JEDEC stream of the test (or of its current case). */
    FILE* jedec(const std::string& text)
    {
        // The previous stream is closed before a new one is made, so a loop of cases keeps at most
        // one open; tests must not fclose what this returns.
        if (fp_ != nullptr)
        {
            fclose(fp_);
        }
        fp_ = fuses::streamOf(text);
        return fp_;
    }

    /** Runs an operation; returns its result and keeps its output. */
    int run(const std::function<int()>& operation)
    {
        // The operation's standard output and standard error are captured together and kept apart
        // in out_ and err_.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = operation();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return result;
    }

    fake::Jtag jtag_;
    std::string out_;
    std::string err_;

private:
    FILE* fp_ = nullptr;
};

const std::vector<std::string> threeRows = {
    fuses::patternRow(0), fuses::patternRow(1), fuses::patternRow(2)};

std::vector<Words> packedRows(const std::vector<std::string>& rows)
{
    std::vector<Words> words;
    for (const std::string& row : rows)
    {
        words.push_back(fuses::packed(row));
    }
    return words;
}

TEST(DeviceTable, HoldsTheMachXO2Record)
{
    // The table holds exactly one record, so SetUp's cpld_devices[0] is always the MachXO2 entry.
    ASSERT_EQ(cpld_devices.size(), 1U);
    const cpld_device& dev = cpld_devices[0];
    EXPECT_STREQ(dev.name, "MachXO2-2000HC/MachXO2-1200UHC");
    EXPECT_EQ(dev.idcode, machxo2Id);
    EXPECT_EQ(dev.row_bits, 128);
    EXPECT_EQ(dev.flash_rows, 3198U);
    EXPECT_EQ(dev.skip_rows, 639U);
    EXPECT_EQ(dev.erase, &machxo2_erase);
    EXPECT_EQ(dev.program, &machxo2_program);
    EXPECT_EQ(dev.verify, &machxo2_verify);
}

TEST_F(Flows, EraseSendsTheWholeSequence)
{
    EXPECT_EQ(run([this] { return machxo2_erase(jtag_); }), 0);
    Script s;
    entry(s, false);
    flashErase(s);
    // Erase ends with these four steps after the erase polls and prints only "Done".
    s.ir(0x26).wait(3).ir(0xFF).wait(1);
    EXPECT_EQ(fake::transcript, s.ops);
    EXPECT_EQ(out_, "Done \n");
}

TEST_F(Flows, ReadIdcode)
{
    // idcodes supplies the reply to ID reads; read_idcode sends only the instruction and the read,
    // with no run-test before them.
    fake::device.idcodes = {0x1234ABCD};
    uint32_t id = 0;
    EXPECT_EQ(read_idcode(jtag_, &id), 0);
    EXPECT_EQ(id, 0x1234ABCDU);
    EXPECT_EQ(fake::transcript, Script().ir(0xE0).read(32).ops);
}

TEST_F(Flows, AnotherIdStopsEveryOperationAfterTheIdRead)
{
    struct Case
    {
        const char* name;
        bool verify;
        std::function<int(JtagPort&, FILE*)> operation;
    };
    // Erase takes no stream, so it is wrapped to fit the shared signature.
    const Case cases[] = {
        {"erase", false,
         [](JtagPort& jtag, FILE*) { return machxo2_erase(jtag); }},
        {"program", false, machxo2_program},
        {"verify", true, machxo2_verify},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake::reset();
        // For each operation this ID ends the flow with -1 right after identity, and the output
        // shows the ID as eight lowercase hex digits.
        fake::device.idcodes = {0x0000ABCD};
        FILE* fp = jedec(fuses::jedecWith(threeRows));
        EXPECT_EQ(run([&] { return c.operation(jtag_, fp); }), -1);
        Script s;
        identity(s, c.verify);
        EXPECT_EQ(fake::transcript, s.ops);
        EXPECT_EQ(out_, "ID Fail : 0000abcd \n");
    }
}

TEST_F(Flows, ProgramWritesTheListThenZeros)
{
    FILE* fp = jedec(fuses::jedecWith(threeRows));
    EXPECT_EQ(run([&] { return machxo2_program(jtag_, fp); }), 0);
    Script s =
        programScript(packedRows(threeRows), [](unsigned int) { return 1U; });
    EXPECT_EQ(fake::transcript, s.ops);
    EXPECT_EQ(out_, programOutput([](unsigned int) { return false; }));
    EXPECT_EQ(err_, "");
}

TEST_F(Flows, ProgramPollsBusyUpToTenTimes)
{
    struct Case
    {
        const char* name;
        unsigned int busyReads; // of row 5; 10 or more: never clears
        int result;
    };
    const Case cases[] = {
        {"clears after three busy reads", 3, 0},
        {"clears at the tenth read", 9, 0},
        {"never clears", 1000, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake::reset();
        // Row 5 reads busy while the poll index is below busyReads, so it takes busyReads + 1
        // reads, capped at 10: 3 gives 4 reads, 9 gives 10 and still clears, and 1000 stops at 10,
        // prints the fail line and returns -1, while the later rows are still written.
        fake::device.busy = [&c](int row, unsigned int poll) {
            return row == 5 && poll < c.busyReads ? 1U : 0U;
        };
        FILE* fp = jedec(fuses::jedecWith(threeRows));
        EXPECT_EQ(run([&] { return machxo2_program(jtag_, fp); }), c.result);
        unsigned int row5 = std::min(c.busyReads + 1, 10U);
        Script s = programScript(packedRows(threeRows), [&](unsigned int r) {
            return r == 5 ? row5 : 1U;
        });
        EXPECT_EQ(fake::transcript, s.ops);
        bool fails = c.busyReads >= 10;
        EXPECT_EQ(out_, programOutput(
                            [&](unsigned int r) { return fails && r == 5; }));
    }
}

TEST_F(Flows, RefusedFilesReachNoDevice)
{
    std::string good = fuses::jedecWith(threeRows);
    std::string space = good;
    // The address line "L000000\r\n" is 9 characters, so offset 20 is fuse 11 of row 0, as the
    // message states.
    space[space.find("L000000\r\n") + 20] = ' ';
    // Cutting at the closing '*' leaves all three 128-bit rows, hence "after 384 fuses".
    std::string cut = good.substr(0, good.find("*\r\n\x03"));
    // Only the first two of the 16 fuses are set, so the one fuse byte holding them is 3, while
    // the file states 0004.
    std::string wrongSum = "\x02*\r\nQF16*\r\nL0\r\n1100000000000000\r\n*\r\n"
                           "C0004*\r\n\x03";
    struct Case
    {
        std::string name;
        std::string text;
        std::string message; // empty: any reason
    };
    std::vector<Case> cases = {
        {"space", space, "character [20] in the fuse list (row 0, fuse 11)"},
        {"end of file before '*'", cut,
         "the fuse list ends before its '*' (after 384 fuses)"},
        {"checksum", wrongSum, "fuse checksum 0003, the file states 0004"},
        {"empty", "", "the fuse list ends before its '*' (after 0 fuses)"},
    };
    // Each hostile file is refused for any reason: only the message prefix is checked.
    for (const fuses::HostileFile& f : fuses::hostileFiles)
    {
        cases.push_back({f.name, fuses::fromBase64(f.base64), ""});
    }
    struct Operation
    {
        const char* name;
        std::function<int(JtagPort&, FILE*)> run;
        const char* untouched;
    };
    const Operation operations[] = {
        {"program", machxo2_program, "nothing was erased or programmed"},
        {"verify", machxo2_verify, "nothing was verified"},
    };
    for (const Operation& op : operations)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            fake::reset();
            FILE* fp = jedec(c.text);
            EXPECT_EQ(run([&] { return op.run(jtag_, fp); }), -1);
            // A refused file sends no request and prints nothing on standard output, only one
            // standard error line with the reason and what was left untouched.
            EXPECT_EQ(fake::transcript, std::vector<Op>{});
            EXPECT_EQ(out_, "");
            if (c.message.empty())
            {
                EXPECT_EQ(err_.rfind("JEDEC file refused: ", 0), 0U) << err_;
            }
            else
            {
                EXPECT_EQ(err_, "JEDEC file refused: " + c.message + "; " +
                                    op.untouched + "\n");
            }
        }
    }
}

/** A stream over text whose seeks and reads start failing after a given
 *  number of them: the check reads the file twice, a flow once more. */
class FailingStream
{
public:
    // goodSeeks is the number of rewinds allowed and goodBytes the number of bytes delivered
    // before reads fail.
    FailingStream(std::string text, int goodSeeks, long goodBytes) :
        text_(std::move(text)), seeksLeft_(goodSeeks), bytesLeft_(goodBytes)
    {}

    FILE* open()
    {
        // Zero-initialised, so the write and close callbacks stay null; fclose then only frees the
        // stream.
        cookie_io_functions_t io{};
        io.read = [](void* self, char* buffer, size_t size) -> ssize_t {
            return static_cast<FailingStream*>(self)->read(buffer, size);
        };
        io.seek = [](void* self, off64_t* offset, int whence) -> int {
            return static_cast<FailingStream*>(self)->seek(offset, whence);
        };
        return fopencookie(this, "rb", io);
    }

private:
    ssize_t read(char* buffer, size_t size)
    {
        // At the end of the text n is 0, so the stream reports end of file rather than an error
        // even after goodBytes is used up.
        size_t n = std::min(size, text_.size() - position_);
        if (bytesLeft_ <= 0 && n > 0)
        {
            return -1;
        }
        // A read that crosses the goodBytes limit is cut short at it; the next read that still has
        // data returns -1.
        n = std::min<size_t>(n, static_cast<size_t>(bytesLeft_));
        text_.copy(buffer, n, position_);
        position_ += n;
        bytesLeft_ -= static_cast<long>(n);
        return static_cast<ssize_t>(n);
    }
    int seek(off64_t* offset, int whence)
    {
        // Every call uses up one seek, and only a rewind to offset 0 with SEEK_SET can succeed.
        if (seeksLeft_-- <= 0 || whence != SEEK_SET || *offset != 0)
        {
            return -1;
        }
        position_ = 0;
        return 0;
    }

    std::string text_;
    size_t position_ = 0;
    int seeksLeft_;
    long bytesLeft_;
};

TEST_F(Flows, StreamFailuresAfterTheCheckFailTheFlow)
{
    std::string text = fuses::jedecWith(threeRows);
    auto size = static_cast<long>(text.size());
    struct Case
    {
        const char* name;
        int goodSeeks;
        long goodBytes;
        bool program;
        int rowsWritten; // rows written (programming) or read (verify)
    };
    // The stream stays readable through both passes of the check.
    const Case cases[] = {
        {"program, rewind fails", 2, 2 * size, true, 0},
        {"program, read fails in the list", 3, 2 * size + 60, true, 2559},
        {"verify, rewind fails", 2, 2 * size, false, 0},
        // Row 0 is cut short, so it differs.
        {"verify, read fails in the list", 3, 2 * size + 60, false, 1},
    };
    // Flash content that matches the file, so verify fails only because of the stream.
    std::vector<Words> flash = packedRows(threeRows);
    flash.resize(rowsWritten, Words(4, 0));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::device.flash = flash;
        FailingStream stream(text, c.goodSeeks, c.goodBytes);
        FILE* fp = stream.open();
        ASSERT_NE(fp, nullptr);
        int result = run([&] {
            return c.program ? machxo2_program(jtag_, fp)
                             : machxo2_verify(jtag_, fp);
        });
        fclose(fp);
        EXPECT_EQ(result, -1);
        // Counts row writes (instruction 0x70) when programming and 128-bit reads when verifying.
        size_t rowOps = 0;
        for (const Op& op : fake::transcript)
        {
            bool row = c.program ? op.kind == Kind::ir && op.a == 0x70
                                 : op.kind == Kind::drRead && op.a == 128;
            rowOps += row ? 1 : 0;
        }
        EXPECT_EQ(rowOps, static_cast<size_t>(c.rowsWritten));
    }
}

TEST_F(Flows, FailedRequestsLetTheFlowFinishButFailIt)
{
    struct Case
    {
        const char* name;
        Kind failing;
        std::function<int(JtagPort&, FILE*)> operation;
    };
    const Case cases[] = {
        {"erase, run-test", Kind::runTest,
         [](JtagPort& jtag, FILE*) { return machxo2_erase(jtag); }},
        {"program, data write", Kind::drWrite, machxo2_program},
        {"verify, instruction", Kind::ir, machxo2_verify},
    };
    std::vector<Words> rows = packedRows(threeRows);
    rows.resize(rowsWritten, Words(4, 0));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::device.flash = rows;
        EXPECT_EQ(run([&] {
                      return c.operation(jtag_,
                                         jedec(fuses::jedecWith(threeRows)));
                  }),
                  0);
        // The transcript of a run without failures; the failing run below must produce the same
        // sequence and return -1.
        std::vector<Op> clean = fake::transcript;

        fake::reset();
        fake::device.flash = rows;
        // Every request of this one kind fails, yet the flow sends the rest of its sequence.
        fake::device.failing = {c.failing};
        EXPECT_EQ(run([&] {
                      return c.operation(jtag_,
                                         jedec(fuses::jedecWith(threeRows)));
                  }),
                  -1);
        // The device still gets the whole sequence.
        EXPECT_EQ(fake::transcript, clean);
    }
}

TEST_F(Flows, VerifyReadsEveryRowAndPasses)
{
    std::vector<Words> rows = packedRows(threeRows);
    rows.resize(rowsWritten, Words(4, 0));
    fake::device.flash = rows;
    FILE* fp = jedec(fuses::jedecWith(threeRows));
    EXPECT_EQ(run([&] { return machxo2_verify(jtag_, fp); }), 0);
    // The messages are compared exactly as the flow prints them.
    EXPECT_EQ(fake::transcript, verifyScript(rowsWritten, true).ops);
    EXPECT_EQ(out_,
              "Starting to Verify Device . . . This will take a few seconds\n"
              "Verifying CONFIG Flash.. \n"
              "Verifying USERCODE.. \n"
              "Verification Successfull !!\n");
}

TEST_F(Flows, VerifyStopsAtTheFirstDifferingRow)
{
    struct Case
    {
        const char* name;
        unsigned int row;
        std::vector<unsigned int> words; // words of that row to change
        std::string lines;
    };
    Words row2 = fuses::packed(threeRows[2]);
    // Formats one mismatch line as verify prints it: the file word, then the word read, in
    // unpadded hex.
    auto line = [](uint32_t jed, uint32_t sdr) {
        char text[64];
        snprintf(text, sizeof(text), "JED : %x, SDR : %x \n", jed, sdr);
        return std::string(text);
    };
    // Each changed word flips its top bit and prints one line; verify stops after that row, so
    // c.row + 1 rows are read, and row 2000, past the list, is expected to be zero.
    const Case cases[] = {
        {"last word of a row", 2, {3}, line(row2[3], row2[3] ^ 0x80000000U)},
        {"two words",
         2,
         {0, 3},
         line(row2[0], row2[0] ^ 0x80000000U) +
             line(row2[3], row2[3] ^ 0x80000000U)},
        {"a zero row after the list", 2000, {1}, line(0, 0x80000000U)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake::reset();
        std::vector<Words> rows = packedRows(threeRows);
        rows.resize(rowsWritten, Words(4, 0));
        for (unsigned int w : c.words)
        {
            rows[c.row][w] ^= 0x80000000U;
        }
        fake::device.flash = rows;
        FILE* fp = jedec(fuses::jedecWith(threeRows));
        EXPECT_EQ(run([&] { return machxo2_verify(jtag_, fp); }), -1);
        EXPECT_EQ(fake::transcript, verifyScript(c.row + 1, false).ops);
        EXPECT_EQ(out_, "Starting to Verify Device . . . This will take a "
                        "few seconds\nVerifying CONFIG Flash.. \n" +
                            c.lines + "Verification Error !!\n");
    }
}

/** A list of 2600 rows: the rows past the 2559 written are zero. */
std::vector<std::string> longerList()
{
    std::vector<std::string> many;
    for (unsigned int r = 0; r < 2600; ++r)
    {
        // Rows past 2559 are zero, so the longer file agrees with what is written.
        many.push_back(r < rowsWritten ? fuses::patternRow(r)
                                       : std::string(128, '0'));
    }
    return many;
}

TEST_F(Flows, VerifyComparesOnlyTheWrittenRowsOfALongerFile)
{
    std::vector<std::string> many = longerList();
    std::vector<Words> rows = packedRows(many);
    rows.resize(rowsWritten);
    fake::device.flash = rows;
    FILE* fp = jedec(fuses::jedecWith(many));
    EXPECT_EQ(run([&] { return machxo2_verify(jtag_, fp); }), 0);
    // One ID read, 2559 row reads and the six closing reads: 2566 in all.
    EXPECT_EQ(fake::opsOf(Kind::drRead).size(), 1 + rowsWritten + 6);
}

TEST_F(Flows, ProgramTakesEveryRowOfTheListAndNoMore)
{
    std::vector<std::string> many = longerList();
    FILE* fp = jedec(fuses::jedecWith(many));
    EXPECT_EQ(run([&] { return machxo2_program(jtag_, fp); }), 0);
    std::vector<Words> rows = packedRows(many);
    // Rows 2559 to 2599 of the list are not written.
    rows.resize(rowsWritten);
    EXPECT_EQ(fake::transcript,
              programScript(rows, [](unsigned int) { return 1U; }).ops);
}

TEST_F(Flows, FusesSetPastTheWrittenRowsAreRefused)
{
    // They would not be written: the device would not hold the design.
    std::vector<std::string> many = longerList();
    // A set fuse in a row that is never written makes the file refused before any request is sent.
    many[2580][7] = '1';
    FILE* fp = jedec(fuses::jedecWith(many));
    EXPECT_EQ(run([&] { return machxo2_program(jtag_, fp); }), -1);
    EXPECT_EQ(fake::transcript, std::vector<Op>{});
    EXPECT_EQ(err_, "JEDEC file refused: the rows it programs differ from "
                    "its fuse map at row 2580, fuse 7 (programmed 0, the map "
                    "holds 1); nothing was erased or programmed\n");
}

} // namespace
