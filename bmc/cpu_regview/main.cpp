// SPDX-License-Identifier: Apache-2.0
#include "peci.hpp"
#include "regview.hpp"

#include <cstdio>

int main(int argc, char* argv[])
{
    korv::regview::PeciDevice device;
    const korv::regview::Console con{stdout, stderr};
    return korv::regview::cpuRegview(argc, argv, device, con);
}
