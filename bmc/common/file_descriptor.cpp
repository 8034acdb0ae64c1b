// SPDX-License-Identifier: Apache-2.0
#include "file_descriptor.hpp"

#include <cerrno>
#include <unistd.h>

namespace korv::common
{

FileDescriptor::~FileDescriptor()
{
    closeOwned();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other)
    {
        closeOwned();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int FileDescriptor::close()
{
    if (fd_ < 0)
    {
        errno = EBADF;
        return -1;
    }
    return closeOwned();
}

int FileDescriptor::closeOwned()
{
    // A scope's end must not touch errno when nothing is owned: the caller
    // may be about to report it.
    if (fd_ < 0)
    {
        return 0;
    }
    // Given up whatever close() says: after a failed close the descriptor
    // is unspecified, and closing it again could close another file's.
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
}

} // namespace korv::common
