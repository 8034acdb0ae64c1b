// SPDX-License-Identifier: Apache-2.0
#pragma once

// The check a JEDEC file passes before anything is erased for programming.
//
// The row reader takes the first fuse list as it comes: a bad character
// only shortens a row, and the end of the file only yields zero rows, so a
// damaged file would be written into the device with holes in it. This
// check reads the whole file once beforehand and refuses it when
//   - the fuse list the reader uses holds a character other than '0', '1'
//     and line ends (its 'L' line included: fuses written after the
//     address would be skipped with that line and every row would shift),
//   - that list ends (end of file) before its '*',
//   - the file states a fuse checksum (C field) that differs from the one
//     computed over all its fuses.
// A list that is closed early by its '*' is fine: the rows after it are
// programmed as zeros.

#include <cstdint>
#include <cstdio>

enum class JedecFault
{
    none,
    badFuseCharacter, // in the list the reader uses
    listNotClosed,    // end of file before that list's '*'
    badFuseField,     // a bad character in an L field (checksum files)
    fuseOutsideMap,   // an L field beyond the fuse count (checksum files)
    badChecksumField, // a C field that is not a 16-bit hexadecimal number
    checksumMismatch,
};

struct JedecCheck
{
    JedecFault fault = JedecFault::none;
    unsigned int character = 0; // badFuseCharacter, badFuseField
    unsigned long fuse = 0;     // fuse index where a fault was found
    uint16_t computed = 0;      // checksumMismatch
    uint16_t stated = 0;        // checksumMismatch
};

/** Reads the whole of fp (from its start) and tells whether it may be
 *  programmed. The stream position is left undefined. */
JedecCheck jed_check_file(FILE* fp);

/** Prints why a file was refused, on standard error. */
void jed_report_check(const JedecCheck& check, unsigned int rowBits);
