// SPDX-License-Identifier: Apache-2.0
#include "journal.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace korv::dbus::test
{
namespace
{

// Expected values computed with a separate implementation of the hash and
// the formula, not with this code.
struct HashCase
{
    std::vector<uint8_t> bytes;
    uint32_t hash;
};

TEST(TransactionIdTest, MurmurHashMatchesReferenceVectors)
{
    const HashCase cases[] = {
        {{}, 0xedd39288U},
        {{'a'}, 0x8129eeeeU},
        {{'a', 'b', 'c', 'd'}, 0x2ff70f61U},
        {{'h', 'e', 'l', 'l', 'o'}, 0xc4fffffdU},
        {{0x00, 0xe4, 0xf7, 0xb6}, 0xd0170575U},
        {{0x00, 0x70, 0x56, 0x34, 0x12, 0x7f, 0x00, 0x00}, 0xfe1abe05U},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(murmurHash2(c.bytes.data(),
                              static_cast<uint32_t>(c.bytes.size()),
                              standardHashSeed),
                  c.hash)
            << "length " << c.bytes.size();
    }
}

TEST(TransactionIdTest, FormulaWrapsIn32Bits)
{
    struct Case
    {
        uint32_t seconds, hash, id;
    };
    const Case cases[] = {
        {1797424545U, 0x12345678U, 0xf8f75c78U},
        {0U, 0U, 0x9e3779b9U},
        {0xffffffffU, 0xffffffffU, 0x21c88688U},
        {1700000000U, 0xd0170575U, 0xb9cc4a6eU},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(formTransactionId(c.seconds, c.hash), c.id)
            << c.seconds << " " << c.hash;
    }
}

#if UINTPTR_MAX == UINT32_MAX
// On the 32-bit BMC our thread hash is the standard library's own hash of
// the thread identity, which is the value the identifier is defined by.
TEST(TransactionIdTest, ThreadHashIsTheStandardThreadHash)
{
    EXPECT_EQ(currentThreadHash(),
              std::hash<std::thread::id>{}(std::this_thread::get_id()));
}
#endif

TEST(TransactionIdTest, FormedOncePerThreadAndKept)
{
    threadTransactionId() = 0;
    uint64_t first = transactionId();
    EXPECT_NE(first, 0U);
    EXPECT_LE(first, 0xffffffffU);
    EXPECT_EQ(transactionId(), first);

    uint64_t other = 0;
    std::thread([&] { other = transactionId(); }).join();
    EXPECT_NE(other, 0U);
    EXPECT_EQ(transactionId(), first);
}

TEST(TransactionIdTest, NonZeroIdentifierIsUsedUnchanged)
{
    threadTransactionId() = 0x1234567890ULL;
    EXPECT_EQ(transactionId(), 0x1234567890ULL);
    threadTransactionId() = 0;
}

} // namespace
} // namespace korv::dbus::test
