// SPDX-License-Identifier: Apache-2.0
#include "standing.hpp"

#include "property_map.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace korv::faultled
{

namespace
{

using dbus::check;
using dbus::Result;

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

/** How long one call may take: a mapper or owner that hangs must not keep
 *  a read open for ever. */
constexpr uint64_t callTimeoutUsec = 5000000;

/** Retry delays after a failed read: 1, 2, 4, 8 and 16 s, then every 30 s. */
uint64_t retryDelayUsec(unsigned retries)
{
    constexpr uint64_t second = 1000000;
    return retries < 5 ? (second << retries) : 30 * second;
}

/** The error names that mean an object is not there now. */
constexpr const char* absenceErrors[] = {
    "xyz.openbmc_project.Common.Error.ResourceNotFound",
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.UnknownInterface",
};

Result<void> enter(sd_bus_message* msg, char type, const char* contents,
                   const char* step)
{
    if (auto r =
            check(sd_bus_message_enter_container(msg, type, contents), step);
        !r.has_value())
    {
        return r.error();
    }
    return {};
}

Result<void> leave(sd_bus_message* msg, const char* step)
{
    if (auto r = check(sd_bus_message_exit_container(msg), step);
        !r.has_value())
    {
        return r.error();
    }
    return {};
}

/** Whether the array entered last has no further element; fails as sd-bus
 *  does on a broken message. */
Result<bool> atEnd(sd_bus_message* msg)
{
    auto r = check(sd_bus_message_at_end(msg, 0), "sd_bus_message_at_end");
    if (!r.has_value())
    {
        return r.error();
    }
    return *r != 0;
}

/** The properties read, in the order of StandingProperties. */
constexpr std::string_view standingNames[] = {"CriticalAlarmLow",
                                              "CriticalAlarmHigh", "Present"};

std::optional<bool>& standingSlot(StandingProperties& props, std::size_t i)
{
    return i == 0 ? props.alarmLow : i == 1 ? props.alarmHigh : props.present;
}

/** The position of name in standingNames, or nothing for one not read. */
std::optional<std::size_t> standingIndex(std::string_view name)
{
    for (std::size_t i = 0; i < std::size(standingNames); ++i)
    {
        if (standingNames[i] == name)
        {
            return i;
        }
    }
    return std::nullopt;
}

/** The text of an error reply, as the step that got it names it; one
 *  function, so that the error's texts are put together in one place. */
[[gnu::noinline]] std::string replyError(sd_bus_message* reply,
                                         const char* step)
{
    return dbus::SdBusError(sd_bus_message_get_errno(reply),
                            *sd_bus_message_get_error(reply), step)
        .what();
}

} // namespace

std::string_view watchedPath(std::size_t object)
{
    return object < criticalSensorPaths.size()
               ? criticalSensorPaths[object]
               : fanInventoryPaths[object - criticalSensorPaths.size()];
}

const char* watchedInterface(std::size_t object)
{
    return object < criticalSensorPaths.size() ? criticalInterface
                                               : itemInterface;
}

std::optional<std::size_t> watchedObject(std::string_view path)
{
    if (auto sensor = tableIndex(criticalSensorPaths, path))
    {
        return *sensor;
    }
    if (auto fan = tableIndex(fanInventoryPaths, path))
    {
        return criticalSensorPaths.size() + *fan;
    }
    return std::nullopt;
}

Result<std::string> readMapperOwner(sd_bus_message* reply)
{
    if (auto r = enter(reply, SD_BUS_TYPE_ARRAY, "{sas}", "GetObject answer");
        !r)
    {
        return r.error();
    }
    auto end = atEnd(reply);
    if (!end.has_value())
    {
        return end.error();
    }
    if (*end)
    {
        return std::string();
    }
    if (auto r =
            enter(reply, SD_BUS_TYPE_DICT_ENTRY, "sas", "GetObject answer");
        !r)
    {
        return r.error();
    }
    // Only the first service is asked: the services that implement one
    // interface on one path are one service in the board's image.
    return dbus::readBasic<std::string>(reply);
}

Result<StandingProperties> readStandingProperties(sd_bus_message* reply)
{
    StandingProperties props;
    bool seen[std::size(standingNames)] = {};
    if (auto r = enter(reply, SD_BUS_TYPE_ARRAY, "{sv}", "GetAll answer"); !r)
    {
        return r.error();
    }
    for (;;)
    {
        auto end = atEnd(reply);
        if (!end.has_value())
        {
            return end.error();
        }
        if (*end)
        {
            break;
        }
        if (auto r =
                enter(reply, SD_BUS_TYPE_DICT_ENTRY, "sv", "GetAll answer");
            !r)
        {
            return r.error();
        }
        Result<std::string> name = dbus::readBasic<std::string>(reply);
        if (!name.has_value())
        {
            return name.error();
        }
        const std::optional<std::size_t> index = standingIndex(*name);
        if (!index || seen[*index])
        {
            // Not read, or not the first occurrence of the name.
            if (auto r = check(sd_bus_message_skip(reply, "v"),
                               "sd_bus_message_skip variant");
                !r.has_value())
            {
                return r.error();
            }
        }
        else
        {
            seen[*index] = true;
            Result<dbus::VariantValue> value = dbus::readVariant(reply);
            if (!value)
            {
                return value.error();
            }
            if (value->type == SD_BUS_TYPE_BOOLEAN)
            {
                standingSlot(props, *index) = value->boolean();
            }
        }
        if (auto r = leave(reply, "GetAll answer"); !r)
        {
            return r.error();
        }
    }
    if (auto r = leave(reply, "GetAll answer"); !r)
    {
        return r.error();
    }
    return props;
}

bool isAbsence(const sd_bus_error* error)
{
    for (const char* name : absenceErrors)
    {
        if (sd_bus_error_has_name(error, name))
        {
            return true;
        }
    }
    return false;
}

StandingReader::StandingReader(dbus::Bus& bus, FaultLedMonitor& monitor) :
    bus(bus), monitor(monitor), retry(onRetry, this)
{
    for (std::size_t i = 0; i < lookups.size(); ++i)
    {
        lookups[i].reader = this;
        lookups[i].object = i;
    }
}

void StandingReader::request()
{
    if (reading())
    {
        again = true;
        return;
    }
    start();
}

void StandingReader::start()
{
    again = false;
    anyFailed = false;
    names = Names::none;
    candidates.clear();
    namesCall = dbus::Slot();
    retry.disarm();
    monitor.beginStandingRead();
    // Counted before the first call: a call that fails at once finishes
    // its lookup, and the read must not end before every call is made.
    pending = lookups.size();
    for (Lookup& lookup : lookups)
    {
        lookup.byNames = false;
        lookup.waiting = false;
        lookup.candidate = 0;
        askMapper(lookup);
    }
}

void StandingReader::send(Lookup& lookup, const char* destination,
                          const char* path, const char* interface,
                          const char* member, const char* signature,
                          sd_bus_message_handler_t handler)
{
    Result<dbus::Message> call =
        bus.newMethodCall(destination, path, interface, member);
    // Both calls name the object's interface last: GetObject after the
    // path (sas, one interface), GetAll alone (s).
    int appended = 0;
    if (call)
    {
        appended =
            signature[0] == 's' && signature[1] == 'a'
                ? sd_bus_message_append(call->get(), signature,
                                        watchedPath(lookup.object).data(), 1,
                                        watchedInterface(lookup.object))
                : sd_bus_message_append(call->get(), signature,
                                        watchedInterface(lookup.object));
    }
    Result<dbus::Slot> sent =
        !call ? Result<dbus::Slot>(call.error())
        : appended < 0
            ? Result<dbus::Slot>(dbus::SdBusError(appended, member))
            : bus.callAsync(*call, handler, &lookup, callTimeoutUsec);
    if (!sent)
    {
        failed(lookup, sent.error().what());
        return;
    }
    lookup.call = std::move(*sent);
}

void StandingReader::askMapper(Lookup& lookup)
{
    send(lookup, mapperService, mapperPath, mapperInterface, "GetObject", "sas",
         onMapperReply);
}

void StandingReader::askOwner(Lookup& lookup, const std::string& owner)
{
    send(lookup, owner.c_str(), watchedPath(lookup.object).data(),
         propertiesInterface, "GetAll", "s", onOwnerReply);
}

void StandingReader::askByNames(Lookup& lookup)
{
    lookup.byNames = true;
    lookup.call = dbus::Slot();
    switch (names)
    {
        case Names::none:
            lookup.waiting = true;
            listNames();
            break;
        case Names::listing:
            lookup.waiting = true;
            break;
        case Names::listed:
            askNextName(lookup);
            break;
    }
}

void StandingReader::listNames()
{
    names = Names::listing;
    Result<dbus::Message> call =
        bus.newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "ListNames");
    Result<dbus::Slot> sent =
        call ? bus.callAsync(*call, onNames, this, callTimeoutUsec)
             : Result<dbus::Slot>(call.error());
    if (!sent)
    {
        namesDone(sent.error().what());
        return;
    }
    namesCall = std::move(*sent);
}

Result<void> StandingReader::readCandidates(sd_bus_message* reply)
{
    // The services that may own a sensor or an item; the mapper, which
    // refused, is not asked again.
    constexpr std::string_view prefix = "xyz.openbmc_project.";
    if (auto r = enter(reply, SD_BUS_TYPE_ARRAY, "s", "ListNames answer"); !r)
    {
        return r;
    }
    for (;;)
    {
        const char* name = nullptr;
        auto read =
            check(sd_bus_message_read_basic(reply, SD_BUS_TYPE_STRING, &name),
                  "ListNames answer");
        if (!read.has_value())
        {
            return read.error();
        }
        if (*read == 0)
        {
            return {};
        }
        const std::string_view text(name);
        if (text.starts_with(prefix) && text != mapperService)
        {
            candidates.emplace_back(text);
        }
    }
}

void StandingReader::namesDone(const char* error)
{
    names = Names::listed;
    for (Lookup& lookup : lookups)
    {
        if (!lookup.waiting)
        {
            continue;
        }
        lookup.waiting = false;
        if (error != nullptr)
        {
            failed(lookup, error);
        }
        else
        {
            askNextName(lookup);
        }
    }
}

void StandingReader::askNextName(Lookup& lookup)
{
    if (lookup.candidate >= candidates.size())
    {
        finish(lookup); // nobody owns it now
        return;
    }
    askOwner(lookup, candidates[lookup.candidate++]);
}

void StandingReader::failed(Lookup& lookup, const char* error)
{
    anyFailed = true;
    // The table's paths are whole literals, so their data ends with NUL.
    monitor.standingFailed(watchedPath(lookup.object).data(), error);
    // The lookup ends here; the retry reads every object again.
    finish(lookup);
}

void StandingReader::finish(Lookup& lookup)
{
    // The call has answered (or was never made). sd-bus holds its own
    // reference on the slot it is dispatching from, so the slot may go.
    lookup.call = dbus::Slot();
    if (--pending != 0)
    {
        return;
    }
    monitor.endStandingRead();
    if (again)
    {
        start();
        return;
    }
    if (anyFailed)
    {
        retry.armIn(retryDelayUsec(retries));
        if (retries < 5)
        {
            ++retries;
        }
        return;
    }
    retries = 0;
}

int StandingReader::onMapperReply(sd_bus_message* reply, void* userData,
                                  sd_bus_error*)
{
    auto& lookup = *static_cast<Lookup*>(userData);
    StandingReader& reader = *lookup.reader;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply))
    {
        if (isAbsence(error))
        {
            reader.finish(lookup);
        }
        else if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED))
        {
            reader.askByNames(lookup);
        }
        else
        {
            reader.failed(lookup, replyError(reply, "GetObject").c_str());
        }
        return 0;
    }
    Result<std::string> owner = readMapperOwner(reply);
    if (!owner)
    {
        reader.failed(lookup, owner.error().what());
        return 0;
    }
    if (owner->empty())
    {
        reader.finish(lookup);
        return 0;
    }
    reader.askOwner(lookup, *owner);
    return 0;
}

int StandingReader::onOwnerReply(sd_bus_message* reply, void* userData,
                                 sd_bus_error*)
{
    auto& lookup = *static_cast<Lookup*>(userData);
    StandingReader& reader = *lookup.reader;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply))
    {
        if (lookup.byNames &&
            (isAbsence(error) ||
             sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)))
        {
            // Not this service's object, or not one the monitor may read:
            // the next name.
            lookup.call = dbus::Slot();
            reader.askNextName(lookup);
        }
        else if (isAbsence(error))
        {
            reader.finish(lookup);
        }
        else
        {
            reader.failed(lookup, replyError(reply, "GetAll").c_str());
        }
        return 0;
    }
    Result<StandingProperties> props = readStandingProperties(reply);
    if (!props)
    {
        reader.failed(lookup, props.error().what());
        return 0;
    }
    reader.monitor.standingReported(reply, lookup.object, *props);
    reader.finish(lookup);
    return 0;
}

int StandingReader::onNames(sd_bus_message* reply, void* userData,
                            sd_bus_error*)
{
    auto& reader = *static_cast<StandingReader*>(userData);
    reader.namesCall = dbus::Slot();
    if (sd_bus_message_get_error(reply) != nullptr)
    {
        reader.namesDone(replyError(reply, "ListNames").c_str());
        return 0;
    }
    const Result<void> read = reader.readCandidates(reply);
    reader.namesDone(read ? nullptr : read.error().what());
    return 0;
}

void StandingReader::onRetry(void* userData)
{
    static_cast<StandingReader*>(userData)->request();
}

int onIntrospectionComplete(sd_bus_message*, void* userData, sd_bus_error*)
{
    static_cast<StandingReader*>(userData)->request();
    return 0;
}

int onInterfacesAdded(sd_bus_message* msg, void* userData, sd_bus_error*)
{
    const char* path = nullptr;
    // Only the object path is read; the rest of the body is the owner's
    // to vouch for, and is read from it.
    if (sd_bus_message_read_basic(msg, SD_BUS_TYPE_OBJECT_PATH, &path) < 0 ||
        path == nullptr || !watchedObject(path))
    {
        return 0;
    }
    static_cast<StandingReader*>(userData)->request();
    return 0;
}

} // namespace korv::faultled
