// SPDX-License-Identifier: Apache-2.0
#include "console.hpp"

#include <cstdio>

void printMessage(const char* text)
{
    std::fputs(text, stdout);
    // Flushed at once, since stdout is fully buffered when not a terminal.
    std::fflush(stdout);
}
