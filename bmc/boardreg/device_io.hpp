// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two system calls boardreg makes on its device nodes, behind one
// interface so that the tool's flow can run against a stand-in board. What
// is opened is owned by the caller and closed when its owner goes.

#include "file_descriptor.hpp"

namespace boardreg
{

using korv::common::FileDescriptor;

class DeviceIo
{
public:
    /** The node opened with flags; on failure, an owner of -1 with errno
     *  set. */
    virtual FileDescriptor open(const char* path, int flags) = 0;
    /** Returns >= 0, or -1 with errno set. */
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;

protected:
    // Never deleted through this interface: no virtual destructor, which
    // keeps the tool free of the C++ runtime library.
    ~DeviceIo() = default;
};

/** The real system calls. */
class SystemDeviceIo final : public DeviceIo
{
public:
    FileDescriptor open(const char* path, int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
};

} // namespace boardreg
