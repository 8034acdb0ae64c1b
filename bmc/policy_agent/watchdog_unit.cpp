// SPDX-License-Identifier: Apache-2.0
#include "watchdog_unit.hpp"

#include "actions.hpp"
#include "effects.hpp"

#include <algorithm>
#include <utility>

namespace korv::policy
{

namespace
{

constexpr uint64_t second = 1000000;
constexpr uint64_t longestDelayUsec = 10 * second;
/** While the unit is as asked: systemd's signals bring every change at
 *  once, and this look finds one they missed. */
constexpr uint64_t watchUsec = 30 * second;
/** The timer's rounds (1 + 2 + 4 s) after which a unit still on its way is
 *  systemd being slow: past the unit's 5 s stop timeout. */
constexpr uint8_t slowRounds = 3;

/** The kinds of failure, each written once until the unit is as asked. */
enum Failure : uint8_t
{
    listFailed = 1,
    stopFailed = 2,
    startFailed = 4,
    unitSlow = 8,
    unitFailed = 16,
};

} // namespace

UnitStep nextUnitStep(const std::optional<std::string>& goal,
                      const WatchdogUnitView& unit)
{
    if (!unit.loaded)
    {
        return goal ? UnitStep::start : UnitStep::served;
    }
    const std::string& active = unit.activeState;
    if (active == "deactivating" || active == "inactive")
    {
        return UnitStep::wait;
    }
    if (goal && unit.description == watchdogDescription(*goal))
    {
        // Active with its process gone (a unit of an agent that kept it
        // active after its shell returned) serves nothing.
        if (active == "active")
        {
            return unit.subState == "running" ? UnitStep::served
                                              : UnitStep::stop;
        }
        if (active == "activating")
        {
            return UnitStep::wait;
        }
    }
    return UnitStep::stop;
}

WatchdogConverger::WatchdogConverger(AgentEffects& effects) noexcept :
    effects_(effects), timer_(onTimer, this), delayUsec_(second)
{}

void WatchdogConverger::serve(std::optional<std::string> command)
{
    // Said again while its own start or stop is under way, the goal is
    // announced already, and is not "already" running when it runs.
    const bool same = goal_.has_value() && *goal_ == command;
    reportServed_ = !(same && announced_);
    if (!same)
    {
        goal_ = std::move(command);
        announced_ = false;
    }
    delayUsec_ = second;
    rounds_ = 0;
    look();
}

void WatchdogConverger::unitChanged()
{
    if (goal_.has_value())
    {
        look();
    }
}

void WatchdogConverger::look()
{
    served_ = false;
    if (inFlight_ != Call::none)
    {
        lookAgain_ = true;
        return;
    }
    byTimer_ = false;
    send(Call::list);
}

void WatchdogConverger::send(Call call)
{
    timer_.disarm();
    dbus::Result<dbus::Slot> sent =
        call == Call::list   ? effects_.listWatchdogUnit(*this)
        : call == Call::stop ? effects_.stopWatchdogUnit(*this)
                             : effects_.startWatchdogUnit(*this, **goal_);
    if (!sent)
    {
        failed(call == Call::list   ? listFailed
               : call == Call::stop ? stopFailed
                                    : startFailed,
               sent.error().what());
        retryLater();
        return;
    }
    pending_ = std::move(*sent);
    inFlight_ = call;
}

void WatchdogConverger::unitListed(dbus::Result<WatchdogUnitView> unit)
{
    // sd-bus holds its own reference on the slot it dispatches from.
    pending_ = dbus::Slot();
    inFlight_ = Call::none;
    const bool byTimer = std::exchange(byTimer_, false);
    const bool changed = std::exchange(lookAgain_, false);
    if (!unit)
    {
        failed(listFailed, unit.error().what());
        retryLater();
        return;
    }
    if (changed)
    {
        // The unit changed since it was listed.
        send(Call::list);
        return;
    }
    switch (nextUnitStep(*goal_, *unit))
    {
        case UnitStep::served:
            reached();
            return;
        case UnitStep::stop:
            if (unit->activeState == "failed")
            {
                failed(unitFailed, "the unit failed");
            }
            if (!*goal_ && !announced_)
            {
                effects_.log(6, "Watchdog command stopped");
                announced_ = true;
            }
            rounds_ = 0;
            send(Call::stop);
            return;
        case UnitStep::start:
            if (!announced_)
            {
                // Written whether or not the start works.
                effects_.log(6, (*goal_)->c_str());
                announced_ = true;
            }
            reportServed_ = false;
            rounds_ = 0;
            send(Call::start);
            return;
        case UnitStep::wait:
            if (byTimer && ++rounds_ == slowRounds)
            {
                const std::string state = "the unit is still " +
                                          unit->activeState + "/" +
                                          unit->subState;
                failed(unitSlow, state.c_str());
            }
            retryLater();
            return;
    }
}

void WatchdogConverger::callAnswered(dbus::Result<void> done)
{
    pending_ = dbus::Slot();
    const Call call = std::exchange(inFlight_, Call::none);
    lookAgain_ = false;
    if (!done)
    {
        failed(call == Call::stop ? stopFailed : startFailed,
               done.error().what());
        retryLater();
        return;
    }
    byTimer_ = false;
    send(Call::list);
}

void WatchdogConverger::reached()
{
    if (reportServed_ && *goal_)
    {
        effects_.log(6, "Watchdog command already running",
                     {{"COMMAND", **goal_}});
    }
    reportServed_ = false;
    announced_ = false;
    if (failures_ != 0)
    {
        effects_.log(5, "Watchdog unit recovered");
        failures_ = 0;
    }
    delayUsec_ = second;
    rounds_ = 0;
    served_ = true;
    timer_.armIn(watchUsec);
}

void WatchdogConverger::failed(uint8_t kind, const char* error)
{
    if ((failures_ & kind) == 0)
    {
        effects_.log(3, "Watchdog unit step failed, retrying",
                     {{"ERROR", error}});
        failures_ |= kind;
    }
}

void WatchdogConverger::retryLater()
{
    timer_.armIn(delayUsec_);
    delayUsec_ = std::min(delayUsec_ * 2, longestDelayUsec);
}

void WatchdogConverger::onTimer(void* userData)
{
    auto& converger = *static_cast<WatchdogConverger*>(userData);
    if (converger.inFlight_ != Call::none)
    {
        return;
    }
    converger.served_ = false;
    converger.byTimer_ = true;
    converger.send(Call::list);
}

} // namespace korv::policy
