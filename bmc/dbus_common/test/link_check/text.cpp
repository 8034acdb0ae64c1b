// SPDX-License-Identifier: Apache-2.0
// The text type as the daemons use it. Compiled as C++17, where the
// library's headers declare its members prebuilt in the library (as the
// headers of GCC 13 and later do in C++20 too).
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    std::string text = argv[0];
    text += std::to_string(argc);
    text.append(static_cast<std::size_t>(argc), 'x');
    std::puts(text.substr(1).c_str());
    return 0;
}
