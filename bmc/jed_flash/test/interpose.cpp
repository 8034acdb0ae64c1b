// SPDX-License-Identifier: Apache-2.0
// This file must not see the C library's declarations of open and ioctl:
// it defines them.

#include "interpose.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace interpose
{

State state;

namespace
{

// Only opens of this exact path are answered here; every other path goes to the kernel.
constexpr const char* nodePath = "/dev/aspeed-jtag";
// The value openat takes as the current directory, so a relative path resolves as a plain open
// would.
constexpr long atCurrentDirectory = -100;

// Requests are matched by these exact numbers. Any other number is recorded with only number and
// arg.
constexpr unsigned long runTestNumber = 0x40085400UL;
constexpr unsigned long sirNumber = 0xC0145401UL;
constexpr unsigned long sdrNumber = 0xC0105402UL;
constexpr unsigned long setFreqNumber = 0x40045403UL;
constexpr unsigned long getFreqNumber = 0x80045404UL;

// Later offsets depend on this width: the instruction scan's end byte sits at 8 + 16 = 24 on
// 64-bit builds and at 16 on 32-bit builds.
constexpr size_t pointerSize = sizeof(void*);

template <typename T>
T field(const uint8_t* base, size_t offset)
{
    // memcpy reads the field whatever its alignment in the caller's struct.
    T value;
    memcpy(&value, base + offset, sizeof(value));
    return value;
}

uintptr_t pointerAt(const uint8_t* base, size_t offset)
{
    return field<uintptr_t>(base, offset);
}

/** Decodes one request at the offsets of the driver's layouts: mode at 0;
 *  pointers from offset 8, one after the other; the end byte after them. */
Request decode(unsigned long number, uintptr_t arg, bool answer)
{
    Request r;
    r.number = number;
    r.arg = arg;
    auto* base = reinterpret_cast<uint8_t*>(arg);
    switch (number)
    {
        case runTestNumber:
            r.mode = field<uint32_t>(base, 0);
            r.reset = field<uint8_t>(base, 4);
            r.end = field<uint8_t>(base, 5);
            r.tck = field<uint8_t>(base, 6);
            break;
        case sirNumber:
            r.mode = field<uint32_t>(base, 0);
            r.length = field<uint16_t>(base, 4);
            // tdi is followed to the instruction value, while tdo keeps only the address that
            // receives the answer.
            r.tdi = *reinterpret_cast<uint32_t*>(pointerAt(base, 8));
            r.tdo = pointerAt(base, 8 + pointerSize);
            r.end = field<uint8_t>(base, 8 + 2 * pointerSize);
            // When the request will fail, nothing is written back, so the caller's tdo keeps its
            // value.
            if (answer)
            {
                *reinterpret_cast<uint32_t*>(r.tdo) = state.captured;
            }
            break;
        case sdrNumber:
        {
            r.mode = field<uint32_t>(base, 0);
            r.direction = field<uint8_t>(base, 4);
            r.length = field<uint16_t>(base, 6);
            r.data = pointerAt(base, 8);
            r.end = field<uint8_t>(base, 8 + pointerSize);
            auto* words = reinterpret_cast<uint32_t*>(r.data);
            // The copy is made before any answer is written, so it shows the buffer as handed
            // over. A length of 33 copies 2 words.
            r.words.assign(words, words + (r.length + 31) / 32);
            // Only direction 0 gets captured written into word 0; other directions leave the
            // buffer as it was.
            if (answer && r.direction == 0)
            {
                words[0] = state.captured;
            }
            break;
        }
        case setFreqNumber:
            // The frequency travels as the argument itself (r.arg), not
            // through a pointer: nothing to read.
            break;
        case getFreqNumber:
            // The word is recorded before the frequency is written over it.
            r.freqWord = *reinterpret_cast<uint32_t*>(arg);
            if (answer)
            {
                *reinterpret_cast<uint32_t*>(arg) = state.frequency;
            }
            break;
        default:
            break;
    }
    return r;
}

int openPath(const char* path, int flags, va_list args)
{
    mode_t mode = static_cast<mode_t>(va_arg(args, int));
    if (strcmp(path, nodePath) == 0)
    {
        // Path and flags are stored even when the node is reported missing, so tests can check
        // what was asked for.
        state.openedPath = path;
        state.openedFlags = flags;
        if (state.nodeMissing)
        {
            errno = ENOENT;
            return -1;
        }
        // A duplicate of stderr stands in for the node. It is a real descriptor the layer can
        // close, and it is the one ioctl matches against.
        state.fd = dup(STDERR_FILENO);
        return state.fd;
    }
    return static_cast<int>(
        syscall(SYS_openat, atCurrentDirectory, path, flags, mode));
}

} // namespace

void reset()
{
    // The descriptor belongs to the layer under test, which closes it.
    state = State{};
}

} // namespace interpose

extern "C"
{

    int open(const char* path, int flags, ...)
    {
        va_list args;
        va_start(args, flags);
        int fd = interpose::openPath(path, flags, args);
        va_end(args);
        return fd;
    }

    // The large-file name is handled the same way, so callers built with either name reach
    // openPath.
    int open64(const char* path, int flags, ...)
    {
        va_list args;
        va_start(args, flags);
        int fd = interpose::openPath(path, flags, args);
        va_end(args);
        return fd;
    }

    int ioctl(int fd, unsigned long request, ...) noexcept
    {
        va_list args;
        va_start(args, request);
        // Every request is read as one pointer-sized argument. setFreq's frequency arrives this
        // way too and is kept as r.arg.
        auto arg = va_arg(args, uintptr_t);
        va_end(args);
        // Only the node's descriptor is intercepted. Any other descriptor, and any call before the
        // node is opened (fd -1), goes to the kernel.
        if (fd != interpose::state.fd || fd < 0)
        {
            return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
        }
        // A failing request is still recorded and decoded, but with answer false, so nothing is
        // written back to the caller.
        bool fails = interpose::state.failErrno != 0;
        interpose::state.requests.push_back(
            interpose::decode(request, arg, !fails));
        if (fails)
        {
            errno = interpose::state.failErrno;
            return -1;
        }
        return 0;
    }

} // extern "C"
