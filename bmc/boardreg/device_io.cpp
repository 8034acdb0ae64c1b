// SPDX-License-Identifier: Apache-2.0
#include "device_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace boardreg
{

int SystemDeviceIo::open(const char* path, int flags)
{
    return ::open(path, flags);
}

int SystemDeviceIo::ioctl(int fd, unsigned long request, void* arg)
{
    return ::ioctl(fd, request, arg);
}

void SystemDeviceIo::close(int fd)
{
    ::close(fd);
}

} // namespace boardreg
