// SPDX-License-Identifier: Apache-2.0
// No throw at all, but built with exceptions: the text's destruction is
// clean-up code for a call that might throw, as in any daemon source
// compiled without -fno-exceptions.
#include <cstdio>
#include <string>

namespace
{

[[gnu::noinline]] void show(const std::string& text)
{
    std::puts(text.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string text(argv[0], static_cast<std::size_t>(argc));
    show(text);
    return 0;
}
