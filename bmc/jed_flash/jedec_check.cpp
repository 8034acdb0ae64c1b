// SPDX-License-Identifier: Apache-2.0
#include "jedec_check.hpp"

#include "jedec.hpp"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int stx = 0x02;
constexpr int etx = 0x03;

constexpr unsigned int checksumDigits = 4;
constexpr unsigned int bitsPerWord = 32;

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

uint64_t addSaturated(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

JedecCheck faultAt(JedecFault fault, uint64_t fuse, unsigned int character = 0)
{
    JedecCheck check;
    check.fault = fault;
    check.fuse = fuse;
    check.character = character;
    return check;
}

/** The bits of byte index that lie below total. */
unsigned int byteMask(uint64_t index, uint64_t total)
{
    if (index >= total / 8)
    {
        uint64_t left = index * 8 < total ? total - index * 8 : 0;
        return (1U << left) - 1U;
    }
    return 0xFFU;
}

/** Bits on the C heap, all clear until set; grows on demand up to
 *  jedMaxFuses bits. */
class Bits
{
public:
    Bits() = default;
    Bits(const Bits&) = delete;
    Bits& operator=(const Bits&) = delete;
    ~Bits()
    {
        free(bytes_);
    }

    /** Makes room for bits 0 to count - 1; false without memory or when
     *  count is above the bound. */
    bool reserve(uint64_t count)
    {
        if (count > jedMaxFuses)
        {
            return false;
        }
        auto need = static_cast<size_t>((count + 7) / 8);
        if (need <= size_)
        {
            return true;
        }
        size_t grown = size_ * 2 > need ? size_ * 2 : need;
        constexpr auto most = static_cast<size_t>(jedMaxFuses / 8);
        grown = grown < most ? grown : most;
        auto* bytes = static_cast<uint8_t*>(realloc(bytes_, grown));
        if (bytes == nullptr)
        {
            return false;
        }
        memset(bytes + size_, 0, grown - size_);
        bytes_ = bytes;
        size_ = grown;
        return true;
    }

    bool get(uint64_t index) const
    {
        return ((byte(index / 8) >> (index % 8)) & 1U) != 0;
    }

    /** Bits 8 * index to 8 * index + 7, the first in the lowest bit. */
    uint8_t byte(uint64_t index) const
    {
        return index < size_ ? bytes_[index] : 0;
    }

    /** index must lie in the reserved room. */
    void put(uint64_t index, bool one)
    {
        auto mask = static_cast<uint8_t>(1U << (index % 8));
        if (one)
        {
            bytes_[index / 8] |= mask;
        }
        else
        {
            bytes_[index / 8] &= static_cast<uint8_t>(~mask);
        }
    }

private:
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
};

/** Every fuse of the file, as its fields define it: the default state of
 *  the F field wherever no L field sets the fuse. */
class FuseMap
{
public:
    enum class Set
    {
        done,
        outside,
        noMemory,
    };

    /** A fuse count (QF); false when a fuse already set lies beyond it. */
    bool setCount(uint64_t count)
    {
        count_ = count;
        haveCount_ = true;
        return !anySet_ || highest_ < count;
    }

    void setDefault(bool one)
    {
        defaultOne_ = one;
    }

    Set set(uint64_t index, bool one)
    {
        uint64_t limit = haveCount_ ? count_ : jedMaxFuses;
        if (index >= limit)
        {
            return Set::outside;
        }
        if (!defined_.reserve(index + 1) || !ones_.reserve(index + 1))
        {
            return Set::noMemory;
        }
        defined_.put(index, true);
        ones_.put(index, one);
        if (!anySet_ || index > highest_)
        {
            highest_ = index;
        }
        anySet_ = true;
        return Set::done;
    }

    uint64_t highest() const
    {
        return highest_;
    }

    /** The fuse count; without a QF field the map ends with the last fuse
     *  an L field sets. */
    uint64_t count() const
    {
        if (haveCount_)
        {
            return count_;
        }
        return anySet_ ? highest_ + 1 : 0;
    }

    /** Fuses 8 * index to 8 * index + 7, the first in the lowest bit;
     *  fuses from count() on are 0. */
    uint8_t byte(uint64_t index) const
    {
        unsigned int defined = defined_.byte(index);
        unsigned int byte = (defined & ones_.byte(index)) |
                            (defaultOne_ ? ~defined & 0xFFU : 0U);
        return static_cast<uint8_t>(byte & byteMask(index, count()));
    }

    /** Bytes of 8 fuses, the first fuse in the least significant bit,
     *  summed modulo 65536. */
    uint16_t checksum() const
    {
        uint32_t sum = 0;
        uint64_t bytes = (count() + 7) / 8;
        for (uint64_t i = 0; i < bytes; ++i)
        {
            sum = (sum + byte(i)) & 0xFFFFU;
        }
        return static_cast<uint16_t>(sum);
    }

private:
    Bits defined_;
    Bits ones_;
    uint64_t count_ = 0;
    uint64_t highest_ = 0;
    bool haveCount_ = false;
    bool anySet_ = false;
    bool defaultOne_ = false;
};

/** The file's transmission, field by field: it ends at ETX (wherever it
 *  stands) or at the end of the file. */
class Fields
{
public:
    explicit Fields(FILE* fp) : fp_(fp)
    {}

    /** The next byte; EOF once the transmission has ended. */
    int next()
    {
        if (ended_)
        {
            return EOF;
        }
        int c = fgetc(fp_);
        if (c == EOF || c == etx)
        {
            ended_ = true;
            return EOF;
        }
        return c;
    }

    /** Skips blanks; returns the first other byte (or EOF). */
    int nextNonBlank()
    {
        int c = 0;
        while ((c = next()) != EOF && isBlank(c))
        {}
        return c;
    }

    /** Skips the rest of a field, through its '*'. */
    void skipField()
    {
        int c = 0;
        while ((c = next()) != EOF && c != '*')
        {}
    }

    /** Reads a decimal number starting with first into value (saturating
     *  at the largest 64-bit value); returns the byte after it. */
    int readDecimal(int first, uint64_t& value)
    {
        value = 0;
        int c = first;
        for (; isDigit(c); c = next())
        {
            auto digit = static_cast<uint64_t>(c - '0');
            value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX
                                                      : value * 10 + digit;
        }
        return c;
    }

private:
    FILE* fp_;
    bool ended_ = false;
};

/** Reads an L field after its 'L' into map; returns the first fault. */
JedecCheck readFuseField(Fields& fields, FuseMap& map)
{
    JedecCheck check;
    uint64_t address = 0;
    int c = fields.readDecimal(fields.next(), address);
    uint64_t offset = 0;
    for (; c != EOF && c != '*'; c = fields.next())
    {
        if (isBlank(c) || check.fault != JedecFault::none)
        {
            continue;
        }
        uint64_t index = addSaturated(address, offset);
        if (c != '0' && c != '1')
        {
            check = faultAt(JedecFault::badFuseField, index,
                            static_cast<unsigned char>(c));
            continue;
        }
        FuseMap::Set set = map.set(index, c == '1');
        if (set == FuseMap::Set::outside)
        {
            check = faultAt(JedecFault::fuseOutsideMap, index);
        }
        else if (set == FuseMap::Set::noMemory)
        {
            check = faultAt(JedecFault::noMemory, index);
        }
        ++offset;
    }
    return check;
}

/** Reads a QF field after its 'Q' and 'F'. */
JedecCheck readFuseCount(Fields& fields, FuseMap& map)
{
    uint64_t count = 0;
    int c = fields.readDecimal(fields.next(), count);
    if (c != '*')
    {
        fields.skipField();
    }
    // The count only bounds the map: nothing is allocated for it.
    if (count > jedMaxFuses)
    {
        return faultAt(JedecFault::fuseCountTooLarge, count);
    }
    if (!map.setCount(count))
    {
        return faultAt(JedecFault::fuseOutsideMap, map.highest());
    }
    return JedecCheck{};
}

/** Reads a C field after its 'C': exactly four hexadecimal digits. */
bool readChecksumField(Fields& fields, uint16_t& value)
{
    unsigned int digits = 0;
    unsigned int sum = 0;
    bool valid = true;
    int c = 0;
    while ((c = fields.next()) != EOF && c != '*')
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

/** What the JEDEC fields say: the fuse map, the first fault of an L or QF
 *  field, and the stated checksum. */
struct FieldView
{
    FuseMap map;
    JedecCheck fieldFault;
    bool haveChecksum = false;
    bool checksumValid = true; // every C field is well formed
    uint16_t stated = 0;       // of the first C field
    uint16_t otherStated = 0;  // of a later C field that states another
    bool statesOther = false;
};

void keepFirst(JedecCheck& kept, const JedecCheck& found)
{
    if (kept.fault == JedecFault::none)
    {
        kept = found;
    }
}

/** Reads the file's fields from its start into view. */
void readFields(FILE* fp, FieldView& view)
{
    Fields fields(fp);
    // The transmission starts at STX (the byte is simply part of the first
    // field here); the first field, up to the first '*', is the free-form
    // design specification.
    fields.skipField();
    for (;;)
    {
        int id = fields.nextNonBlank();
        if (id == EOF)
        {
            break;
        }
        if (id == 'L')
        {
            keepFirst(view.fieldFault, readFuseField(fields, view.map));
        }
        else if (id == 'C')
        {
            // Every C field counts: one malformed or differing is refused.
            uint16_t stated = 0;
            view.checksumValid =
                readChecksumField(fields, stated) && view.checksumValid;
            if (!view.haveChecksum)
            {
                view.stated = stated;
            }
            else if (stated != view.stated)
            {
                view.otherStated = stated;
                view.statesOther = true;
            }
            view.haveChecksum = true;
        }
        else if (id == 'F')
        {
            int state = fields.nextNonBlank();
            view.map.setDefault(state == '1');
            if (state != '*')
            {
                fields.skipField();
            }
        }
        else if (id == 'Q')
        {
            int kind = fields.next();
            if (kind == 'F')
            {
                keepFirst(view.fieldFault, readFuseCount(fields, view.map));
            }
            else if (kind != '*')
            {
                fields.skipField();
            }
        }
        else if (id != '*' && id != stx)
        {
            fields.skipField();
        }
    }
}

/** The line that opens the list holds 'L', the address and blanks: fuses
 *  written after the address would be skipped with the line (a NUL byte
 *  would hide them from a text test). */
JedecCheck checkAddressLine(const JedHeaderPiece& piece)
{
    size_t i = 1;
    while (i < piece.length && isDigit(piece.text[i]))
    {
        ++i;
    }
    while (i < piece.length && (piece.text[i] == ' ' || piece.text[i] == '\t' ||
                                piece.text[i] == '\r'))
    {
        ++i;
    }
    if (i < piece.length && piece.text[i] != '\n')
    {
        return faultAt(JedecFault::badAddressLine, 0,
                       static_cast<unsigned char>(piece.text[i]));
    }
    if (i == piece.length && piece.length + 1 == jedHeaderPieceSize)
    {
        // The rest of the line would be taken as fuse data.
        return faultAt(JedecFault::addressLineTooLong, 0);
    }
    return JedecCheck{};
}

/** Puts the first taken bits of a packed row into image at first. */
void putRow(Bits& image, uint64_t first, const uint32_t* words,
            unsigned int taken)
{
    for (unsigned int k = 0; k < taken; ++k)
    {
        image.put(first + k,
                  ((words[k / bitsPerWord] >> (k % bitsPerWord)) & 1U) != 0);
    }
}

/** After the rows programmed: the rest of the list, up to its '*', must
 *  be sound too. */
JedecCheck checkRestOfList(FILE* fp, uint64_t fuses)
{
    for (;;)
    {
        int c = fgetc(fp);
        if (c == '0' || c == '1')
        {
            ++fuses;
        }
        else if (c == '*')
        {
            return JedecCheck{};
        }
        else if (c != '\r' && c != '\n')
        {
            return faultAt(c == EOF ? JedecFault::listNotClosed
                                    : JedecFault::badFuseCharacter,
                           fuses, static_cast<unsigned char>(c));
        }
    }
}

/** Reads the rows as the flows read them for programming, into image. */
JedecCheck readProgrammedRows(FILE* fp, unsigned int rowBits, unsigned int rows,
                              Bits& image)
{
    JedHeaderPiece piece;
    if (jed_skip_to_fuses(fp, false, piece))
    {
        JedecCheck line = checkAddressLine(piece);
        if (line.fault != JedecFault::none)
        {
            return line;
        }
    }
    uint64_t imageBits = uint64_t{rowBits} * rows;
    auto* words = static_cast<uint32_t*>(
        calloc(rowBits / bitsPerWord + 1, sizeof(uint32_t)));
    if (words == nullptr || !image.reserve(imageBits))
    {
        free(words);
        return faultAt(JedecFault::noMemory, 0);
    }
    JedecCheck check;
    bool closed = false;
    for (unsigned int r = 0; r < rows && !closed; ++r)
    {
        memset(words, 0, (rowBits / bitsPerWord + 1) * sizeof(uint32_t));
        JedRow row = jed_take_row(fp, rowBits, words, false);
        uint64_t first = uint64_t{r} * rowBits;
        putRow(image, first, words, row.taken);
        closed = row.listEnd;
        if (!closed && row.taken < rowBits)
        {
            check = faultAt(row.stop == EOF ? JedecFault::listNotClosed
                                            : JedecFault::badFuseCharacter,
                            first + row.taken,
                            static_cast<unsigned char>(row.stop));
            break;
        }
    }
    free(words);
    if (check.fault == JedecFault::none && !closed)
    {
        check = checkRestOfList(fp, imageBits);
    }
    return check;
}

/** The first fuse where the programmed rows and the fuse map differ. */
JedecCheck compareWithMap(const Bits& image, uint64_t imageBits,
                          const FuseMap& map)
{
    uint64_t count = map.count();
    uint64_t total = count > imageBits ? count : imageBits;
    for (uint64_t i = 0; i < (total + 7) / 8; ++i)
    {
        unsigned int programmed = image.byte(i) & byteMask(i, imageBits);
        unsigned int differs = programmed ^ map.byte(i);
        if (differs != 0)
        {
            unsigned int k = 0;
            while (((differs >> k) & 1U) == 0)
            {
                ++k;
            }
            JedecCheck check =
                faultAt(JedecFault::rowsDifferFromMap, i * 8 + k);
            check.programmed = ((programmed >> k) & 1U) != 0;
            return check;
        }
    }
    return JedecCheck{};
}

bool rewound(FILE* fp)
{
    return fseek(fp, 0, SEEK_SET) == 0;
}

} // namespace

JedecCheck jed_check_file(FILE* fp, unsigned int rowBits, unsigned int rows)
{
    Bits image;
    JedecCheck check = rewound(fp)
                           ? readProgrammedRows(fp, rowBits, rows, image)
                           : faultAt(JedecFault::unreadable, 0);
    if (check.fault != JedecFault::none)
    {
        return check;
    }
    FieldView view;
    if (!rewound(fp))
    {
        return faultAt(JedecFault::unreadable, 0);
    }
    readFields(fp, view);
    if (ferror(fp) != 0)
    {
        return faultAt(JedecFault::unreadable, 0);
    }
    if (view.fieldFault.fault != JedecFault::none)
    {
        return view.fieldFault;
    }
    if (view.haveChecksum)
    {
        if (!view.checksumValid)
        {
            return faultAt(JedecFault::badChecksumField, 0);
        }
        check.computed = view.map.checksum();
        check.stated = view.stated;
        if (check.computed == check.stated && view.statesOther)
        {
            check.stated = view.otherStated;
        }
        if (check.computed != check.stated)
        {
            check.fault = JedecFault::checksumMismatch;
            return check;
        }
    }
    return compareWithMap(image, uint64_t{rowBits} * rows, view.map);
}

void jed_report_check(const JedecCheck& check, unsigned int rowBits,
                      const char* untouched)
{
    uint64_t row = check.fuse / rowBits;
    uint64_t inRow = check.fuse % rowBits;
    switch (check.fault)
    {
        case JedecFault::none:
            break;
        case JedecFault::badAddressLine:
            fprintf(stderr,
                    "JEDEC file refused: character [%x] after the address "
                    "of the fuse list (its L line); %s\n",
                    check.character, untouched);
            break;
        case JedecFault::addressLineTooLong:
            fprintf(stderr,
                    "JEDEC file refused: the address line of the fuse list "
                    "is longer than %zu characters; %s\n",
                    jedHeaderPieceSize - 2, untouched);
            break;
        case JedecFault::badFuseCharacter:
            fprintf(stderr,
                    "JEDEC file refused: character [%x] in the fuse list "
                    "(row %" PRIu64 ", fuse %" PRIu64 "); %s\n",
                    check.character, row, inRow, untouched);
            break;
        case JedecFault::listNotClosed:
            fprintf(stderr,
                    "JEDEC file refused: the fuse list ends before its '*' "
                    "(after %" PRIu64 " fuses); %s\n",
                    check.fuse, untouched);
            break;
        case JedecFault::badFuseField:
            fprintf(stderr,
                    "JEDEC file refused: character [%x] in an L field, at "
                    "fuse %" PRIu64 "; %s\n",
                    check.character, check.fuse, untouched);
            break;
        case JedecFault::fuseOutsideMap:
            fprintf(stderr,
                    "JEDEC file refused: fuse %" PRIu64 " of an L field lies "
                    "outside the fuse map; %s\n",
                    check.fuse, untouched);
            break;
        case JedecFault::fuseCountTooLarge:
            fprintf(stderr,
                    "JEDEC file refused: its fuse count (QF field) is above "
                    "the %" PRIu64 " fuses this tool accepts; %s\n",
                    jedMaxFuses, untouched);
            break;
        case JedecFault::noMemory:
            fprintf(stderr,
                    "JEDEC file refused: no memory for its fuse map; %s\n",
                    untouched);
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
        case JedecFault::rowsDifferFromMap:
            fprintf(stderr,
                    "JEDEC file refused: the rows it programs differ from "
                    "its fuse map at row %" PRIu64 ", fuse %" PRIu64
                    " (programmed %d, the map holds %d); %s\n",
                    row, inRow, check.programmed ? 1 : 0,
                    check.programmed ? 0 : 1, untouched);
            break;
        case JedecFault::unreadable:
            fprintf(stderr, "JEDEC file refused: it cannot be read; %s\n",
                    untouched);
            break;
    }
}
