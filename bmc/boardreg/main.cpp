// SPDX-License-Identifier: Apache-2.0
#include "boardreg.hpp"
#include "device_io.hpp"
#include "tool_output.hpp"

#include <cstdio>

int main(int argc, char* argv[])
{
    boardreg::SystemDeviceIo io;
    int status = boardreg::runBoardreg(argc, argv, io, stdout, stderr);
    // Results that never reached standard output make a failed run.
    if (!korv::tool_output::closeOutput(stdout, stderr) &&
        status == boardreg::exitSuccess)
    {
        status = boardreg::exitFailure;
    }
    return status;
}
