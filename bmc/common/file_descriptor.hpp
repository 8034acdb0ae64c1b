// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace korv::common
{

/** Owns one file descriptor and closes it when it goes out of scope. A
 *  negative descriptor (a failed open) is held but never closed, so the
 *  caller can still return it as the failure. Move-only: one owner. */
class FileDescriptor
{
public:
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

private:
    int fd_;
};

} // namespace korv::common
