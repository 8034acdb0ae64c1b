// SPDX-License-Identifier: Apache-2.0
#include "cli.hpp"

int main(int argc, char* argv[])
{
    return jed_flash_main(argc, argv);
}
