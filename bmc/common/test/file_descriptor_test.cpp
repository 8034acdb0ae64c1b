// SPDX-License-Identifier: Apache-2.0
// The descriptor owner closes what it owns exactly once, whoever owns it
// last.

#include "file_descriptor.hpp"

#include <cerrno>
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

TEST(FileDescriptor, ScopeEndWithNothingOwnedLeavesErrno)
{
    errno = EINTR;
    {
        FileDescriptor notOpened;
        FileDescriptor failedOpen(-1);
        EXPECT_FALSE(notOpened.valid());
    }
    EXPECT_EQ(errno, EINTR) << "a failure still to be reported survives";
}

TEST(FileDescriptor, CloseNowGivesTheDescriptorUp)
{
    int fd = openNull();
    FileDescriptor owner(fd);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_FALSE(owner.valid());

    // The number is free again, and the next open may well get it: the
    // owner must not close it a second time, now or at its end.
    FileDescriptor other(openNull());
    errno = 0;
    EXPECT_EQ(owner.close(), -1) << "nothing left to close";
    EXPECT_EQ(errno, EBADF);
    owner = FileDescriptor();
    EXPECT_TRUE(isOpen(other.get()));
}

TEST(FileDescriptor, CloseOfAFailedOpenIsRefused)
{
    FileDescriptor owner(-2);
    errno = 0;
    EXPECT_EQ(owner.close(), -1);
    EXPECT_EQ(errno, EBADF);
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
