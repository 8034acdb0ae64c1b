// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "journal.hpp"
#include "sdbus.hpp"

namespace korv::dbus
{

/** Whether a handler writes the signal's object path to the journal. */
enum class LogPath
{
    yes,
    no
};

/** Runs a handler body, which yields success or the error of the step
 *  that failed. An error is written to the journal at priority 3 and the
 *  signal is dropped, so that one bad message never ends the daemon.
 *  Always returns 0 so other matches still run. */
template <typename Body>
int guardHandler(const char* handlerName, Body&& body) noexcept
{
    Result<void> done = body();
    if (!done)
    {
        journalLog(3, handlerName, "ERROR=%s", done.error().what());
    }
    return 0;
}

} // namespace korv::dbus
