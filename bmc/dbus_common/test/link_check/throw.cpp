// SPDX-License-Identifier: Apache-2.0
// A throw, in a source built with exceptions.
#include <stdexcept>

int main(int argc, char**)
{
    if (argc > 8)
    {
        throw std::runtime_error("too many arguments");
    }
    return 0;
}
