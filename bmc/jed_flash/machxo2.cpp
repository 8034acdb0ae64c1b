// SPDX-License-Identifier: Apache-2.0
#include "machxo2.hpp"

#include "delay.hpp"
#include "jedec.hpp"
#include "jedec_check.hpp"

#include <algorithm>

const std::array<cpld_device, 1> cpld_devices = {{
    {"MachXO2-2000HC/MachXO2-1200UHC", 0x012BB043, 128, 3198, 639,
     machxo2_erase, machxo2_program, machxo2_verify},
}};

const cpld_device* current_device = nullptr;

namespace
{

// Instructions of the MachXO2 programming interface, all 8 bits long.
enum Opcode : uint32_t
{
    idcodePub = 0xE0,
    samplePreload = 0x1C,
    iscEnable = 0xC6,
    iscErase = 0x0E,
    iscNoop = 0xFF,
    lscReadStatus = 0x3C,
    lscCheckBusy = 0xF0,
    lscInitAddress = 0x46,
    lscProgIncrNv = 0x70,
    lscReadIncrNv = 0x73,
    usercode = 0xC0,
    iscProgramUsercode = 0xC2,
    lscProgFeature = 0xE4,
    lscReadFeature = 0xE7,
    lscProgFeabits = 0xF8,
    lscReadFeabits = 0xFB,
    iscProgramDone = 0x5E,
    iscDisable = 0x26,
};

constexpr unsigned int instructionBits = 8;
constexpr uint8_t endIdle = 0;
constexpr uint8_t endPauseIr = 1;

// Operands of the data scans.
constexpr uint32_t enableOperandFirst = 0x00;
constexpr uint32_t enableOperandFlash = 0x08;
constexpr uint32_t eraseOperandEntry = 0x01;
constexpr uint32_t eraseOperandFlash = 0x0E;
constexpr uint32_t initAddressConfigPreset = 0x04;
constexpr uint32_t initAddressFeature = 0x02;
constexpr uint32_t featureBits = 0x0620;

constexpr uint16_t preloadBits = 664;
constexpr unsigned int erasePolls = 800;
constexpr unsigned int erasePollsPerPercent = 8;
constexpr unsigned int busyPolls = 10;

// 84 bytes: the 664-bit preload and every row fit in it.
constexpr size_t scratchWords = 21;

unsigned int wordsFor(unsigned int bits)
{
    return (bits + 31) / 32;
}

/** One pass of a flow: the scans it sends over its port, its buffers and
 *  whether any request failed on the way. */
class Flow
{
public:
    explicit Flow(JtagPort& jtag) : jtag_(jtag)
    {}

    void runTestIdle(uint8_t reset, uint8_t tck)
    {
        track(jtag_.runTestIdle(reset, endIdle, tck));
    }

    void ir(uint32_t instruction, uint8_t end = endIdle)
    {
        tdo_ = 0;
        track(jtag_.sir(end, instructionBits, instruction, &tdo_));
    }

    /** Shifts value into a data register of bits (at most 64) bits. */
    void drWrite(uint16_t bits, uint32_t value)
    {
        clear(bits);
        scratch_[0] = value;
        track(jtag_.sdrWrite(endIdle, bits, scratch_.data()));
    }

    void drWrite(uint16_t bits, uint32_t* buffer)
    {
        track(jtag_.sdrWrite(endIdle, bits, buffer));
    }

    /** Captures bits into the cleared scratch buffer; returns word 0. */
    uint32_t drRead(uint16_t bits)
    {
        clear(bits);
        return drReadInto(bits, scratch_.data());
    }

    uint32_t drReadInto(uint16_t bits, uint32_t* buffer)
    {
        track(jtag_.sdrRead(endIdle, bits, buffer));
        return buffer[0];
    }

    void clear(unsigned int bits)
    {
        std::fill_n(scratch_.begin(), wordsFor(bits), 0U);
    }

    uint32_t* scratch()
    {
        return scratch_.data();
    }

    bool failed() const
    {
        return failed_;
    }

    void markFailed()
    {
        failed_ = true;
    }

private:
    void track(int result)
    {
        if (result != 0)
        {
            failed_ = true;
        }
    }

    JtagPort& jtag_;
    uint32_t tdo_ = 0;
    std::array<uint32_t, scratchWords> scratch_{};
    bool failed_ = false;
};

int result(const Flow& flow)
{
    return flow.failed() ? -1 : 0;
}

/** Puts the device into flash configuration mode; false (after the
 *  message, with nothing else sent) when another device answers. */
bool enter(Flow& flow, const cpld_device& dev, bool settle)
{
    flow.runTestIdle(0, 3);
    if (settle)
    {
        wait_ms(3);
    }
    flow.ir(idcodePub);
    uint32_t id = flow.drRead(32);
    if (id != dev.idcode)
    {
        printf("ID Fail : %08x \n", id);
        return false;
    }
    flow.ir(samplePreload);
    std::fill_n(flow.scratch(), scratchWords, 0xFFFFFFFFU);
    flow.drWrite(preloadBits, flow.scratch());
    flow.ir(iscEnable);
    flow.drWrite(8, enableOperandFirst);
    wait_ms(3);
    flow.ir(iscErase);
    flow.drWrite(8, eraseOperandEntry);
    wait_ms(1);
    flow.ir(iscNoop);
    flow.ir(iscEnable);
    flow.drWrite(8, enableOperandFlash);
    wait_ms(3);
    return true;
}

void readStatus(Flow& flow)
{
    flow.ir(lscReadStatus);
    wait_ms(3);
    flow.drRead(32);
}

/** Erases the flash: a fixed 800 x 2 ms, the busy flag is not consulted.
 *  With progress, shows the erase percentage as it goes. */
void eraseFlash(Flow& flow, bool progress)
{
    readStatus(flow);
    readStatus(flow);
    if (progress)
    {
        printf("Erasing the Flash... 0%%");
    }
    flow.ir(iscErase);
    flow.drWrite(8, eraseOperandFlash);
    flow.ir(lscCheckBusy);
    for (unsigned int i = 0; i < erasePolls; ++i)
    {
        wait_ms(2);
        flow.drRead(1);
        if (progress)
        {
            printf("\rErasing the Flash... %d%%",
                   static_cast<int>(i / erasePollsPerPercent));
            fflush(stdout);
        }
    }
    readStatus(flow);
}

/** The busy reads after a step whose outcome is not consulted. */
void waitNotEvaluated(Flow& flow)
{
    flow.ir(lscCheckBusy);
    for (unsigned int i = 0; i < busyPolls; ++i)
    {
        wait_ms(3);
        flow.drRead(1);
    }
}

/** Polls the busy flag after a row; returns its last value (0: done). */
uint32_t pollRowBusy(Flow& flow)
{
    uint32_t busy = 1;
    for (unsigned int i = 0; i < busyPolls && busy != 0; ++i)
    {
        wait_ms(3);
        busy = flow.drRead(1) & 1U;
    }
    return busy;
}

/** Writes the configuration rows; false when a row stayed busy. */
bool programRows(Flow& flow, const cpld_device& dev, FILE* fp)
{
    unsigned int rows = dev.flash_rows - dev.skip_rows;
    bool allDone = true;
    bool endOfList = false;
    for (unsigned int r = 0; r < rows; ++r)
    {
        std::fill_n(flow.scratch(), wordsFor(dev.row_bits), 0U);
        if (!endOfList)
        {
            endOfList = jed_read_row(fp, dev.row_bits, flow.scratch()) == 1;
        }
        flow.ir(lscProgIncrNv, endPauseIr);
        flow.drWrite(dev.row_bits, flow.scratch());
        wait_ms(1);
        flow.ir(lscCheckBusy, endPauseIr);
        uint32_t busy = pollRowBusy(flow);
        if (busy == 0)
        {
            printf("\rProgramming CFG Flash... %d%%",
                   static_cast<int>(r * 100U / rows));
            fflush(stdout);
        }
        else
        {
            printf("row %d, Fail [%d] \n", static_cast<int>(r),
                   static_cast<int>(busy));
            allDone = false;
        }
    }
    return allDone;
}

/** User code, feature row and feature bits (always zeros and 0x0620),
 *  then the DONE bit, and out of configuration mode. */
void programTrailer(Flow& flow)
{
    flow.ir(usercode);
    flow.drWrite(32, 0U);
    flow.ir(iscProgramUsercode);
    wait_ms(2);
    flow.ir(lscReadStatus);
    flow.drRead(32);

    flow.ir(lscInitAddress);
    flow.drWrite(8, initAddressFeature);
    wait_ms(3);
    flow.ir(lscProgFeature);
    flow.drWrite(64, 0U);
    waitNotEvaluated(flow);
    flow.ir(lscReadFeature);
    flow.drRead(64);

    flow.ir(lscProgFeabits);
    flow.drWrite(16, featureBits);
    waitNotEvaluated(flow);
    flow.ir(lscReadFeabits);
    flow.drRead(16);

    flow.ir(iscProgramDone);
    waitNotEvaluated(flow);
    flow.ir(iscNoop);
    flow.ir(iscDisable);
    flow.ir(iscNoop);
}

/** Reads the rows back and compares them with the file; false (after the
 *  differing words of the first differing row) on a difference. */
bool compareRows(Flow& flow, const cpld_device& dev, FILE* fp)
{
    unsigned int rows = dev.flash_rows - dev.skip_rows;
    unsigned int words = dev.row_bits / 32;
    // One word more than the row: the reader's debug summary shows it.
    std::array<uint32_t, scratchWords> jedRow{};
    bool endOfList = false;
    for (unsigned int r = 0; r < rows; ++r)
    {
        std::fill_n(flow.scratch(), words, 0U);
        std::fill_n(jedRow.begin(), words, 0U);
        if (!endOfList)
        {
            endOfList = jed_read_row(fp, dev.row_bits, jedRow.data()) == 1;
        }
        flow.drReadInto(dev.row_bits, flow.scratch());
        bool differs = false;
        for (unsigned int w = 0; w < words; ++w)
        {
            if (jedRow[w] != flow.scratch()[w])
            {
                printf("JED : %x, SDR : %x \n", jedRow[w], flow.scratch()[w]);
                differs = true;
            }
        }
        wait_ms(3);
        if (differs)
        {
            printf("Verification Error !!\n");
            return false;
        }
    }
    return true;
}

/** The reads after the rows: user code, status, feature row and bits.
 *  None of them is compared. */
void readTrailer(Flow& flow)
{
    struct Step
    {
        uint16_t bits;
        uint32_t next;
    };
    static constexpr std::array<Step, 6> steps = {{
        {32, lscReadStatus},
        {32, lscReadStatus},
        {32, lscReadFeature},
        {64, lscReadFeabits},
        {16, lscReadStatus},
        {32, iscNoop},
    }};
    flow.ir(usercode);
    for (const Step& step : steps)
    {
        wait_ms(3);
        flow.drRead(step.bits);
        flow.ir(step.next);
    }
    flow.ir(iscDisable);
    wait_ms(1);
    flow.ir(iscNoop);
    wait_ms(1);
    flow.ir(iscNoop);
}

/** The whole-file check; false (after the reason) when the file is
 *  refused. */
bool accepted(FILE* fp, const cpld_device& dev, const char* untouched)
{
    JedecCheck check =
        jed_check_file(fp, dev.row_bits, dev.flash_rows - dev.skip_rows);
    if (check.fault != JedecFault::none)
    {
        jed_report_check(check, dev.row_bits, untouched);
        return false;
    }
    return true;
}

/** Back to the start of the stream and past its header. */
bool rewindToRows(FILE* fp)
{
    if (fseek(fp, 0, SEEK_SET) != 0)
    {
        perror("JEDEC file rewind");
        return false;
    }
    jed_skip_header(fp);
    return true;
}

/** Whether the rows came from the stream without a read error. */
bool readWithoutError(FILE* fp)
{
    if (ferror(fp) != 0)
    {
        fprintf(stderr, "JEDEC file: read error\n");
        return false;
    }
    return true;
}

} // namespace

int machxo2_erase(JtagPort& jtag)
{
    if (current_device == nullptr)
    {
        return -1;
    }
    Flow flow(jtag);
    if (!enter(flow, *current_device, false))
    {
        return -1;
    }
    eraseFlash(flow, false);
    flow.ir(iscDisable);
    wait_ms(3);
    flow.ir(iscNoop);
    wait_ms(1);
    printf("Done \n");
    return result(flow);
}

int machxo2_program(JtagPort& jtag, FILE* fp)
{
    if (current_device == nullptr)
    {
        return -1;
    }
    const cpld_device& dev = *current_device;
    // A damaged file must not cost the device its old configuration.
    if (!accepted(fp, dev, "nothing was erased or programmed"))
    {
        return -1;
    }

    Flow flow(jtag);
    if (!enter(flow, dev, false))
    {
        return -1;
    }
    eraseFlash(flow, true);
    printf("\rErasing the Flash... Done\n");

    if (!rewindToRows(fp))
    {
        // Nothing to program from: leave the device erased and out of
        // configuration mode.
        flow.ir(iscDisable);
        flow.ir(iscNoop);
        return -1;
    }
    printf("Programming CFG Flash... 0%%");
    flow.ir(lscInitAddress);
    flow.scratch()[0] = initAddressConfigPreset;
    flow.drReadInto(32, flow.scratch());
    if (!programRows(flow, dev, fp))
    {
        flow.markFailed();
    }
    printf("\rProgramming CFG Flash... Done\n");
    if (!readWithoutError(fp))
    {
        flow.markFailed();
    }

    programTrailer(flow);
    return result(flow);
}

int machxo2_verify(JtagPort& jtag, FILE* fp)
{
    if (current_device == nullptr)
    {
        return -1;
    }
    const cpld_device& dev = *current_device;
    // A file that could not be programmed cannot pass verification either.
    if (!accepted(fp, dev, "nothing was verified"))
    {
        return -1;
    }
    Flow flow(jtag);
    if (!enter(flow, dev, true))
    {
        return -1;
    }
    printf("Starting to Verify Device . . . This will take a few seconds\n");
    flow.ir(lscInitAddress);
    flow.drWrite(8, initAddressConfigPreset);
    wait_ms(3);
    flow.ir(lscReadIncrNv);
    wait_ms(3);

    if (!rewindToRows(fp))
    {
        return -1;
    }
    printf("Verifying CONFIG Flash.. \n");
    if (!compareRows(flow, dev, fp))
    {
        // The device stays in configuration mode: nothing more is sent.
        return -1;
    }
    if (!readWithoutError(fp))
    {
        return -1;
    }

    printf("Verifying USERCODE.. \n");
    readTrailer(flow);
    printf("Verification Successfull !!\n");
    return result(flow);
}

int read_idcode(JtagPort& jtag, uint32_t* id)
{
    uint32_t tdo = 0;
    jtag.sir(endIdle, instructionBits, idcodePub, &tdo);
    *id = 0;
    jtag.sdrRead(endIdle, 32, id);
    return 0;
}
