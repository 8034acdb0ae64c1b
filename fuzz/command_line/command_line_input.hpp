// SPDX-License-Identifier: Apache-2.0
#pragma once

// An argument vector taken from fuzzer input, for the command-line targets
// of the tools: the bytes are split at NUL bytes into the words after the
// program's name; no bytes, no words.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korv::fuzz
{

class CommandLine
{
public:
    CommandLine(const char* program, const uint8_t* data, std::size_t size) :
        words_{program}
    {
        std::string word;
        for (std::size_t i = 0; i < size; ++i)
        {
            if (data[i] == '\0')
            {
                words_.push_back(word);
                word.clear();
            }
            else
            {
                word.push_back(static_cast<char>(data[i]));
            }
        }
        if (size > 0)
        {
            words_.push_back(word);
        }
        for (std::string& w : words_)
        {
            argv_.push_back(w.data());
        }
        argv_.push_back(nullptr);
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    int argc() const
    {
        return static_cast<int>(words_.size());
    }
    char** argv()
    {
        return argv_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

/** Where the tools' messages go while fuzzing: nowhere. */
inline FILE* sink()
{
    static FILE* devNull = std::fopen("/dev/null", "w");
    return devNull;
}

} // namespace korv::fuzz
