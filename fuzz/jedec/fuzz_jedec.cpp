// SPDX-License-Identifier: Apache-2.0
// The JEDEC reader, the whole-file check and the programming and
// verification flows of jed_flash, over a recording JTAG stand-in.
//
// The input is a 4-byte header, then the JEDEC file. Header byte 0 picks
// the device's row count (1, 2 or 3, so that short files reach the end of
// the rows, or the device's 2559) and what the stand-in does wrong: nothing,
// keep one row busy for some polls, fail one request, read one row back
// with a bit flipped, or answer another ID code. Bytes 1 to 3 say which
// row, how many polls, which bit or which request.
//
// Invariants, beyond "no crash":
//   - the check accepts exactly the files a model of the reader and of the
//     JEDEC rules, written here, accepts: the fuse list the reader uses is
//     sound and closed, the L, QF and C fields are sound, every stated
//     checksum is the map's, and the rows as programmed are the fuse map;
//   - a file the check refuses makes no device request, whether it is to
//     be programmed or verified, and both flows fail;
//   - a file the check accepts, on a sound device, is programmed as exactly
//     the fuses of its map and passes verification;
//   - programming fails when a row stays busy through its polls, when a
//     request of it fails, or when the device answers another ID code (then
//     with nothing erased or written); a failed row write costs that row
//     only (the rows after it land one address early), so no data but the
//     file's rows ever reaches the flash;
//   - verification passes exactly when the device holds the file's rows,
//     none of its requests fails and every row reads back as written;
//   - with a C field, flipping one programmed fuse of an accepted file gets
//     it refused.

#include "jedec_check.hpp"
#include "jtag_standin.hpp"
#include "machxo2.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t headerSize = 4;
constexpr unsigned int rowBits = 128;
constexpr std::array<unsigned int, 4> rowChoices = {1, 2, 3, standin::maxRows};
constexpr unsigned int busyPolls = 10; // the polls a written row gets

enum class Fault
{
    none,
    busy,
    failRequest,
    wrongRead,
    otherId,
    count,
};

/** What the header asks of the device. */
struct Setting
{
    standin::Device device;
    Fault fault = Fault::none;
};

Setting setting(const uint8_t* header)
{
    Setting s;
    s.device.rows = rowChoices[header[0] % rowChoices.size()];
    s.fault = static_cast<Fault>(header[0] / rowChoices.size() %
                                 static_cast<unsigned int>(Fault::count));
    unsigned int row = (header[2] << 8U | header[3]) % s.device.rows;
    switch (s.fault)
    {
        case Fault::busy:
            s.device.busyRow = row;
            s.device.busyPolls = header[1] % 16U;
            break;
        case Fault::failRequest:
            s.device.failRequest =
                size_t{header[1]} << 16U | size_t{header[2]} << 8U | header[3];
            break;
        case Fault::wrongRead:
            s.device.wrongRow = row;
            s.device.wrongBit = header[1] % rowBits;
            break;
        case Fault::otherId:
            s.device.idcode = 0x0000BEEF;
            break;
        default:
            break;
    }
    return s;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/** A fuse character of an L field: where it stands and what it sets. */
struct FuseChar
{
    size_t offset;
    uint64_t fuse;
};

/** The fuse map by the JEDEC rules: the transmission ends at ETX, fields
 *  end with '*', the first is the design specification; QF gives the
 *  count, F the default state, L fields the fuses, C the checksum. */
struct Reference
{
    bool valid = true; // false: something the check must refuse
    bool haveCount = false;
    uint64_t count = 0;
    bool defaultOne = false;
    bool haveChecksum = false;
    std::vector<unsigned int> stated; // of every C field
    std::vector<FuseChar> chars;
    std::vector<int8_t> fuses; // -1: not set by an L field

    uint64_t total() const
    {
        return haveCount ? count : fuses.size();
    }
    bool fuse(uint64_t i) const
    {
        int8_t v = i < fuses.size() ? fuses[i] : -1;
        return v < 0 ? defaultOne : v == 1;
    }
    unsigned int checksum() const
    {
        unsigned int sum = 0;
        for (uint64_t i = 0; i < total(); ++i)
        {
            sum += (fuse(i) ? 1U : 0U) << (i % 8);
        }
        return sum & 0xFFFFU;
    }
};

/** A decimal number; anything beyond the bound stays beyond it. */
uint64_t digits(const char*& p, const char* end)
{
    uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9')
    {
        if (value <= jedMaxFuses * 10)
        {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
        }
        ++p;
    }
    return value;
}

void fuseField(Reference& ref, const char* base, const char* p, const char* end)
{
    uint64_t address = digits(p, end);
    for (; p < end; ++p)
    {
        if (blank(*p))
        {
            continue;
        }
        if ((*p != '0' && *p != '1') || address >= jedMaxFuses)
        {
            ref.valid = false;
            return;
        }
        if (ref.haveCount ? address >= ref.count : false)
        {
            ref.valid = false;
            return;
        }
        if (address >= ref.fuses.size())
        {
            ref.fuses.resize(address + 1, -1);
        }
        ref.fuses[address] = *p == '1' ? 1 : 0;
        ref.chars.push_back({static_cast<size_t>(p - base), address});
        ++address;
    }
}

void checksumField(Reference& ref, const char* p, const char* end, bool closed)
{
    ref.valid = ref.valid && closed; // a checksum cut off is not one
    unsigned int value = 0;
    int count = 0;
    for (; p < end; ++p)
    {
        if (blank(*p))
        {
            continue;
        }
        const char* hex = "0123456789ABCDEFabcdef";
        const char* at = *p != '\0' ? strchr(hex, *p) : nullptr;
        if (at == nullptr || ++count > 4)
        {
            ref.valid = false;
            return;
        }
        auto digit = static_cast<unsigned int>(at - hex);
        value = value * 16 + (digit > 15 ? digit - 6 : digit);
    }
    ref.valid = ref.valid && count == 4;
    ref.haveChecksum = true;
    ref.stated.push_back(value);
}

Reference reference(const char* data, size_t size)
{
    Reference ref;
    const char* etx = static_cast<const char*>(memchr(data, 0x03, size));
    const char* end = etx != nullptr ? etx : data + size;
    const char* field = static_cast<const char*>(memchr(data, '*', end - data));
    bool closed = field != nullptr; // the design specification
    while (closed)
    {
        const char* start = field + 1;
        const char* star =
            static_cast<const char*>(memchr(start, '*', end - start));
        closed = star != nullptr;
        field = closed ? star : end;
        while (start < field && (blank(*start) || *start == 0x02))
        {
            ++start;
        }
        if (start == field)
        {
            continue;
        }
        if (*start == 'L')
        {
            fuseField(ref, data, start + 1, field);
        }
        else if (*start == 'Q' && field - start > 1 && start[1] == 'F')
        {
            const char* p = start + 2;
            uint64_t count = digits(p, field);
            ref.valid =
                ref.valid && count <= jedMaxFuses && count >= ref.fuses.size();
            ref.haveCount = true;
            ref.count = count;
        }
        else if (*start == 'F')
        {
            const char* p = start + 1;
            while (p < field && blank(*p))
            {
                ++p;
            }
            ref.defaultOne = p < field && *p == '1';
        }
        else if (*start == 'C')
        {
            checksumField(ref, start + 1, field, closed);
        }
    }
    return ref;
}

/** The fuse list as the reader takes it: from the line after the first
 *  header piece (119 characters at most, through its line end) that begins
 *  with 'L', up to its '*'. Sound when that piece holds only the address
 *  and blanks and the list only fuses and line ends, closed by '*'. */
struct ReaderView
{
    bool sound = false;
    std::vector<uint8_t> fuses;
};

ReaderView readerView(const char* data, size_t size)
{
    constexpr size_t pieceMost = 119;
    ReaderView view;
    size_t pos = 0;
    size_t piece = 0;
    size_t length = 0;
    bool found = false;
    while (pos < size && !found)
    {
        piece = pos;
        length = 0;
        while (pos < size && length < pieceMost)
        {
            ++length;
            if (data[pos++] == '\n')
            {
                break;
            }
        }
        found = data[piece] == 'L';
    }
    if (!found)
    {
        return view;
    }
    size_t i = 1;
    while (i < length && data[piece + i] >= '0' && data[piece + i] <= '9')
    {
        ++i;
    }
    while (i < length && (data[piece + i] == ' ' || data[piece + i] == '\t' ||
                          data[piece + i] == '\r'))
    {
        ++i;
    }
    if (i == length || data[piece + i] != '\n')
    {
        return view; // more than the address, or no line end in the piece
    }
    for (; pos < size; ++pos)
    {
        char c = data[pos];
        if (c == '0' || c == '1')
        {
            view.fuses.push_back(c == '1' ? 1 : 0);
        }
        else if (c == '*')
        {
            view.sound = true;
            break;
        }
        else if (c != '\r' && c != '\n')
        {
            break;
        }
    }
    return view;
}

/** The fuse the device must hold: the map's up to its count, then 0. */
bool expectedFuse(const Reference& ref, uint64_t i)
{
    return i < ref.total() && ref.fuse(i);
}

/** Whether the model accepts the file for rows rows: both views sound,
 *  every stated checksum the map's, and the rows as programmed the map. */
bool modelAccepts(const Reference& ref, const ReaderView& reader,
                  unsigned int rows)
{
    if (!ref.valid || !reader.sound)
    {
        return false;
    }
    for (unsigned int stated : ref.stated)
    {
        if (stated != ref.checksum())
        {
            return false;
        }
    }
    uint64_t imageBits = uint64_t{rows} * rowBits;
    for (uint64_t i = 0; i < imageBits; ++i)
    {
        bool programmed = i < reader.fuses.size() && reader.fuses[i] != 0;
        if (programmed != expectedFuse(ref, i))
        {
            return false;
        }
    }
    for (uint64_t i = imageBits; i < ref.total(); ++i)
    {
        if (ref.fuse(i))
        {
            return false; // a fuse of the map that is never programmed
        }
    }
    return true;
}

/** The check of a copy of the file. */
JedecCheck check(const std::vector<char>& text, unsigned int rows)
{
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (fp == nullptr)
    {
        standin::fail("no stream over the file");
    }
    JedecCheck result = jed_check_file(fp, rowBits, rows);
    fclose(fp);
    return result;
}

/** Runs a flow over text on the device as it is, through a port of the
 *  run's own; returns its result. */
int runFlow(int (*flow)(JtagPort&, FILE*), std::vector<char>& text)
{
    standin::requests = 0;
    FILE* fp = fmemopen(text.data(), text.size(), "rb");
    if (fp == nullptr)
    {
        standin::fail("no stream over the file");
    }
    int result = 0;
    {
        standin::Quiet quiet;
        standin::Jtag jtag;
        result = flow(jtag, fp);
    }
    fclose(fp);
    return result;
}

void refusedMakesNoRequest(std::vector<char>& text)
{
    if (runFlow(machxo2_program, text) != -1 || standin::requests != 0)
    {
        standin::fail("refused file: program sent %zu requests",
                      standin::requests);
    }
    if (runFlow(machxo2_verify, text) != -1 || standin::requests != 0)
    {
        standin::fail("refused file: verify sent %zu requests",
                      standin::requests);
    }
}

/** Row r of the file as the device must hold it. */
bool rowIs(const Reference& ref, size_t stored, size_t r)
{
    for (unsigned int k = 0; k < rowBits; ++k)
    {
        if (standin::fuse(stored * rowBits + k) !=
            expectedFuse(ref, uint64_t{r} * rowBits + k))
        {
            return false;
        }
    }
    return true;
}

bool erasedRow(size_t stored)
{
    for (unsigned int k = 0; k < rowBits; ++k)
    {
        if (standin::fuse(stored * rowBits + k))
        {
            return false;
        }
    }
    return true;
}

/** Whether the flash holds every row of the file at its address. */
bool holdsTheMap(const Reference& ref, unsigned int rows)
{
    for (size_t r = 0; r < rows; ++r)
    {
        if (!rowIs(ref, r, r))
        {
            return false;
        }
    }
    return true;
}

/** After a failed request: row a holds the file's row a, or row a + 1
 *  when a row write was lost before it, or nothing past the rows written. */
void onlyTheFilesRows(const Reference& ref, unsigned int rows)
{
    bool shifted = false;
    for (size_t a = 0; a < rows; ++a)
    {
        bool atAddress = !shifted && rowIs(ref, a, a);
        shifted = shifted || !atAddress;
        bool early = shifted && a + 1 < rows && rowIs(ref, a, a + 1);
        bool blank = a >= standin::rowsWritten && erasedRow(a);
        if (!atAddress && !early && !blank)
        {
            standin::fail("row %zu holds data of no row of the file", a);
        }
    }
}

/** Flips the last L-field character that sets a programmed fuse. */
void flippedFuseIsRefused(const std::vector<char>& text, const Reference& ref,
                          unsigned int rows, size_t pick)
{
    uint64_t programmedFuses = uint64_t{rows} * rowBits;
    std::vector<const FuseChar*> programmed;
    for (const FuseChar& c : ref.chars)
    {
        if (c.fuse < programmedFuses)
        {
            programmed.push_back(&c);
        }
    }
    if (programmed.empty())
    {
        return;
    }
    const FuseChar* chosen = programmed[pick % programmed.size()];
    for (const FuseChar* c : programmed)
    {
        if (c->fuse == chosen->fuse && c->offset > chosen->offset)
        {
            chosen = c; // the field that sets it last decides the map
        }
    }
    std::vector<char> flipped = text;
    flipped[chosen->offset] = flipped[chosen->offset] == '1' ? '0' : '1';
    if (check(flipped, rows).fault == JedecFault::none)
    {
        standin::fail("fuse %llu flipped (byte %zu) and still accepted",
                      static_cast<unsigned long long>(chosen->fuse),
                      chosen->offset);
    }
}

void programmedAsExpected(const Setting& s, const Reference& ref, int result)
{
    unsigned int rows = s.device.rows;
    bool busyFails = s.fault == Fault::busy && s.device.busyPolls >= busyPolls;
    bool otherId = s.fault == Fault::otherId;
    bool shouldPass = !busyFails && !otherId && !standin::failed;
    if ((result == 0) != shouldPass)
    {
        standin::fail("programming returned %d (busy polls %u, request "
                      "failed %d, other ID %d)",
                      result, s.device.busyPolls, standin::failed, otherId);
    }
    if (otherId && (standin::erased || standin::rowsWritten != 0))
    {
        standin::fail("another ID code, yet the flash was erased or written");
    }
    if (standin::failed)
    {
        onlyTheFilesRows(ref, rows);
    }
    else if (!otherId && !holdsTheMap(ref, rows))
    {
        standin::fail("the device does not hold the file's rows");
    }
}

void verifiedAsExpected(const Setting& s, bool holdsMap, bool failedBefore,
                        int result)
{
    bool verifyFailed = standin::failed && !failedBefore;
    bool shouldPass = holdsMap && s.fault != Fault::otherId &&
                      s.fault != Fault::wrongRead && !verifyFailed;
    if ((result == 0) != shouldPass)
    {
        standin::fail("verification returned %d (device holds the rows %d, "
                      "a request of it failed %d, fault %d)",
                      result, holdsMap, verifyFailed,
                      static_cast<int>(s.fault));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    standin::silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < headerSize)
    {
        return 0;
    }
    Setting s = setting(data);
    unsigned int rows = s.device.rows;
    // The flows read the row figures of the current device.
    cpld_device dev = cpld_devices[0];
    dev.flash_rows = rows + dev.skip_rows;
    current_device = &dev;

    std::vector<char> text(data + headerSize, data + size);
    text.reserve(1); // an empty file still has an address to read from
    Reference ref = reference(text.data(), text.size());
    bool modelSays =
        modelAccepts(ref, readerView(text.data(), text.size()), rows);
    JedecCheck result = check(text, rows);
    bool accepted = result.fault == JedecFault::none;
    if (accepted != modelSays)
    {
        standin::fail("the check %s the file (fault %d at fuse %llu), the "
                      "model %s it",
                      accepted ? "accepts" : "refuses",
                      static_cast<int>(result.fault),
                      static_cast<unsigned long long>(result.fuse),
                      modelSays ? "accepts" : "refuses");
    }
    standin::reset(s.device);
    if (!accepted)
    {
        refusedMakesNoRequest(text);
        return 0;
    }
    programmedAsExpected(s, ref, runFlow(machxo2_program, text));
    bool failedBefore = standin::failed;
    bool holdsMap = holdsTheMap(ref, rows);
    verifiedAsExpected(s, holdsMap, failedBefore,
                       runFlow(machxo2_verify, text));
    if (ref.haveChecksum)
    {
        flippedFuseIsRefused(text, ref, rows, size);
    }
    return 0;
}
