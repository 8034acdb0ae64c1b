// SPDX-License-Identifier: Apache-2.0
#pragma once

// The check a JEDEC file passes before anything is sent to the device for
// programming or verification.
//
// The row reader takes the first fuse list as it comes: a bad character
// only shortens a row, and the end of the file only yields zero rows, so a
// damaged file would be written into the device with holes in it. And the
// reader knows nothing of the file's fields, so what it hands out need not
// be the fuse map the file describes. This check reads the whole file
// twice, the reader's way (the rows as they would be programmed) and the
// JEDEC way (the fuse map: the fuse count, the default state and every L
// field over it), and refuses it when
//   - the fuse list the reader uses holds a character other than '0', '1'
//     and line ends, or its 'L' line holds more than the address and
//     blanks (fuses written there would be skipped with the line),
//   - that list ends (end of file) before its '*',
//   - an L field holds a bad character or a fuse outside the fuse map, or
//     the fuse count (QF field) is above what the tool accepts,
//   - the file states a fuse checksum (C field) that is malformed or
//     differs from the one computed over its fuse map,
//   - the rows as programmed differ from the fuse map in any fuse: every
//     fuse the map holds must be programmed as it is, and nothing else.
// Thus the checksum, when there is one, covers exactly the programmed data.

#include <cstdint>
#include <cstdio>

enum class JedecFault
{
    none,
    badAddressLine, // something else than blanks after the list's address
    addressLineTooLong,
    badFuseCharacter, // in the list the reader uses
    listNotClosed,    // end of file before that list's '*'
    badFuseField,     // a bad character in an L field
    fuseOutsideMap,   // an L field beyond the fuse count (or the bound)
    fuseCountTooLarge,
    noMemory,
    badChecksumField, // a C field that is not a 16-bit hexadecimal number
    checksumMismatch,
    rowsDifferFromMap, // the programmed rows are not the fuse map
    unreadable,        // the stream cannot be rewound or read
};

struct JedecCheck
{
    JedecFault fault = JedecFault::none;
    unsigned int character = 0; // badAddressLine, badFuseCharacter,
                                // badFuseField
    uint64_t fuse = 0;          // fuse index where a fault was found
    uint16_t computed = 0;      // checksumMismatch
    uint16_t stated = 0;        // checksumMismatch
    bool programmed = false;    // rowsDifferFromMap: the programmed state
};

/** The most fuses a file may describe: the fuse count of the supported
 *  device's files (491 264) with room to spare, and a fuse map of at most
 *  512 KiB. */
constexpr uint64_t jedMaxFuses = uint64_t{1} << 22;

/** Reads the whole of fp (from its start) and tells whether rows rows of
 *  rowBits fuses, read from it by the row reader, may be programmed. The
 *  stream position is left undefined. */
JedecCheck jed_check_file(FILE* fp, unsigned int rowBits, unsigned int rows);

/** Prints why a file was refused, on standard error, ending with what was
 *  left alone (such as "nothing was erased or programmed"). */
void jed_report_check(const JedecCheck& check, unsigned int rowBits,
                      const char* untouched);
