// SPDX-License-Identifier: Apache-2.0
#pragma once

// A stream in memory whose text a test reads back: what a tool printed on
// its output or error stream.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korv::test
{

class MemoryStream
{
public:
    MemoryStream() : file_(open_memstream(&data_, &size_))
    {
        if (file_ == nullptr)
        {
            std::abort(); // no memory even for an empty stream
        }
    }
    ~MemoryStream()
    {
        std::fclose(file_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    FILE* file() const
    {
        return file_;
    }
    std::string text()
    {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    FILE* file_;
};

} // namespace korv::test
