// SPDX-License-Identifier: Apache-2.0
// A container of an over-aligned type, built like a daemon source: its
// allocations take the aligned forms of operator new and delete.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace
{

struct alignas(64) Line
{
    uint8_t bytes[64];
};

} // namespace

int main(int argc, char**)
{
    std::vector<Line> lines(static_cast<std::size_t>(argc));
    std::printf("%zu\n", lines.size());
    return 0;
}
