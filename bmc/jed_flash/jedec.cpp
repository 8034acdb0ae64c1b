// SPDX-License-Identifier: Apache-2.0
#include "jedec.hpp"

int debug_mode = 0;

namespace
{

constexpr unsigned int bitsPerWord = 32;

void printSummary(unsigned int taken, const uint32_t* words)
{
    unsigned int index = taken / bitsPerWord;
    printf(" [%i] : %x , Total %d \n", static_cast<int>(index), words[index],
           static_cast<int>(taken));
}

/** Reads one piece the way fgets with a 120-byte buffer does (through the
 *  line end, at most 119 characters), keeping its length; false at end of
 *  file with nothing read. */
bool readPiece(FILE* fp, JedHeaderPiece& piece)
{
    piece.length = 0;
    int c = 0;
    while (piece.length + 1 < jedHeaderPieceSize && (c = fgetc(fp)) != EOF)
    {
        piece.text[piece.length++] = static_cast<char>(c);
        if (c == '\n')
        {
            break;
        }
    }
    piece.text[piece.length] = '\0';
    return piece.length > 0;
}

} // namespace

int jed_skip_header(FILE* fp)
{
    JedHeaderPiece piece;
    jed_skip_to_fuses(fp, debug_mode != 0, piece);
    return 0;
}

bool jed_skip_to_fuses(FILE* fp, bool echo, JedHeaderPiece& piece)
{
    // Pieces of at most 119 characters, so a longer header line arrives in
    // pieces that are each tested for the 'L'.
    while (readPiece(fp, piece))
    {
        if (echo)
        {
            printf("%s \n", piece.text);
        }
        if (piece.text[0] == 'L')
        {
            return true;
        }
    }
    return false;
}

JedRow jed_take_row(FILE* fp, unsigned int bits, uint32_t* words, bool report)
{
    bool debug = report && debug_mode != 0;
    JedRow row{false, 0, 0};
    while (row.taken < bits)
    {
        int c = fgetc(fp);
        if (c == '0' || c == '1')
        {
            unsigned int bit = c == '1' ? 1U : 0U;
            words[row.taken / bitsPerWord] |= bit << (row.taken % bitsPerWord);
            ++row.taken;
            if (debug)
            {
                printf("%d", static_cast<int>(bit));
                if (row.taken % bitsPerWord == 0)
                {
                    unsigned int index = row.taken / bitsPerWord - 1;
                    printf(" [%i] : %x \n", static_cast<int>(index),
                           words[index]);
                }
            }
        }
        else if (c == '\r' || c == '\n')
        {
            continue;
        }
        else if (c == '*')
        {
            row.listEnd = true;
            return row;
        }
        else
        {
            // End of file reads as the byte 0xff, like any other bad byte.
            row.stop = c;
            if (report)
            {
                printf("parser error [%x]\n", static_cast<unsigned char>(c));
            }
            break;
        }
    }
    if (debug)
    {
        printSummary(row.taken, words);
    }
    if (report && row.taken < bits)
    {
        printf("File Error \n");
    }
    return row;
}

int jed_read_row(FILE* fp, unsigned int bits, uint32_t* words)
{
    return jed_take_row(fp, bits, words, true).listEnd ? 1 : 0;
}
