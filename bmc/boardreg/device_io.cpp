// SPDX-License-Identifier: Apache-2.0
#include "device_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

namespace boardreg
{

FileDescriptor SystemDeviceIo::open(const char* path, int flags)
{
    // The result, -1 included, is wrapped as it is; callers test valid().
    return FileDescriptor(::open(path, flags));
}

int SystemDeviceIo::ioctl(int fd, unsigned long request, void* arg)
{
    // Returns the system call's result unchanged.
    return ::ioctl(fd, request, arg);
}

} // namespace boardreg
