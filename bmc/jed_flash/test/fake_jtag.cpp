// SPDX-License-Identifier: Apache-2.0
#include "fake_jtag.hpp"

#include "delay.hpp"
#include "jtag.hpp"

#include <algorithm>

int sw_mode = 0;

namespace fake
{

Device device;
std::vector<Op> transcript;

namespace
{

uint32_t lastInstruction = 0;
int rowsProgrammed = 0;
unsigned int pollsSinceBusy = 0;
size_t idReads = 0;
size_t rowsRead = 0;

unsigned int wordsFor(unsigned int bits)
{
    return (bits + 31) / 32;
}

int record(Op op)
{
    op.mode = sw_mode;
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
            size_t i = std::min(idReads++, device.idcodes.size() - 1);
            buffer[0] = device.idcodes[i];
            break;
        }
        case 0xF0:
            buffer[0] = device.busy(rowsProgrammed - 1, pollsSinceBusy++) & 1U;
            break;
        case 0x73:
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

} // namespace fake

using fake::Kind;
using fake::Op;

int jtag_open()
{
    if (fake::device.openFails)
    {
        fake::record(Op{Kind::open});
        return -1;
    }
    return fake::record(Op{Kind::open});
}

int jtag_close()
{
    return fake::record(Op{Kind::close});
}

unsigned int jtag_get_freq()
{
    fake::record(Op{Kind::getFreq});
    return fake::device.getFreqFails ? 0 : fake::device.frequency;
}

int jtag_set_freq(int freq)
{
    return fake::record(Op{Kind::setFreq, static_cast<uint32_t>(freq)});
}

int jtag_run_test_idle(uint8_t reset, uint8_t end, uint8_t tck)
{
    return fake::record(Op{Kind::runTest, reset, end, tck});
}

int jtag_sir(uint8_t end, unsigned int bits, uint32_t tdi, uint32_t* tdo)
{
    fake::lastInstruction = tdi;
    if (tdi == 0x70)
    {
        ++fake::rowsProgrammed;
    }
    if (tdi == 0xF0)
    {
        fake::pollsSinceBusy = 0;
    }
    *tdo = 0;
    return fake::record(Op{Kind::ir, tdi, end, bits});
}

int jtag_sdr_write(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    std::vector<uint32_t> words(buffer, buffer + fake::wordsFor(bits));
    return fake::record(Op{Kind::drWrite, bits, end, 0, words});
}

int jtag_sdr_read(uint8_t end, uint16_t bits, uint32_t* buffer)
{
    std::vector<uint32_t> handed(buffer, buffer + fake::wordsFor(bits));
    int result = fake::record(Op{Kind::drRead, bits, end, 0, handed});
    if (result == 0)
    {
        fake::answerRead(bits, buffer);
    }
    return result;
}

void wait_ms(unsigned int ms)
{
    fake::record(Op{Kind::wait, ms});
}
