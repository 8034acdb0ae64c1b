// SPDX-License-Identifier: Apache-2.0
#include "journal.hpp"

#include <cstring>
#include <ctime>
#include <pthread.h>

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

} // namespace korv::dbus
