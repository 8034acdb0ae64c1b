// SPDX-License-Identifier: Apache-2.0
#include "jedec_check.hpp"

#include "jedec.hpp"

#include <vector>

namespace
{

constexpr int stx = 0x02;
constexpr int etx = 0x03;

// Without a fuse count (QF field) the map grows with the L fields, up to
// this many fuses; the largest parts of the family have a few million.
constexpr unsigned long maxFusesWithoutCount = 1UL << 24;

constexpr unsigned int checksumDigits = 4;

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

int hexValue(int c)
{
    if (isDigit(c))
    {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}

/** Skips the rest of a field, through its '*'. */
void skipField(FILE* fp)
{
    int c = 0;
    while ((c = fgetc(fp)) != EOF && c != '*')
    {}
}

/** Reads a decimal number that starts with first; leaves the character
 *  after it in the stream. Saturates instead of overflowing. */
unsigned long readDecimal(FILE* fp, int first)
{
    constexpr unsigned long saturated = 0xFFFFFFFFUL;
    unsigned long value = 0;
    int c = first;
    while (isDigit(c))
    {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > saturated)
        {
            value = saturated;
        }
        c = fgetc(fp);
    }
    if (c != EOF)
    {
        ungetc(c, fp);
    }
    return value;
}

/** The line that opens the list holds only 'L' and the address: fuses
 *  written after the address would be skipped with the line and the rows
 *  would shift. Returns the first character that does not belong. */
int addressLineExtra(const char* piece)
{
    const char* c = piece + 1;
    while (isDigit(*c))
    {
        ++c;
    }
    if (*c == '\r')
    {
        ++c;
    }
    return *c == '\n' || *c == '\0' ? 0 : static_cast<unsigned char>(*c);
}

/** The check of the list the row reader uses, read the way it reads it. */
JedecCheck checkReaderList(FILE* fp)
{
    JedecCheck check;
    rewind(fp);
    char piece[jedHeaderPieceSize];
    if (jed_skip_to_fuses(fp, false, piece))
    {
        int extra = addressLineExtra(piece);
        if (extra != 0)
        {
            check.fault = JedecFault::badFuseCharacter;
            check.character = static_cast<unsigned int>(extra);
            return check;
        }
    }
    unsigned long fuses = 0;
    for (;;)
    {
        int c = fgetc(fp);
        if (c == '0' || c == '1')
        {
            ++fuses;
        }
        else if (c == '\r' || c == '\n')
        {
            continue;
        }
        else if (c == '*')
        {
            return check;
        }
        else
        {
            check.fault = c == EOF ? JedecFault::listNotClosed
                                   : JedecFault::badFuseCharacter;
            check.character = static_cast<unsigned char>(c);
            check.fuse = fuses;
            return check;
        }
    }
}

/** Every fuse of the file, as its fields define it: the default state of
 *  the F field, then the L fields over it. */
class FuseMap
{
public:
    void setCount(unsigned long count)
    {
        count_ = count;
        haveCount_ = true;
    }
    void setDefault(bool one)
    {
        defaultOne_ = one;
    }

    /** Sets one fuse; false when it lies outside the map. */
    bool set(unsigned long index, bool one)
    {
        unsigned long limit = haveCount_ ? count_ : maxFusesWithoutCount;
        if (index >= limit)
        {
            return false;
        }
        if (!haveCount_ && index >= count_)
        {
            count_ = index + 1;
        }
        if (index / 8 >= bytes_.size())
        {
            unsigned long last = haveCount_ ? (count_ + 7) / 8 : index / 8 + 1;
            bytes_.resize(last, defaultOne_ ? 0xFF : 0x00);
        }
        auto mask = static_cast<uint8_t>(1U << (index % 8));
        if (one)
        {
            bytes_[index / 8] |= mask;
        }
        else
        {
            bytes_[index / 8] &= static_cast<uint8_t>(~mask);
        }
        return true;
    }

    /** Bytes of 8 fuses, the first fuse in the least significant bit,
     *  summed modulo 65536. */
    uint16_t checksum() const
    {
        unsigned int sum = 0;
        unsigned long byteCount = (count_ + 7) / 8;
        for (unsigned long i = 0; i < byteCount; ++i)
        {
            unsigned int byte = i < bytes_.size() ? bytes_[i]
                                : defaultOne_     ? 0xFFU
                                                  : 0x00U;
            unsigned long first = i * 8;
            if (count_ - first < 8)
            {
                byte &= (1U << (count_ - first)) - 1U;
            }
            sum += byte;
        }
        return static_cast<uint16_t>(sum & 0xFFFFU);
    }

private:
    std::vector<uint8_t> bytes_;
    unsigned long count_ = 0;
    bool haveCount_ = false;
    bool defaultOne_ = false;
};

/** Reads an L field after its 'L' into map; returns the first fault. */
JedecCheck readFuseField(FILE* fp, FuseMap& map)
{
    JedecCheck check;
    unsigned long address = readDecimal(fp, fgetc(fp));
    unsigned long offset = 0;
    int c = 0;
    while ((c = fgetc(fp)) != EOF && c != '*')
    {
        if (isBlank(c))
        {
            continue;
        }
        bool fuse = c == '0' || c == '1';
        bool inside = !fuse || map.set(address + offset, c == '1');
        if (check.fault == JedecFault::none && (!fuse || !inside))
        {
            check.fault =
                fuse ? JedecFault::fuseOutsideMap : JedecFault::badFuseField;
            check.character = static_cast<unsigned char>(c);
            check.fuse = address + offset;
        }
        offset += fuse ? 1 : 0;
    }
    return check;
}

/** Reads a C field after its 'C': exactly four hexadecimal digits. */
bool readChecksumField(FILE* fp, uint16_t& value)
{
    unsigned int digits = 0;
    unsigned int sum = 0;
    bool valid = true;
    int c = 0;
    while ((c = fgetc(fp)) != EOF && c != '*')
    {
        if (isBlank(c))
        {
            continue;
        }
        int digit = hexValue(c);
        if (digit < 0 || digits == checksumDigits)
        {
            valid = false;
            continue;
        }
        sum = sum * 16 + static_cast<unsigned int>(digit);
        ++digits;
    }
    value = static_cast<uint16_t>(sum);
    return valid && digits == checksumDigits && c == '*';
}

/** Skips blanks; returns the first other character (or EOF). */
int nextIdentifier(FILE* fp)
{
    int c = 0;
    while ((c = fgetc(fp)) != EOF && isBlank(c))
    {}
    return c;
}

/** Computes the fuse checksum over the whole file and compares it with
 *  the C field, when the file has one. */
JedecCheck checkFuseChecksum(FILE* fp)
{
    rewind(fp);
    // The transmission starts at STX (the byte is simply part of the first
    // field here); the first field, up to the first '*', is the free-form
    // design specification.
    skipField(fp);

    FuseMap map;
    JedecCheck fieldFault;
    bool haveChecksum = false;
    bool checksumValid = true;
    uint16_t stated = 0;
    for (;;)
    {
        int id = nextIdentifier(fp);
        if (id == EOF || id == etx)
        {
            break;
        }
        if (id == 'L')
        {
            JedecCheck field = readFuseField(fp, map);
            if (fieldFault.fault == JedecFault::none)
            {
                fieldFault = field;
            }
        }
        else if (id == 'C')
        {
            haveChecksum = true;
            checksumValid = readChecksumField(fp, stated);
        }
        else if (id == 'F')
        {
            int state = nextIdentifier(fp);
            map.setDefault(state == '1');
            if (state != '*')
            {
                skipField(fp);
            }
        }
        else if (id == 'Q')
        {
            int kind = fgetc(fp);
            if (kind == 'F')
            {
                map.setCount(readDecimal(fp, fgetc(fp)));
            }
            if (kind != '*')
            {
                skipField(fp);
            }
        }
        else if (id != '*' && id != stx)
        {
            skipField(fp);
        }
    }

    JedecCheck check;
    if (!haveChecksum)
    {
        return check;
    }
    if (fieldFault.fault != JedecFault::none)
    {
        return fieldFault;
    }
    if (!checksumValid)
    {
        check.fault = JedecFault::badChecksumField;
        return check;
    }
    check.computed = map.checksum();
    check.stated = stated;
    if (check.computed != check.stated)
    {
        check.fault = JedecFault::checksumMismatch;
    }
    return check;
}

} // namespace

JedecCheck jed_check_file(FILE* fp)
{
    JedecCheck check = checkReaderList(fp);
    if (check.fault == JedecFault::none)
    {
        check = checkFuseChecksum(fp);
    }
    return check;
}

void jed_report_check(const JedecCheck& check, unsigned int rowBits)
{
    const char* untouched = "nothing was erased or programmed";
    unsigned long row = check.fuse / rowBits;
    switch (check.fault)
    {
        case JedecFault::none:
            break;
        case JedecFault::badFuseCharacter:
            fprintf(stderr,
                    "JEDEC file refused: character [%x] in the fuse list "
                    "(row %lu, fuse %lu); %s\n",
                    check.character, row, check.fuse % rowBits, untouched);
            break;
        case JedecFault::listNotClosed:
            fprintf(stderr,
                    "JEDEC file refused: the fuse list ends before its '*' "
                    "(after %lu fuses); %s\n",
                    check.fuse, untouched);
            break;
        case JedecFault::badFuseField:
            fprintf(stderr,
                    "JEDEC file refused: character [%x] in an L field, at "
                    "fuse %lu; %s\n",
                    check.character, check.fuse, untouched);
            break;
        case JedecFault::fuseOutsideMap:
            fprintf(stderr,
                    "JEDEC file refused: fuse %lu of an L field lies "
                    "outside the fuse map; %s\n",
                    check.fuse, untouched);
            break;
        case JedecFault::badChecksumField:
            fprintf(stderr,
                    "JEDEC file refused: its fuse checksum (C field) is not "
                    "four hexadecimal digits; %s\n",
                    untouched);
            break;
        case JedecFault::checksumMismatch:
            fprintf(stderr,
                    "JEDEC file refused: fuse checksum %04X, the file states "
                    "%04X; %s\n",
                    check.computed, check.stated, untouched);
            break;
    }
}
