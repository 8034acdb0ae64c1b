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
 *  carries no changed property. Decoding errors propagate. */
template <typename T>
std::optional<FirstProperty<T>> firstChangedProperty(const Message& msg,
                                                     LogPath logPath)
{
    std::string path = msg.path();
    if (logPath == LogPath::yes)
    {
        journalLog(6, path.c_str());
    }
    auto changed = readPropertiesChanged<T>(msg.get());
    if (changed.properties.empty())
    {
        return std::nullopt;
    }
    auto& first = *changed.properties.begin();
    return FirstProperty<T>{std::move(path), first.first,
                            std::move(first.second)};
}

/** Runs a handler body; an SdBusError leaving it is written to the journal
 *  at priority 3 and the signal is dropped, so that one bad message never
 *  ends the daemon. Always returns 0 so other matches still run. */
template <typename Body>
int guardHandler(const char* handlerName, Body&& body) noexcept
{
    try
    {
        body();
    }
    catch (const SdBusError& e)
    {
        journalLog(3, handlerName, "ERROR=%s", e.what());
    }
    catch (const std::exception& e)
    {
        journalLog(3, handlerName, "ERROR=%s", e.what());
    }
    return 0;
}

} // namespace korv::dbus
