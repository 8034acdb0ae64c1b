// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "device_io.hpp"

#include <cstdio>

namespace boardreg
{

/** Exit statuses: the entry point returns these values. */
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
/** Usage errors and refused offsets or values; status 255. */
inline constexpr int exitUsage = -1;

/** The whole tool: parses argv, opens both drivers through io, runs the
 *  chosen operation and prints its result on out; system errors go to err.
 *  Returns the value for the entry point to return. */
int runBoardreg(int argc, char* argv[], DeviceIo& io, FILE* out, FILE* err);

} // namespace boardreg
