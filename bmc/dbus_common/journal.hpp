// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <systemd/sd-journal.h>

namespace korv::dbus
{

/** 32-bit MurmurHash2 (the hash libstdc++ uses for std::hash on 32-bit
 *  targets). */
uint32_t murmurHash2(const void* data, uint32_t length, uint32_t seed);

/** The seed of the standard library's byte hash. */
inline constexpr uint32_t standardHashSeed = 0xc70f6907U;

/** The hash of the calling thread's identity: MurmurHash2 over the bytes of
 *  the pthread_self handle (4 bytes on the 32-bit BMC). */
uint32_t currentThreadHash();

/** id = t ^ (k + 0x9e3779b9 + (t << 6) + (t >> 2)) in 32-bit arithmetic. */
constexpr uint32_t formTransactionId(uint32_t seconds, uint32_t threadHash)
{
    return seconds ^
           (threadHash + 0x9e3779b9U + (seconds << 6) + (seconds >> 2));
}

/** The calling thread's transaction identifier storage; zero until the
 *  first entry of the thread forms it. */
uint64_t& threadTransactionId();

/** The calling thread's transaction identifier, formed on first use. */
uint64_t transactionId();

namespace details
{
/** Location fields of every entry: they name journalLog below, the one
 *  function that sends, not its callers. */
inline constexpr const char* codeFile = "CODE_FILE=" __FILE__;
inline constexpr const char* codeFunc = "journalLog";
} // namespace details

/** Sends one journal entry: PRIORITY, MESSAGE, TRANSACTION_ID and then the
 *  caller's extra fields, each a printf-style format starting with its
 *  field name and "=" followed by the arguments it consumes. The journal's
 *  own result is ignored: logging never fails the caller. */
template <typename... Extra>
void journalLog(int priority, const char* message, Extra... extra)
{
    const long long id = static_cast<long long>(transactionId());
#define KORV_JOURNAL_LINE_(l) "CODE_LINE=" #l
#define KORV_JOURNAL_LINE(l) KORV_JOURNAL_LINE_(l)
    sd_journal_send_with_location(
        details::codeFile, KORV_JOURNAL_LINE(__LINE__), details::codeFunc,
        "PRIORITY=%d", priority, "MESSAGE=%s", message, "TRANSACTION_ID=%lld",
        id, extra..., nullptr);
#undef KORV_JOURNAL_LINE
#undef KORV_JOURNAL_LINE_
}

/** One extra field of a journal entry, given as data: its name (without
 *  the "=") and its value. */
struct JournalField
{
    const char* name;
    std::string_view value;
};

/** Sends one journal entry as the journalLog above does, with its extra
 *  fields given as data rather than as printf-style formats, in their
 *  order after PRIORITY, MESSAGE and TRANSACTION_ID. The location fields
 *  are journalLog's, and every field loses its trailing whitespace, as the
 *  journal library's formatting sender strips it: an entry sent either way
 *  is stored the same. A name of its own: an array of fields would
 *  otherwise bind to journalLog's formats. Logging never fails the
 *  caller. */
void journalLogFields(int priority, const char* message,
                      std::span<const JournalField> fields);

namespace details
{
#define KORV_JOURNAL_LINE_(l) "CODE_LINE=" #l
#define KORV_JOURNAL_LINE(l) KORV_JOURNAL_LINE_(l)
/** CODE_LINE of the entries journalLogFields sends: this line. */
inline constexpr const char* fieldsCodeLine = KORV_JOURNAL_LINE(__LINE__);
#undef KORV_JOURNAL_LINE
#undef KORV_JOURNAL_LINE_
} // namespace details

} // namespace korv::dbus
