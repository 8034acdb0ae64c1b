// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sdbus.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korv::policy
{

class AgentEffects;

/** What systemd's manager lists of the watchdog unit. */
struct WatchdogUnitView
{
    /** Whether the unit is loaded; the texts are empty when it is not. */
    bool loaded = false;
    std::string activeState;
    std::string subState;
    std::string description;
};

/** The next step toward a goal for the unit as listed. */
enum class UnitStep : uint8_t
{
    /** As the goal asks: nothing to do. */
    served,
    /** No unit: start the goal's command in one. */
    start,
    /** A unit in the way: of another command (or of any, when the goal is
     *  none), failed, or active without its process running. */
    stop,
    /** A unit on its way: stopping, stopped and not yet unloaded, starting,
     *  or restarting its process. systemd says when it moves on. */
    wait,
};

/** The step for unit toward goal, the command to serve or none. */
UnitStep nextUnitStep(const std::optional<std::string>& goal,
                      const WatchdogUnitView& unit);

/** Keeps the watchdog unit serving the command the settings ask for, or
 *  none, without ever waiting in the loop for systemd.
 *
 *  It holds the goal and drives the unit toward it one asynchronous call at
 *  a time: it lists the unit, stops one in its way, waits until systemd has
 *  unloaded it (the device opens only once, and the unit's name is taken
 *  until then), starts the command and lists again to see it run. systemd's
 *  signals about the unit bring the next look at once; the timer brings it
 *  when they do not come, and retries a call that failed, 1 s later at
 *  first, then 2, 4, 8 and every 10 s, until the unit is as the goal asks.
 *  A goal set while a call is out replaces the old one: the answer is
 *  followed by a look, which steers toward the new goal. While the unit is
 *  as asked it is looked at every 30 s as well, in case a signal was lost.
 *
 *  Journal: the command's text (priority 6) when it is started, "Watchdog
 *  command stopped" (6) when a unit is stopped for a goal of none,
 *  "Watchdog command already running" (6, COMMAND) when a goal set is found
 *  served by a running process, "Watchdog unit step failed, retrying" (3,
 *  ERROR) once for each kind of failure until the unit is as asked again,
 *  and then "Watchdog unit recovered" (5). It asks systemd, and writes to
 *  the journal, through effects. */
class WatchdogConverger
{
public:
    explicit WatchdogConverger(AgentEffects& effects) noexcept;
    WatchdogConverger(const WatchdogConverger&) = delete;
    WatchdogConverger& operator=(const WatchdogConverger&) = delete;

    /** The command the unit is to serve, or none: no unit. */
    void serve(std::optional<std::string> command);

    /** systemd says the unit changed or went: look again. */
    void unitChanged();

    /** The answer to the list call. */
    void unitListed(dbus::Result<WatchdogUnitView> unit);

    /** The answer to the stop or start call; a stop of a unit that is not
     *  loaded counts as done. */
    void callAnswered(dbus::Result<void> done);

    /** The converger's timer, for the loop to keep. */
    dbus::Timer& timer() noexcept
    {
        return timer_;
    }

    /** Whether the unit was last seen as the goal asks, with no call out
     *  since; true too before any goal is set. */
    bool settled() const noexcept
    {
        return !goal_.has_value() || (served_ && inFlight_ == Call::none);
    }

private:
    enum class Call : uint8_t
    {
        none,
        list,
        stop,
        start,
    };

    void look();
    void send(Call call);
    void retryLater();
    void failed(uint8_t kind, const char* error);
    void reached();
    static void onTimer(void* userData);

    AgentEffects& effects_;
    /** Set once a goal is: outer empty before that, inner empty for no
     *  command. */
    std::optional<std::optional<std::string>> goal_;
    dbus::Slot pending_;
    dbus::Timer timer_;
    uint64_t delayUsec_;
    Call inFlight_ = Call::none;
    /** Rounds of the timer that found the unit still on its way. */
    uint8_t rounds_ = 0;
    /** The kinds of failure written to the journal since the unit was last
     *  as asked. */
    uint8_t failures_ = 0;
    /** A signal came while a call was out. */
    bool lookAgain_ = false;
    /** The list out was sent by the timer. */
    bool byTimer_ = false;
    /** The goal's entry (the command's text, or the stop) is written. */
    bool announced_ = false;
    /** Say "already running" when the goal is found served. */
    bool reportServed_ = false;
    bool served_ = false;
};

} // namespace korv::policy
