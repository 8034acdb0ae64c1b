// SPDX-License-Identifier: Apache-2.0
#include "journal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <pthread.h>
#include <sys/uio.h>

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

/** value without its trailing whitespace, as the journal library's
 *  formatting sender leaves each field it formats. */
std::string_view stripped(std::string_view value)
{
    return {value.data(), value.find_last_not_of(" \t\n\r") + 1};
}

} // namespace

void journalLogFields(int priority, const char* message,
                      std::span<const JournalField> fields)
{
    // Numbers as the formatting sender prints them, by the C library: a
    // 64-bit division of our own would link the run-time's.
    char priorityText[12];
    std::snprintf(priorityText, sizeof(priorityText), "%d", priority);
    char id[24];
    std::snprintf(id, sizeof(id), "%lld",
                  static_cast<long long>(transactionId()));
    const JournalField common[] = {{"PRIORITY", priorityText},
                                   {"MESSAGE", message},
                                   {"TRANSACTION_ID", id}};
    const std::size_t count = std::size(common) + fields.size();
    auto field = [&](std::size_t i) -> const JournalField& {
        return i < std::size(common) ? common[i]
                                     : fields[i - std::size(common)];
    };
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        length +=
            std::strlen(field(i).name) + 1 + stripped(field(i).value).size();
    }
    // One block: the entry's iovecs, then the text of its fields, each
    // "NAME=value". From malloc, not new: without memory the entry is
    // dropped, where new would end the daemon.
    const std::unique_ptr<void, decltype(&std::free)> block(
        std::malloc(count * sizeof(iovec) + length), &std::free);
    if (!block)
    {
        return;
    }
    auto* entry = static_cast<iovec*>(block.get());
    char* at = reinterpret_cast<char*>(entry + count);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string_view name = field(i).name;
        const std::string_view value = stripped(field(i).value);
        entry[i] = {at, name.size() + 1 + value.size()};
        at = std::copy(name.begin(), name.end(), at);
        *at++ = '=';
        at = std::copy(value.begin(), value.end(), at);
    }
    sd_journal_sendv_with_location(details::codeFile, details::fieldsCodeLine,
                                   details::codeFunc, entry,
                                   static_cast<int>(count));
}

} // namespace korv::dbus
