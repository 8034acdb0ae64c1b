// SPDX-License-Identifier: Apache-2.0
// The descriptor owner closes what it owns exactly once, whoever owns it
// last.

#include "file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace
{

using korv::common::FileDescriptor;

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(FileDescriptor, ClosesAtScopeEnd)
{
    int fd = openNull();
    {
        FileDescriptor owner(fd);
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), fd);
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(FileDescriptor, FailedOpenIsHeldNotClosed)
{
    FileDescriptor owner(-2);
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.get(), -2) << "kept to be returned as the failure";
}

TEST(FileDescriptor, MoveHandsOverOwnership)
{
    int fd = openNull();
    FileDescriptor second(-1);
    {
        FileDescriptor first(fd);
        FileDescriptor moved(std::move(first));
        EXPECT_FALSE(first.valid());
        second = std::move(moved);
    }
    EXPECT_TRUE(isOpen(fd)) << "the moved-from owners did not close it";
    EXPECT_EQ(second.get(), fd);

    int other = openNull();
    second = FileDescriptor(other);
    EXPECT_FALSE(isOpen(fd)) << "assignment closes what was owned";
    EXPECT_TRUE(isOpen(other));
}

} // namespace
