// SPDX-License-Identifier: Apache-2.0
// Built like a D-Bus daemon (no exceptions, the daemons' run-time stand-in)
// and made to meet one of the standard library's errors, named by its one
// argument, for the test that reads the report back from a real journald.
// "fine" uses the text type and allocation as the daemons do, "aligned"
// allocates over-aligned blocks, and both end with status 0; "result" reads
// the value of a Result that holds an error.

#include "sdbus.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace
{

int fine()
{
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i)
    {
        texts.push_back("entry " + std::to_string(i) + std::string(i, 'x'));
    }
    std::string joined;
    for (const auto& text : texts)
    {
        joined += text;
    }
    std::printf("%zu\n", joined.size());
    return joined.empty() ? 1 : 0;
}

int tooLong()
{
    std::string text;
    text.reserve(text.max_size() + 1);
    return 0;
}

int outOfRange()
{
    const std::string text = "short";
    std::printf("%s\n", text.substr(6).c_str());
    return 0;
}

int outOfMemory()
{
    // More than a 32-bit or 64-bit process can have, in a size the
    // compiler cannot see.
    volatile std::size_t size = static_cast<std::size_t>(-1) / 2;
    char* block = new char[size];
    std::printf("%p\n", static_cast<void*>(block));
    delete[] block;
    return 0;
}

int aligned()
{
    // Blocks above the default alignment take the aligned forms of
    // operator new and delete.
    struct alignas(64) Line
    {
        unsigned char bytes[64];
    };
    std::vector<Line> lines(3);
    auto one = std::make_unique<Line>();
    const bool all = reinterpret_cast<std::uintptr_t>(lines.data()) % 64 == 0 &&
                     reinterpret_cast<std::uintptr_t>(one.get()) % 64 == 0;
    std::printf("%s\n", all ? "aligned" : "misaligned");
    return all ? 0 : 1;
}

int resultMisread()
{
    const korv::dbus::Result<int> failed =
        korv::dbus::SdBusError(-5, "probe step");
    return failed.value();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        return 2;
    }
    const std::string_view which = argv[1];
    if (which == "fine")
    {
        return fine();
    }
    if (which == "length")
    {
        return tooLong();
    }
    if (which == "range")
    {
        return outOfRange();
    }
    if (which == "memory")
    {
        return outOfMemory();
    }
    if (which == "aligned")
    {
        return aligned();
    }
    if (which == "result")
    {
        return resultMisread();
    }
    return 2;
}
