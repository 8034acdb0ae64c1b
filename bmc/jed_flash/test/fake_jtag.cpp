// SPDX-License-Identifier: Apache-2.0
#include "fake_jtag.hpp"

#include "delay.hpp"

#include <algorithm>

namespace fake
{

// Shared by every Jtag and by wait_ms, so one test's requests land in one transcript; reset()
// returns both to their fresh state.
Device device;
std::vector<Op> transcript;

namespace
{

// The scripted device's position, advanced by sir and sdrRead and cleared only by reset: the last
// instruction, rows begun by instruction 0x70, polls since the last 0xF0, and the IDCODE answers
// and flash rows handed out.
uint32_t lastInstruction = 0;
int rowsProgrammed = 0;
unsigned int pollsSinceBusy = 0;
size_t idReads = 0;
size_t rowsRead = 0;

unsigned int wordsFor(unsigned int bits)
{
    // Rounds up to whole 32-bit words: 1 bit gives 1 word, 32 bits 1, 33 bits 2.
    return (bits + 31) / 32;
}

int record(Op op)
{
    // A request of a failing kind is still recorded, so tests can see it was made; its only effect
    // is the -1.
    bool fails = device.failing.count(op.kind) != 0;
    transcript.push_back(std::move(op));
    return fails ? -1 : 0;
}

void answerRead(unsigned int bits, uint32_t* buffer)
{
    switch (lastInstruction)
    {
        case 0xE0:
        {
            // The index stops at the last entry: with idcodes {A, B}, reads answer A, B, B, B.
            size_t i = std::min(idReads++, device.idcodes.size() - 1);
            buffer[0] = device.idcodes[i];
            break;
        }
        case 0xF0:
            // Row is -1 before any 0x70, and the poll count restarts at 0 after each 0xF0. A busy
            // function returning 1 for poll < 2 makes the third poll ready. Only bit 0 is
            // answered.
            buffer[0] = device.busy(rowsProgrammed - 1, pollsSinceBusy++) & 1U;
            break;
        case 0x73:
            // A read past the scripted rows leaves the buffer as handed over but still advances
            // rowsRead. A row longer than the scan is cut to the scan's words.
            if (rowsRead < device.flash.size())
            {
                const Row& row = device.flash[rowsRead];
                std::copy_n(row.begin(),
                            std::min<size_t>(row.size(), wordsFor(bits)),
                            buffer);
            }
            ++rowsRead;
            break;
        default:
            break;
    }
}

} // namespace

void reset()
{
    device = Device{};
    transcript.clear();
    lastInstruction = 0;
    rowsProgrammed = 0;
    pollsSinceBusy = 0;
    idReads = 0;
    rowsRead = 0;
}

std::vector<Op> opsOf(Kind kind)
{
    std::vector<Op> ops;
    std::copy_if(transcript.begin(), transcript.end(), std::back_inserter(ops),
                 [kind](const Op& op) { return op.kind == kind; });
    return ops;
}

std::ostream& operator<<(std::ostream& os, const Op& op)
{
    static const char* const names[] = {
        "open", "close",   "getFreq", "setFreq", "runTest",
        "ir",   "drWrite", "drRead",  "wait",
    };
    os << names[static_cast<int>(op.kind)] << "(" << std::hex << op.a << ","
       << op.b << "," << op.c;
    for (uint32_t w : op.data)
    {
        os << "," << w;
    }
    return os << std::dec << ")";
}

int Jtag::record(Op op) const
{
    // The mode is the one given to the last open, or hardware before any open.
    op.mode = static_cast<int>(mode_);
    return fake::record(std::move(op));
}

int Jtag::open(JtagMode mode)
{
    mode_ = mode;
    int result = record(Op{Kind::open});
    // The open is recorded before openFails is applied, so a refused open still appears in the
    // transcript.
    return device.openFails ? -1 : result;
}

int Jtag::close()
{
    return record(Op{Kind::close});
}

unsigned int Jtag::getFreq()
{
    record(Op{Kind::getFreq});
    // The recorded result is ignored here, so only getFreqFails makes this return 0.
    return device.getFreqFails ? 0 : device.frequency;
}

int Jtag::setFreq(int freq)
{
    return record(Op{Kind::setFreq, static_cast<uint32_t>(freq)});
}

int Jtag::runTestIdle(uint8_t reset, uint8_t end, uint8_t tck)
{
    return record(Op{Kind::runTest, reset, end, tck});
}

int Jtag::sir(uint8_t end, unsigned int bits, uint32_t tdi, uint32_t* tdo)
{
    // The state is updated before recording, so even a failing scan changes what later reads
    // answer.
    lastInstruction = tdi;
    if (tdi == 0x70)
    {
        ++rowsProgrammed;
    }
    if (tdi == 0xF0)
    {
        pollsSinceBusy = 0;
    }
    *tdo = 0;
    return record(Op{Kind::ir, tdi, end, bits});
}

int Jtag::sdrWrite(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    std::vector<uint32_t> words(buffer, buffer + wordsFor(bits));
    return record(Op{Kind::drWrite, bits, end, 0, words});
}

int Jtag::sdrRead(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    // The buffer is copied before answerRead fills it, so the transcript shows what the caller
    // handed over.
    std::vector<uint32_t> handed(buffer, buffer + wordsFor(bits));
    int result = record(Op{Kind::drRead, bits, end, 0, handed});
    if (result == 0)
    {
        answerRead(bits, buffer);
    }
    return result;
}

} // namespace fake

void wait_ms(unsigned int ms)
{
    // Waits share the transcript, so tests can check their order among port requests.
    fake::record(fake::Op{fake::Kind::wait, ms});
}
