// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command line of cpu_regview and the order of a run: parse, open the
// bus, probe the processor, list, dump, close.

#include "peci.hpp"

namespace korv::regview
{

/** Reads the argument of -p: a decimal number, or a hexadecimal one when
 *  an x or X follows its first digits ("0x1f"). Nothing may precede or
 *  follow the number, and it must name a bus the device path can hold.
 *  Returns false for anything else. */
bool parseBusNumber(const char* text, unsigned& bus);

/** Runs the tool on argv with port as the bus device; returns the exit
 *  status, 0 or -1. getopt's state must be fresh. */
int cpuRegview(int argc, char* argv[], PeciPort& port, const Console& con);

} // namespace korv::regview
