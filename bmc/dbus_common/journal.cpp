// SPDX-License-Identifier: Apache-2.0
#include "journal.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace korv::dbus
{

uint32_t murmurHash2(const void* data, uint32_t length, uint32_t seed)
{
    constexpr uint32_t m = 0x5bd1e995U;
    constexpr int r = 24;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t h = seed ^ length;
    while (length >= 4)
    {
        uint32_t k = 0;
        std::memcpy(&k, bytes, 4); // little-endian on both build targets
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        bytes += 4;
        length -= 4;
    }
    switch (length)
    {
        case 3:
            h ^= static_cast<uint32_t>(bytes[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(bytes[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= bytes[0];
            h *= m;
            break;
        default:
            break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint32_t currentThreadHash()
{
    pthread_t self = pthread_self();
    return murmurHash2(&self, sizeof(self), standardHashSeed);
}

uint64_t& threadTransactionId()
{
    thread_local uint64_t id = 0;
    return id;
}

uint64_t transactionId()
{
    uint64_t& id = threadTransactionId();
    if (id == 0)
    {
        auto seconds = static_cast<uint32_t>(std::time(nullptr));
        id = formTransactionId(seconds, currentThreadHash());
    }
    return id;
}

namespace
{

/** "NAME=value" without its trailing whitespace, as the journal library's
 *  formatting sender leaves each field it formats. */
std::string fieldText(std::string_view name, std::string_view value)
{
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).append(1, '=').append(value);
    const std::size_t end = text.find_last_not_of(" \t\n\r");
    text.resize(end + 1);
    return text;
}

} // namespace

void journalLogFields(int priority, const char* message,
                      std::span<const JournalField> fields)
{
    // Numbers as the formatting sender prints them, by the C library: a
    // 64-bit division of our own would link the run-time's.
    char number[24];
    std::vector<std::string> texts;
    texts.reserve(3 + fields.size());
    std::snprintf(number, sizeof(number), "%d", priority);
    texts.push_back(fieldText("PRIORITY", number));
    texts.push_back(fieldText("MESSAGE", message));
    std::snprintf(number, sizeof(number), "%lld",
                  static_cast<long long>(transactionId()));
    texts.push_back(fieldText("TRANSACTION_ID", number));
    for (const JournalField& field : fields)
    {
        texts.push_back(fieldText(field.name, field.value));
    }
    std::vector<iovec> entry;
    entry.reserve(texts.size());
    for (std::string& text : texts)
    {
        entry.push_back(iovec{text.data(), text.size()});
    }
    sd_journal_sendv_with_location(details::codeFile, details::fieldsCodeLine,
                                   details::codeFunc, entry.data(),
                                   static_cast<int>(entry.size()));
}

} // namespace korv::dbus
