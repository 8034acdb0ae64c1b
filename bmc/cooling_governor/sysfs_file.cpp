// SPDX-License-Identifier: Apache-2.0
#include "sysfs_file.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void DirectoryCloser::operator()(DIR* dir) const
{
    closedir(dir);
}

bool directoryExists(const char* path)
{
    struct stat info
    {};
    // stat follows symbolic links, so a sysfs link to a directory counts as a directory.
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

ssize_t readTextLine(const char* path, char* buffer, size_t capacity)
{
    korv::common::FileDescriptor file(open(path, O_RDONLY));
    // A capacity of 0 is rejected because capacity - 1 would wrap to a huge size.
    if (!file.valid() || capacity == 0)
    {
        return -1;
    }
    // One read call; the last byte of buffer is kept for the terminator.
    ssize_t count = read(file.get(), buffer, capacity - 1);
    if (count < 0)
    {
        buffer[0] = '\0';
        return -1;
    }
    buffer[count] = '\0';
    // e.g. "1e780000.gpio\n" read into 15 bytes becomes 13 characters, and 13 is returned.
    char* newline = std::strchr(buffer, '\n');
    if (newline != nullptr)
    {
        *newline = '\0';
        count = newline - buffer;
    }
    return count;
}
