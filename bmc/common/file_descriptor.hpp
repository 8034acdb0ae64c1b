// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace korv::common
{

/** Owns one file descriptor and closes it when it goes out of scope: the
 *  one owner of every descriptor the BMC programs open. A negative
 *  descriptor (a failed open) is held but never closed, so the caller can
 *  still return it as the failure. Move-only: one owner. */
class FileDescriptor
{
public:
    /** Owns nothing, as a device not opened yet. */
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd)
    {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;

    int get() const
    {
        return fd_;
    }
    bool valid() const
    {
        return fd_ >= 0;
    }

    /** Closes the descriptor now, for a caller that reports the result;
     *  the owner then owns nothing. close()'s result, or -1 with errno
     *  EBADF when nothing is owned. */
    int close();

private:
    /** Closes what is owned, if anything; close()'s result, or 0. */
    int closeOwned();

    int fd_ = -1;
};

} // namespace korv::common
