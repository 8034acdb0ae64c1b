// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading the configuration rows of a JEDEC fuse-map file.
//
// Only the first fuse list is used: everything up to the first line that
// begins with 'L' is skipped, then fuse characters are handed out one
// flash row at a time, packed into 32-bit words in the order in which they
// are shifted into the device (the first character of a row is bit 0 of
// word 0).

#include <cstddef>
#include <cstdint>
#include <cstdio>

/** Process-wide debug switch (-d): only adds output. */
extern int debug_mode;

/** Advances fp past the first line that begins with 'L' (or to the end of
 *  the file). Lines are taken in pieces of at most 119 characters; each
 *  piece counts as a line of its own. Always returns 0. */
int jed_skip_header(FILE* fp);

/** Size of the buffer the header is read through (pieces of at most 119
 *  characters and the terminating zero). */
constexpr size_t jedHeaderPieceSize = 120;

/** One piece of a header line, with its length: a NUL byte in the file
 *  stays part of the piece. */
struct JedHeaderPiece
{
    char text[jedHeaderPieceSize];
    size_t length;
};

/** The header skip itself: echo prints each piece as jed_skip_header does
 *  in debug mode; piece receives the last piece read. Returns whether a
 *  piece beginning with 'L' was found. */
bool jed_skip_to_fuses(FILE* fp, bool echo, JedHeaderPiece& piece);

/** How a row read ended. */
struct JedRow
{
    bool listEnd;       // the '*' closing the fuse list was met
    unsigned int taken; // fuse characters taken into the row
    int stop;           // the bad byte (or EOF) that cut the row short,
                        // when taken < bits and not listEnd
};

/** Reads the next bits fuse characters into words (cleared by the
 *  caller). report: print what jed_read_row prints (debug lines, parser
 *  errors); without it nothing is printed. */
JedRow jed_take_row(FILE* fp, unsigned int bits, uint32_t* words, bool report);

/** Reads the next bits fuse characters into words, which the caller has
 *  cleared. Line ends are skipped; any other character than '0', '1' or
 *  '*' ends the row early with a message. words must hold bits / 32 + 1
 *  entries: the debug summary shows the word after a full row.
 *  Returns 1 when the '*' closing the fuse list was met, otherwise 0. */
int jed_read_row(FILE* fp, unsigned int bits, uint32_t* words);
