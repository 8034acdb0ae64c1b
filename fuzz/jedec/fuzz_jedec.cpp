// SPDX-License-Identifier: Apache-2.0
// The JEDEC reader, the whole-file check and the programming and
// verification flows of jed_flash, over a recording JTAG stand-in.
//
// Invariants, beyond "no crash":
//   - a file the check refuses makes no device request, whether it is to
//     be programmed or verified, and both flows fail;
//   - a file the check accepts is programmed as exactly the fuses of its
//     fuse map (worked out here independently, by the JEDEC rules): the
//     2559 rows written hold the map's first fuses, the map holds no fuse
//     beyond them, a stated checksum is the map's; verification of it then
//     passes;
//   - with a C field, flipping one programmed fuse of an accepted file gets
//     it refused.

#include "jedec_check.hpp"
#include "jtag_standin.hpp"
#include "machxo2.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

constexpr uint64_t programmedFuses = uint64_t{standin::rows} * 128;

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

void checksumField(Reference& ref, const char* p, const char* end)
{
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
            checksumField(ref, start + 1, field);
        }
    }
    return ref;
}

/** The check of a copy of the file. */
JedecCheck check(const std::vector<char>& text)
{
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    JedecCheck result = jed_check_file(fp, 128, standin::rows);
    fclose(fp);
    return result;
}

/** Runs a flow over text, on a fresh device or on the flash as it is;
 *  returns its result. */
int runFlow(int (*flow)(FILE*), std::vector<char>& text, bool fresh = true)
{
    if (fresh)
    {
        standin::reset();
    }
    standin::requests = 0;
    FILE* fp = fmemopen(text.data(), text.size(), "rb");
    int result = 0;
    {
        standin::Quiet quiet;
        result = flow(fp);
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

void programmedAsTheMap(const Reference& ref)
{
    if (!ref.valid)
    {
        standin::fail("accepted a file the JEDEC rules refuse");
    }
    for (unsigned int stated : ref.stated)
    {
        if (stated != ref.checksum())
        {
            standin::fail("accepted checksum %04X, the map sums to %04X",
                          stated, ref.checksum());
        }
    }
    if (standin::rowsWritten != standin::rows)
    {
        standin::fail("%zu rows programmed", standin::rowsWritten);
    }
    uint64_t total = ref.total();
    uint64_t shared = total < programmedFuses ? total : programmedFuses;
    for (uint64_t i = 0; i < shared; ++i)
    {
        if (ref.fuse(i) != standin::fuse(i))
        {
            standin::fail("fuse %llu programmed as %d, the map holds %d",
                          static_cast<unsigned long long>(i),
                          standin::fuse(i) ? 1 : 0, ref.fuse(i) ? 1 : 0);
        }
    }
    for (uint64_t i = shared; i < total; ++i)
    {
        if (ref.fuse(i))
        {
            standin::fail("fuse %llu of the map is not programmed",
                          static_cast<unsigned long long>(i));
        }
    }
    for (uint64_t i = shared; i < programmedFuses; i += 32)
    {
        // Whole words past the map: they must stay clear.
        uint32_t word = standin::flash[i / 128][(i % 128) / 32];
        uint32_t below = i % 32 == 0 ? 0 : (1U << (i % 32)) - 1U;
        if ((word & ~below) != 0)
        {
            standin::fail("row %llu programmed past the map",
                          static_cast<unsigned long long>(i / 128));
        }
        i -= i % 32;
    }
}

/** Flips the last L-field character that sets a programmed fuse. */
void flippedFuseIsRefused(const std::vector<char>& text, const Reference& ref,
                          size_t pick)
{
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
    if (check(flipped).fault == JedecFault::none)
    {
        standin::fail("fuse %llu flipped (byte %zu) and still accepted",
                      static_cast<unsigned long long>(chosen->fuse),
                      chosen->offset);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    standin::silenceOutput();
    current_device = &cpld_devices[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    JedecCheck result = check(text);
    if (result.fault != JedecFault::none)
    {
        refusedMakesNoRequest(text);
        return 0;
    }
    if (runFlow(machxo2_program, text) != 0)
    {
        standin::fail("accepted file: programming failed");
    }
    Reference ref = reference(text.data(), text.size());
    programmedAsTheMap(ref);
    if (runFlow(machxo2_verify, text, false) != 0)
    {
        standin::fail("accepted file: verification after programming "
                      "failed");
    }
    if (ref.haveChecksum)
    {
        flippedFuseIsRefused(text, ref, size);
    }
    return 0;
}
