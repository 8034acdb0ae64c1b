// SPDX-License-Identifier: Apache-2.0
#include "jedec_file.hpp"

#include "file_descriptor.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t firstCapacity = size_t{64} << 10;

/** Why a file of this type cannot be a JEDEC file; nullptr when it can. */
const char* refusedType(mode_t mode)
{
    if (S_ISDIR(mode))
    {
        return "it is a directory";
    }
    if (S_ISREG(mode) || S_ISFIFO(mode))
    {
        return nullptr;
    }
    return "it is a device or special file, not a JEDEC file";
}

void reportError(const char* path, int error)
{
    fprintf(stderr, "Cannot read '%s': %d, %s\n", path, error, strerror(error));
}

} // namespace

JedecText::~JedecText()
{
    free(data_);
}

long JedecText::readFrom(int fd, size_t limit)
{
    if (size_ >= limit)
    {
        return 0;
    }
    if (size_ == capacity_)
    {
        size_t grown = capacity_ == 0 ? firstCapacity : capacity_ * 2;
        grown = grown < limit ? grown : limit;
        auto* data = static_cast<char*>(realloc(data_, grown));
        if (data == nullptr)
        {
            errno = ENOMEM;
            return -1;
        }
        data_ = data;
        capacity_ = grown;
    }
    ssize_t got = read(fd, data_ + size_, capacity_ - size_);
    if (got > 0)
    {
        size_ += static_cast<size_t>(got);
    }
    return static_cast<long>(got);
}

bool jed_load_file(const char* path, JedecText& text)
{
    // The type is tested before the open, which has side effects on some
    // devices, and again on what was opened.
    struct stat status = {};
    const char* refused = nullptr;
    if (stat(path, &status) == 0 &&
        (refused = refusedType(status.st_mode)) != nullptr)
    {
        fprintf(stderr, "Cannot read '%s': %s\n", path, refused);
        return false;
    }
    korv::common::FileDescriptor fd(
        open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
    {
        int error = errno;
        fprintf(stderr, "Cannot open '%s': %d, %s\n", path, error,
                strerror(error));
        return false;
    }
    if (fstat(fd.get(), &status) != 0)
    {
        reportError(path, errno);
        return false;
    }
    if ((refused = refusedType(status.st_mode)) != nullptr)
    {
        fprintf(stderr, "Cannot read '%s': %s\n", path, refused);
        return false;
    }
    // One byte more than the bound tells an endless input from a full one.
    for (;;)
    {
        long got = text.readFrom(fd.get(), jedMaxFileBytes + 1);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            reportError(path, errno);
            return false;
        }
        if (got == 0)
        {
            return true;
        }
        if (text.size() > jedMaxFileBytes)
        {
            fprintf(stderr,
                    "Cannot read '%s': more than %zu bytes, too long for a "
                    "JEDEC file\n",
                    path, jedMaxFileBytes);
            return false;
        }
    }
}

FILE* jed_open_text(const JedecText& text)
{
    // Read-only: the stream never writes into the bytes.
    return fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
}
