// SPDX-License-Identifier: Apache-2.0
#include "jedec.hpp"

int debug_mode = 0;

namespace
{

constexpr int bitsPerWord = 32;

void printSummary(unsigned int taken, const uint32_t* words)
{
    unsigned int index = taken / bitsPerWord;
    printf(" [%i] : %x , Total %d \n", static_cast<int>(index), words[index],
           static_cast<int>(taken));
}

} // namespace

int jed_skip_header(FILE* fp)
{
    char piece[jedHeaderPieceSize];
    jed_skip_to_fuses(fp, debug_mode != 0, piece);
    return 0;
}

bool jed_skip_to_fuses(FILE* fp, bool echo, char* piece)
{
    // fgets takes at most 119 characters per piece, so a longer header line
    // arrives in pieces that are each tested for the 'L'.
    piece[0] = '\0';
    while (fgets(piece, jedHeaderPieceSize, fp) != nullptr)
    {
        if (echo)
        {
            printf("%s \n", piece);
        }
        if (piece[0] == 'L')
        {
            return true;
        }
    }
    return false;
}

int jed_read_row(FILE* fp, unsigned int bits, uint32_t* words)
{
    unsigned int taken = 0;
    while (taken < bits)
    {
        // End of file reads as the byte 0xff, like any other bad byte.
        auto byte = static_cast<unsigned char>(fgetc(fp));
        if (byte == '0' || byte == '1')
        {
            unsigned int bit = byte == '1' ? 1U : 0U;
            words[taken / bitsPerWord] |= bit << (taken % bitsPerWord);
            ++taken;
            if (debug_mode != 0)
            {
                printf("%d", static_cast<int>(bit));
                if (taken % bitsPerWord == 0)
                {
                    unsigned int index = taken / bitsPerWord - 1;
                    printf(" [%i] : %x \n", static_cast<int>(index),
                           words[index]);
                }
            }
        }
        else if (byte == '\r' || byte == '\n')
        {
            continue;
        }
        else if (byte == '*')
        {
            return 1;
        }
        else
        {
            printf("parser error [%x]\n", byte);
            break;
        }
    }
    if (debug_mode != 0)
    {
        printSummary(taken, words);
    }
    if (taken < bits)
    {
        printf("File Error \n");
    }
    return 0;
}
