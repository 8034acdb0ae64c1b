// SPDX-License-Identifier: Apache-2.0
#include "cli.hpp"
#include "jtag.hpp"

int main(int argc, char* argv[])
{
    // The only real JtagPort; the tool's logic stays in jed_flash_main.
    JtagDevice jtag;
    return jed_flash_main(argc, argv, jtag);
}
