// SPDX-License-Identifier: Apache-2.0
#pragma once

// Stand-ins for open and ioctl, linked into the JTAG layer's test: the
// device node is answered by a spare descriptor, and every ioctl on it is
// recorded, decoded from the request layouts the driver documents (field
// offsets written out here, pointers as wide as the platform's).

#include <cstdint>
#include <string>
#include <vector>

namespace interpose
{

struct Request
{
    unsigned long number = 0;
    uintptr_t arg = 0;
    uint32_t mode = 0;
    uint8_t reset = 0;           // run-test
    uint8_t tck = 0;             // run-test
    uint8_t end = 0;             // run-test, instruction and data scans
    uint16_t length = 0;         // scans
    uint8_t direction = 0;       // data scan
    uint32_t tdi = 0;            // instruction scan: the word tdi points to
    uintptr_t tdo = 0;           // instruction scan: the pointer itself
    uintptr_t data = 0;          // data scan: the pointer itself
    std::vector<uint32_t> words; // data scan: the buffer as handed over
    uint32_t freqWord = 0;       // get-frequency: the word as handed over
};

struct State
{
    bool nodeMissing = false;
    int failErrno = 0; // ioctls on the node fail with it when set
    int fd = -1;       // the descriptor handed out for the node
    std::string openedPath;
    int openedFlags = 0;
    uint32_t frequency = 0; // written by get-frequency
    uint32_t captured = 0;  // written into word 0 of read buffers and tdo
    std::vector<Request> requests;
};

extern State state;

void reset();

} // namespace interpose
