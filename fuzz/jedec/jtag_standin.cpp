// SPDX-License-Identifier: Apache-2.0
#include "jtag_standin.hpp"

#include "delay.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

namespace standin
{

Device device;
size_t requests = 0;
size_t allRequests = 0;
bool failed = false;
size_t rowsWritten = 0;
bool erased = false;
size_t frequencySets = 0;
int frequency = 0;
uint32_t flash[maxRows][rowWords];

namespace
{

uint32_t instruction = 0;
size_t readAddress = 0;
size_t writeAddress = 0;
unsigned int busyLeft = 0; // busy polls left of the row last written
int realStderr = -1;
int devNull = -1;

} // namespace

// Each run starts from blank flash and zeroed counters; a row count above maxRows aborts, since
// the flash array holds only maxRows rows.
void reset(const Device& figures)
{
    device = figures;
    if (device.rows > maxRows)
    {
        abort();
    }
    requests = 0;
    allRequests = 0;
    failed = false;
    rowsWritten = 0;
    erased = false;
    frequencySets = 0;
    frequency = 0;
    readAddress = 0;
    writeAddress = 0;
    busyLeft = 0;
    instruction = 0;
    memset(flash, 0, sizeof(flash));
}

// Fuse 130 is row 1, bit 2, so bit 2 of word 0; fuses past device.rows read as 0.
bool fuse(size_t index)
{
    size_t row = index / 128;
    size_t bit = index % 128;
    return row < device.rows &&
           ((flash[row][bit / 32] >> (bit % 32)) & 1U) != 0;
}

namespace
{

/** Counts a JTAG request; false when it is the one that fails. */
bool request()
{
    ++requests;
    // The post-increment numbers requests from 0, so failRequest 0 fails the very first one. Only
    // that one request fails, but failed stays set until the next reset.
    if (allRequests++ == device.failRequest)
    {
        failed = true;
        return false;
    }
    return true;
}

} // namespace

// stdout goes to /dev/null for the whole run, flushed first so earlier output is not lost.
// Sanitizer reports go to a copy of the real stderr, so they still show while Quiet is active.
void silenceOutput()
{
    devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    realStderr = dup(STDERR_FILENO);
    if (devNull < 0 || realStderr < 0)
    {
        abort();
    }
    fflush(stdout);
    dup2(devNull, STDOUT_FILENO);
    __sanitizer_set_report_fd(
        reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
}

// stderr is silenced only while a Quiet lives; the flush comes before each dup2 so buffered text
// reaches the descriptor it was written for.
Quiet::Quiet()
{
    fflush(stderr);
    dup2(devNull, STDERR_FILENO);
}

Quiet::~Quiet()
{
    fflush(stderr);
    dup2(realStderr, STDERR_FILENO);
}

// Writes to the saved stderr, so the message shows even inside Quiet; abort makes the fuzzer
// record the input.
void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    dprintf(realStderr, "invariant broken: ");
    vdprintf(realStderr, format, args);
    dprintf(realStderr, "\n");
    va_end(args);
    abort();
}

int Jtag::open(JtagMode /*mode*/)
{
    return request() && !device.openFails ? 0 : -1;
}

int Jtag::close()
{
    return request() ? 0 : -1;
}

unsigned int Jtag::getFreq()
{
    return request() && !device.frequencyFails ? 25000000 : 0;
}

int Jtag::setFreq(int freq)
{
    if (!request())
    {
        return -1;
    }
    ++frequencySets;
    frequency = freq;
    return 0;
}

int Jtag::runTestIdle(uint8_t /*reset*/, uint8_t /*end*/, uint8_t /*tck*/)
{
    return request() ? 0 : -1;
}

int Jtag::sir(uint8_t /*end*/, unsigned int bits, uint32_t tdi, uint32_t* tdo)
{
    if (!request() || bits > 32)
    {
        return -1;
    }
    instruction = tdi;
    if (tdi == 0x46) // LSC_INIT_ADDRESS
    {
        readAddress = 0;
        writeAddress = 0;
    }
    *tdo = 0;
    return 0;
}

int Jtag::sdrWrite(uint8_t /*end*/, uint16_t bits, uint32_t* buffer)
{
    if (!request())
    {
        return -1;
    }
    // A 128-bit shift under 0x70 stores the next row and arms that row's busy polls. A row beyond
    // the device's count is an invariant failure.
    if (instruction == 0x70 && bits == 128)
    {
        if (writeAddress >= device.rows)
        {
            fail("row %zu programmed, the flash has %u", writeAddress,
                 device.rows);
        }
        busyLeft = writeAddress == device.busyRow ? device.busyPolls : 0;
        memcpy(flash[writeAddress++], buffer, sizeof(flash[0]));
        ++rowsWritten;
    }
    // Any 8-bit shift of 0x0E under 0x0E clears every row at once.
    if (instruction == 0x0E && bits == 8 && buffer[0] == 0x0E)
    {
        memset(flash, 0, sizeof(flash)); // flash erase
        erased = true;
    }
    return 0;
}

int Jtag::sdrRead(uint8_t /*end*/, uint16_t bits, uint32_t* buffer)
{
    if (!request())
    {
        return -1;
    }
    switch (instruction)
    {
        case 0xE0:
            buffer[0] = device.idcode;
            break;
        case 0xF0:
            // With busyPolls 3 on the busy row, three status reads return 1, then every read
            // returns 0.
            buffer[0] = busyLeft > 0 ? 1 : 0;
            busyLeft -= busyLeft > 0 ? 1 : 0;
            break;
        case 0x73:
            // A read of another width, or past the last row, leaves the buffer as it was and does
            // not advance the address.
            if (bits == 128 && readAddress < device.rows)
            {
                memcpy(buffer, flash[readAddress], sizeof(flash[0]));
                if (readAddress == device.wrongRow)
                {
                    // wrongBit 70 flips bit 6 of word 2; the modulo keeps the word index inside
                    // the row.
                    buffer[device.wrongBit / 32 % rowWords] ^=
                        1U << (device.wrongBit % 32);
                }
                ++readAddress;
            }
            break;
        default:
            break;
    }
    return 0;
}

} // namespace standin

void wait_ms(unsigned int /*ms*/)
{
    // No time passes. Waits add to requests but not to allRequests, so they never shift which
    // request fails.
    ++standin::requests; // a wait cannot fail, but it is counted
}
