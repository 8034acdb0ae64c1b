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
//     other data ever reaches the flash;
//   - for a command line of plain words (-s, -d, -e, -i, and -f with the
//     word after it), a model written here says what becomes of the
//     frequencies: a negative one ends the run with status 1 before any
//     JTAG request; otherwise, once the device is open and its clock read,
//     the last one is set, at most INT_MAX however far past 64 bits its
//     digits run, and 0 sets none.

#include "cli.hpp"
#include "jtag_standin.hpp"

#include <algorithm>
#include <climits>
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

/** A frequency argument as the C library's conversions read it: blanks,
 *  a sign, decimal digits, anything after them; no digits read as 0. The
 *  magnitude stops growing once past INT_MAX, which is all that counts. */
long long frequencyOf(const std::string& text)
{
    const std::string blanks = " \t\n\v\f\r";
    size_t i = 0;
    while (i < text.size() && blanks.find(text[i]) != std::string::npos)
    {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > INT_MAX)
        {
            magnitude = static_cast<long long>(INT_MAX) + 1;
        }
    }
    return negative ? -magnitude : magnitude;
}

/** What a command line of plain words does with frequencies. */
struct FrequencyModel
{
    bool plain = false;   // the model applies
    bool refused = false; // a negative frequency stops the run
    int frequency = 0;    // the frequency to set, 0 for none
};

FrequencyModel frequencyModel(const std::vector<std::string>& words)
{
    FrequencyModel model;
    for (size_t i = 1; i < words.size(); ++i)
    {
        const std::string& w = words[i];
        if (w == "-f" && i + 1 < words.size())
        {
            const long long f = frequencyOf(words[++i]);
            if (f < 0)
            {
                model.refused = true;
                break; // the rest is never read
            }
            model.frequency = static_cast<int>(std::min<long long>(f, INT_MAX));
        }
        else if (w != "-s" && w != "-d" && w != "-e" && w != "-i")
        {
            return FrequencyModel{};
        }
    }
    model.plain = true;
    return model;
}

/** Checks the model's frequency against what the stand-in was asked. */
void checkFrequency(const FrequencyModel& model, int status, bool clockRead)
{
    if (!model.plain)
    {
        return;
    }
    if (model.refused)
    {
        if (status != 1 || standin::allRequests != 0)
        {
            standin::fail("a negative frequency: status %d, %zu requests",
                          status, standin::allRequests);
        }
        return;
    }
    const size_t sets = clockRead && model.frequency != 0 ? 1 : 0;
    if (standin::frequencySets != sets ||
        (sets == 1 && standin::frequency != model.frequency))
    {
        standin::fail("frequency %d set %zu times, the command line asks "
                      "for %d",
                      standin::frequency, standin::frequencySets,
                      model.frequency);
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
    const FrequencyModel model = frequencyModel(words);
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
    checkFrequency(model, status,
                   !standin::device.openFails &&
                       !standin::device.frequencyFails);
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
