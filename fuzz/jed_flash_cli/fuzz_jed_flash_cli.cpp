// SPDX-License-Identifier: Apache-2.0
// jed_flash's command line, whole, over a recording JTAG stand-in.
//
// The input is split at NUL bytes into the words of argv (the first byte
// chooses how the stand-in device behaves). Words are file names in a
// private folder: "jed" (a design the check accepts), "bad" (a damaged
// one), "dir", "empty", "null" and "zero" (/dev/null, /dev/zero); a '/'
// in a word becomes '_', so nothing outside that folder is reached.
//
// Invariants, beyond "no crash":
//   - every run ends with a defined status: 0, 1, or 255 only when the
//     device answers another ID code;
//   - every row programmed is the accepted design's row of that index: no
//     other data ever reaches the flash.

#include "cli.hpp"
#include "jtag_standin.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t maxWords = 24;
constexpr size_t maxWordLength = 256;

// Three rows of the design; the rest of the rows are zeros.
const char* const designRows[] = {
    "1000000000000000000000000000000000000000000000000000000000000001"
    "0000000000000000000000000000000000000000000000000000000000000011",
    "0101010101010101010101010101010101010101010101010101010101010101"
    "0101010101010101010101010101010101010101010101010101010101010101",
    "1111111100000000111111110000000011111111000000001111111100000000"
    "1111111100000000111111110000000011111111000000001111111100000000",
};

uint32_t designWord(size_t row, size_t word)
{
    if (row >= std::size(designRows))
    {
        return 0;
    }
    uint32_t value = 0;
    for (size_t k = 0; k < 32; ++k)
    {
        value |= (designRows[row][word * 32 + k] == '1' ? 1U : 0U) << k;
    }
    return value;
}

void writeFile(const char* name, const std::string& text)
{
    FILE* fp = fopen(name, "wb");
    if (fp == nullptr || fwrite(text.data(), 1, text.size(), fp) != text.size())
    {
        abort();
    }
    fclose(fp);
}

int folder = -1;       // the private folder, where the tool runs
int fuzzerFolder = -1; // where the fuzzer runs (its corpus paths)
std::string folderPath;

constexpr const char* folderFiles[] = {"jed", "bad", "empty", "null", "zero"};

/** Removes the private folder when the fuzzer ends its run. */
void removeFolder()
{
    for (const char* name : folderFiles)
    {
        unlinkat(folder, name, 0);
    }
    unlinkat(folder, "dir", AT_REMOVEDIR);
    rmdir(folderPath.c_str());
}

/** The private folder with the files the words may name, in TMPDIR (the
 *  test command points it at a scratch folder). */
void prepareFolder()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/fuzz_jed_flash_cli.XXXXXX";
    fuzzerFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fuzzerFolder < 0 || mkdtemp(pattern.data()) == nullptr ||
        chdir(pattern.c_str()) != 0)
    {
        abort();
    }
    folderPath = pattern;
    std::string design = "\x02*\r\nQF384*\r\nF0*\r\nL000000\r\n";
    for (const char* row : designRows)
    {
        design += std::string(row) + "\r\n";
    }
    design += "*\r\n\x03"
              "0000";
    writeFile("jed", design);
    writeFile("bad", "\x02*\r\nL0\r\n0101 0101\r\n*\r\n");
    writeFile("empty", "");
    if (mkdir("dir", 0700) != 0 || symlink("/dev/null", "null") != 0 ||
        symlink("/dev/zero", "zero") != 0)
    {
        abort();
    }
    folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || fchdir(fuzzerFolder) != 0 || atexit(removeFolder) != 0)
    {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    standin::silenceOutput();
    prepareFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    standin::reset();
    uint8_t behaviour = data[0];
    standin::device.openFails = (behaviour & 1U) != 0;
    standin::device.frequencyFails = (behaviour & 2U) != 0;
    bool otherId = (behaviour & 4U) != 0;
    if (otherId)
    {
        standin::device.idcode = 0x0000BEEF;
    }

    std::vector<std::string> words = {"jed_flash"};
    std::string word;
    for (size_t i = 1; i <= size && words.size() < maxWords; ++i)
    {
        if (i == size || data[i] == '\0')
        {
            words.push_back(word);
            word.clear();
        }
        else if (word.size() < maxWordLength)
        {
            word += data[i] == '/' ? '_' : static_cast<char>(data[i]);
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words)
    {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    optind = 0; // a fresh option scan for every run
    int status = 0;
    if (fchdir(folder) != 0)
    {
        abort();
    }
    {
        standin::Quiet quiet;
        standin::Jtag jtag;
        status =
            jed_flash_main(static_cast<int>(words.size()), argv.data(), jtag);
        fflush(stdout);
    }
    if (fchdir(fuzzerFolder) != 0)
    {
        abort();
    }
    if (status != 0 && status != 1 && !(status == 255 && otherId))
    {
        standin::fail("exit status %d", status);
    }
    for (size_t r = 0; r < standin::rowsWritten; ++r)
    {
        for (size_t w = 0; w < standin::rowWords; ++w)
        {
            if (standin::flash[r][w] != designWord(r, w))
            {
                standin::fail("row %zu word %zu programmed as %08x", r, w,
                              standin::flash[r][w]);
            }
        }
    }
    return 0;
}
