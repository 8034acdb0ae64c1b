// SPDX-License-Identifier: Apache-2.0
#pragma once

// The three system calls boardreg makes on its device nodes, behind one
// interface so that the tool's flow can run against a stand-in board.

namespace boardreg
{

class DeviceIo
{
public:
    /** Returns a descriptor, or -1 with errno set. */
    virtual int open(const char* path, int flags) = 0;
    /** Returns >= 0, or -1 with errno set. */
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;

protected:
    // Never deleted through this interface: no virtual destructor, which
    // keeps the tool free of the C++ runtime library.
    ~DeviceIo() = default;
};

/** The real system calls. */
class SystemDeviceIo final : public DeviceIo
{
public:
    int open(const char* path, int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void close(int fd) override;
};

/** An open device node, closed when it goes out of scope. */
class Descriptor
{
public:
    Descriptor(DeviceIo& io, const char* path, int flags) :
        io_(io), fd_(io.open(path, flags))
    {}
    ~Descriptor()
    {
        if (fd_ >= 0)
        {
            io_.close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool isOpen() const
    {
        return fd_ >= 0;
    }
    /** The request's result: >= 0, or -1 with errno set. */
    int request(unsigned long number, void* arg)
    {
        return io_.ioctl(fd_, number, arg);
    }

private:
    DeviceIo& io_;
    int fd_;
};

} // namespace boardreg
