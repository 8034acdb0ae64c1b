// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "jtag.hpp"

/** The jed_flash command line: parses the options, identifies the CPLD
 *  over jtag (which it opens) and runs one operation. Returns the exit
 *  status: 0 on success, 1 on a usage error or a failure, 255 when the
 *  CPLD is not one of the supported devices. */
int jed_flash_main(int argc, char* argv[], JtagPort& jtag);
