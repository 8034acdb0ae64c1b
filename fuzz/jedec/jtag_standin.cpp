// SPDX-License-Identifier: Apache-2.0
#include "jtag_standin.hpp"

#include "delay.hpp"
#include "jtag.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

int sw_mode = 0;

namespace standin
{

Device device;
size_t requests = 0;
size_t rowsWritten = 0;
uint32_t flash[rows][rowWords];

namespace
{

uint32_t instruction = 0;
size_t rowsRead = 0;
int realStderr = -1;
int devNull = -1;

} // namespace

void reset()
{
    device = Device{};
    requests = 0;
    rowsWritten = 0;
    rowsRead = 0;
    instruction = 0;
    memset(flash, 0, sizeof(flash));
}

bool fuse(size_t index)
{
    size_t row = index / 128;
    size_t bit = index % 128;
    return row < rows && ((flash[row][bit / 32] >> (bit % 32)) & 1U) != 0;
}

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

} // namespace standin

using standin::requests;

int jtag_open()
{
    ++requests;
    return standin::device.openFails ? -1 : 0;
}

int jtag_close()
{
    ++requests;
    return 0;
}

unsigned int jtag_get_freq()
{
    ++requests;
    return standin::device.frequencyFails ? 0 : 25000000;
}

int jtag_set_freq(int /*freq*/)
{
    ++requests;
    return 0;
}

int jtag_run_test_idle(uint8_t /*reset*/, uint8_t /*end*/, uint8_t /*tck*/)
{
    ++requests;
    return 0;
}

int jtag_sir(uint8_t /*end*/, unsigned int bits, uint32_t tdi, uint32_t* tdo)
{
    ++requests;
    if (bits > 32)
    {
        return -1;
    }
    standin::instruction = tdi;
    if (tdi == 0x46) // LSC_INIT_ADDRESS
    {
        standin::rowsRead = 0;
    }
    *tdo = 0;
    return 0;
}

int jtag_sdr_write(uint8_t /*end*/, uint16_t bits, uint32_t* buffer)
{
    ++requests;
    if (standin::instruction == 0x70 && bits == 128)
    {
        if (standin::rowsWritten >= standin::rows)
        {
            standin::fail("more than %u rows programmed", standin::rows);
        }
        memcpy(standin::flash[standin::rowsWritten++], buffer,
               sizeof(standin::flash[0]));
    }
    if (standin::instruction == 0x0E && bits == 8 && buffer[0] == 0x0E)
    {
        memset(standin::flash, 0, sizeof(standin::flash)); // flash erase
    }
    return 0;
}

int jtag_sdr_read(uint8_t /*end*/, uint16_t bits, uint32_t* buffer)
{
    ++requests;
    switch (standin::instruction)
    {
        case 0xE0:
            buffer[0] = standin::device.idcode;
            break;
        case 0xF0:
            buffer[0] = 0; // never busy
            break;
        case 0x73:
            if (bits == 128 && standin::rowsRead < standin::rows)
            {
                memcpy(buffer, standin::flash[standin::rowsRead++],
                       sizeof(standin::flash[0]));
            }
            break;
        default:
            break;
    }
    return 0;
}

void wait_ms(unsigned int /*ms*/)
{
    ++requests;
}
