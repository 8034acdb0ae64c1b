// SPDX-License-Identifier: Apache-2.0
// A string stream, built like a daemon source: the library's streams are
// built with exceptions.
#include <cstdio>
#include <sstream>

int main(int argc, char**)
{
    std::ostringstream text;
    text << argc;
    std::puts(text.str().c_str());
    return 0;
}
