// SPDX-License-Identifier: Apache-2.0
#include "peci.hpp"
#include "regview.hpp"
#include "tool_output.hpp"

#include <cstdio>

int main(int argc, char* argv[])
{
    korv::regview::PeciDevice device;
    const korv::regview::Console con{stdout, stderr};
    int status = korv::regview::cpuRegview(argc, argv, device, con);
    // A report that never reached standard output makes a failed run.
    if (!korv::tool_output::closeOutput(stdout, stderr))
    {
        status = -1;
    }
    return status;
}
