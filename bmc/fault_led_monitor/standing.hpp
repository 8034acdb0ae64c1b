// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "monitor.hpp"
#include "sdbus.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace korv::faultled
{

/** OpenBMC's object mapper: which service owns an object. */
inline constexpr const char* mapperService = "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* mapperPath = "/xyz/openbmc_project/object_mapper";
inline constexpr const char* mapperInterface =
    "xyz.openbmc_project.ObjectMapper";

inline constexpr const char* criticalInterface =
    "xyz.openbmc_project.Sensor.Threshold.Critical";
inline constexpr const char* itemInterface =
    "xyz.openbmc_project.Inventory.Item";

/** Every watched object: the ten sensors, then the three fans. */
inline constexpr std::size_t watchedObjectCount =
    criticalSensorPaths.size() + fanInventoryPaths.size();

/** The path of watched object i and the interface its state is read on. */
std::string_view watchedPath(std::size_t object);
const char* watchedInterface(std::size_t object);

/** The watched object at path, or nothing. */
std::optional<std::size_t> watchedObject(std::string_view path);

// A service that (re)appears is announced by the mapper once it has
// learnt the service's objects (libmapper waits on the same signal); the
// sender term lets only the mapper's owner send it. An item that appears
// later is announced by its owner alone, with InterfacesAdded.
inline constexpr const char* introspectionCompleteRule =
    "type='signal',sender='xyz.openbmc_project.ObjectMapper',"
    "interface='xyz.openbmc_project.ObjectMapper.Private',"
    "member='IntrospectionComplete'";
inline constexpr const char* interfacesAddedRule =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesAdded'";

inline constexpr const char* standingFailedMessage =
    "Reading the standing state of an object failed";

/** The first service of a mapper GetObject answer (a{sas}); the empty text
 *  when the answer names none. */
dbus::Result<std::string> readMapperOwner(sd_bus_message* reply);

/** What an owner's Properties.GetAll (a{sv}) holds of the properties the
 *  monitor reads (StandingProperties); every other entry is skipped,
 *  whatever its type, and of a name sent twice the first counts. */
dbus::Result<StandingProperties> readStandingProperties(sd_bus_message* reply);

/** Whether a failed lookup means only that the object is not there now
 *  (no mapper, no owner, an unknown object): nothing to read, nothing to
 *  retry, since the mapper announces the owner when it comes. */
bool isAbsence(const sd_bus_error* error);

/** Reads the standing state of every watched object: the owner from the
 *  mapper (GetObject), then the object's properties from the owner
 *  (Properties.GetAll), all without blocking the loop. OpenBMC's mapper
 *  serves its look-ups to callers of its own user only (sd-bus refuses
 *  the others, whatever the bus policy allows), so when it refuses, the
 *  owner is found by asking the bus's xyz.openbmc_project services for
 *  the object in turn. Each reply goes to the monitor as a report
 * (FaultLedMonitor::standingReported), within one standing read
 * (begin/endStandingRead). A read asked for while one runs is made once that
 * one ends, so a burst of announcements costs one more read. A read in which a
 * call failed otherwise than for an absent object is made again from the retry
 * timer, sooner at first, then every 30 s, until one succeeds. */
class StandingReader
{
public:
    StandingReader(dbus::Bus& bus, FaultLedMonitor& monitor);
    StandingReader(const StandingReader&) = delete;
    StandingReader& operator=(const StandingReader&) = delete;

    /** Starts a read, or marks one to follow the current read. */
    void request();

    /** The retry timer, for the loop to keep. */
    dbus::Timer& retryTimer()
    {
        return retry;
    }

    /** Whether a read is under way. */
    bool reading() const
    {
        return pending != 0;
    }

private:
    struct Lookup
    {
        StandingReader* reader = nullptr;
        std::size_t object = 0;
        dbus::Slot call;
        /** Asking the bus's names in turn (the mapper refused), and which
         *  one is asked; waiting while the names are being listed. */
        bool byNames = false;
        bool waiting = false;
        std::size_t candidate = 0;
    };

    void start();
    /** Calls member at destination and path, with the lookup's
     *  interface as the last argument (signature "sas" for the
     *  mapper's look-up, "s" for GetAll); a call that cannot be sent fails
     *  the lookup. */
    void send(Lookup& lookup, const char* destination, const char* path,
              const char* interface, const char* member, const char* signature,
              sd_bus_message_handler_t handler);
    void askMapper(Lookup& lookup);
    void askOwner(Lookup& lookup, const std::string& owner);
    void askByNames(Lookup& lookup);
    void askNextName(Lookup& lookup);
    void listNames();
    /** Adds the services of a ListNames answer to the candidates. */
    dbus::Result<void> readCandidates(sd_bus_message* reply);
    /** The names are listed, or could not be (error): the lookups that
     *  waited for them go on, or fail. */
    void namesDone(const char* error);
    void finish(Lookup& lookup);
    void failed(Lookup& lookup, const char* error);

    static int onMapperReply(sd_bus_message* reply, void* userData,
                             sd_bus_error* retError);
    static int onOwnerReply(sd_bus_message* reply, void* userData,
                            sd_bus_error* retError);
    static int onNames(sd_bus_message* reply, void* userData,
                       sd_bus_error* retError);
    static void onRetry(void* userData);

    dbus::Bus& bus;
    FaultLedMonitor& monitor;
    std::array<Lookup, watchedObjectCount> lookups;
    /** The services that may own a watched object, listed once a read
     *  when the mapper refuses the monitor. */
    std::vector<std::string> candidates;
    enum class Names
    {
        none,
        listing,
        listed,
    } names = Names::none;
    dbus::Slot namesCall;
    std::size_t pending = 0;
    bool again = false;
    bool anyFailed = false;
    unsigned retries = 0;
    dbus::Timer retry;
};

// Both handlers always return 0 and only ask for a read; userData is the
// StandingReader.
int onIntrospectionComplete(sd_bus_message* msg, void* userData,
                            sd_bus_error* retError);
int onInterfacesAdded(sd_bus_message* msg, void* userData,
                      sd_bus_error* retError);

} // namespace korv::faultled
