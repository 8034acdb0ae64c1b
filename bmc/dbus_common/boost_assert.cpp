// SPDX-License-Identifier: Apache-2.0
#include "journal.hpp"

#include <cstdlib>

// Boost's assertions (the flat map's preconditions) end the daemon as a
// failed assert() would, but report to the journal, where the daemons' other
// diagnostics go. The handler receives no function name (see meson.build).
namespace boost
{

void assertion_failed(const char* expr, const char*, const char* file,
                      long line)
{
    korv::dbus::journalLog(3, "Assertion failed", "ERROR=%s at %s:%ld", expr,
                           file, line);
    std::abort();
}

void assertion_failed_msg(const char* expr, const char* msg, const char*,
                          const char* file, long line)
{
    korv::dbus::journalLog(3, "Assertion failed", "ERROR=%s (%s) at %s:%ld",
                           expr, msg, file, line);
    std::abort();
}

} // namespace boost
