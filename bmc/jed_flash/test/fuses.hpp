// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small helpers for tests that build JEDEC fixtures.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuses
{

/** Packs a row of '0'/'1' the way a data scan shifts it: character k is
 *  bit k % 32 of word k / 32. */
inline std::vector<uint32_t> packed(const std::string& row)
{
    std::vector<uint32_t> words((row.size() + 31) / 32, 0);
    for (size_t k = 0; k < row.size(); ++k)
    {
        if (row[k] == '1')
        {
            words[k / 32] |= 1U << (k % 32);
        }
    }
    return words;
}

/** A 128-fuse row that differs from row to row. */
inline std::string patternRow(unsigned int index)
{
    std::string row(128, '0');
    for (unsigned int k = 0; k < 128; ++k)
    {
        if ((k * 7 + index * 3) % 11 == 0 || k == index % 128)
        {
            row[k] = '1';
        }
    }
    return row;
}

/** A JEDEC file with rows as its one fuse list, CRLF line ends and no
 *  checksum. */
inline std::string jedecWith(const std::vector<std::string>& rows)
{
    std::string text = "\x02*\r\nNOTE test design*\r\nQF" +
                       std::to_string(rows.size() * 128) +
                       "*\r\nF0*\r\nL000000\r\n";
    for (const std::string& row : rows)
    {
        text += row + "\r\n";
    }
    return text + "*\r\n\x03"
                  "0000";
}

/** A stream over text, standing in for the file the command line opens. */
inline FILE* streamOf(const std::string& text)
{
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

/** The bytes of a base64 text. */
inline std::string fromBase64(const std::string& text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned int bits = 0;
    unsigned int held = 0;
    for (char c : text)
    {
        size_t value = alphabet.find(c);
        if (value == std::string::npos)
        {
            continue; // padding
        }
        held = (held << 6 | static_cast<unsigned int>(value)) & 0xFFFFFFU;
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            bytes += static_cast<char>((held >> bits) & 0xFFU);
        }
    }
    return bytes;
}

struct HostileFile
{
    const char* name;
    const char* base64;
};

/** Whole JEDEC files (base64) that were once programmed although the
 *  image programmed was not the one checked, or not checkable at all. */
inline constexpr HostileFile hostileFiles[] = {
    // A fuse count of 2^32 - 1 wrapped the map's size to 0 bytes on
    // 32-bit builds: a crash, or a heap overflow and then success.
    {"QF 2^32-1", "AioKUUY0Mjk0OTY3Mjk1KgpMMAoxKgpDMDAwMCoKAw=="},
    {"second QF 2^32-1, fuse 4000",
     "AioKUUYxNioKTDAKMSoKUUY0Mjk0OTY3Mjk1KgpMNDAwMAoxKgpDMDAwMCoKAw=="},
    // The checksum covered other data than the row programmed.
    {"F without its '*' swallows the list",
     "AioKUUY4KgpGMApMMAoxMTExMDAwMCoKQzAwMDAqCgM="},
    {"two L0 fields, the first programmed, the second summed",
     "AioKUUY4KgpGMCoKTDAKMTExMTAwMDAqCkwwCjAwMDAwMDAwKgpDMDAwMCoKAw=="},
    {"list inside a NOTE field", "AioKTk9URSB4CkwwCjExMTEqCkMwMDAwKgoD"},
    // A NUL byte on the L line hid the fuses written there.
    {"NUL on the L line", "AioKTDAAMDEwMTAxMDEKMTExMSoKAw=="},
};

} // namespace fuses
