// SPDX-License-Identifier: Apache-2.0
#include "boardreg.hpp"
#include "device_io.hpp"

#include <cstdio>

int main(int argc, char* argv[])
{
    boardreg::SystemDeviceIo io;
    return boardreg::runBoardreg(argc, argv, io, stdout, stderr);
}
