// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "journal.hpp"
#include "property_map.hpp"
#include "sdbus.hpp"

#include <optional>
#include <string>
#include <utility>

namespace korv::dbus
{

/** The first (smallest-named) changed property of a signal. */
template <typename T>
struct FirstProperty
{
    std::string path;
    std::string name;
    T value;
};

/** Whether a handler writes the signal's object path to the journal. */
enum class LogPath
{
    yes,
    no
};

/** The common beginning of every PropertiesChanged handler: logs the
 *  object path (priority 6) unless told not to, decodes the body with
 *  value type T and yields the first entry, or nothing when the signal
 *  carries no changed property. Decoding errors are handed back. */
template <typename T>
Result<std::optional<FirstProperty<T>>> firstChangedProperty(const Message& msg,
                                                             LogPath logPath)
{
    std::string path = msg.path();
    if (logPath == LogPath::yes)
    {
        journalLog(6, path.c_str());
    }
    auto changed = readPropertiesChanged<T>(msg.get());
    if (!changed)
    {
        return changed.error();
    }
    if (changed->properties.empty())
    {
        return std::optional<FirstProperty<T>>();
    }
    auto& first = *changed->properties.begin();
    return std::optional<FirstProperty<T>>(FirstProperty<T>{
        std::move(path), first.first, std::move(first.second)});
}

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
