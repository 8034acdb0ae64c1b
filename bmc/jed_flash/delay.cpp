// SPDX-License-Identifier: Apache-2.0
#include "delay.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/prctl.h>

// A programming run makes about 6,000 waits of 1 to 3 ms, so what a single
// wait oversleeps is multiplied by 6,000. Two things make a plain relative
// sleep late: the timer slack the kernel adds to every sleep (50 us by
// default) and the time the woken process takes to run again (tens of us,
// more under a hypervisor). The wait therefore sets its deadline from the
// clock when it starts, sleeps with no slack until a little before the
// deadline, and spends the last stretch reading the clock. It never ends
// before the deadline, so no wait is shorter than asked.
//
// On a busy machine the clock reading does not pay: other processes take
// the CPU for whole scheduler ticks, and a process that spins is preempted
// more often than one that sleeps (measured: programming runs got slower).
// A wait that ends a millisecond or more late shows such contention, and
// the waits then only sleep until a run of punctual ones shows it is over.

namespace
{

using Nanoseconds = int64_t;

constexpr Nanoseconds nanosecondsPerMillisecond = 1000000;
constexpr Nanoseconds nanosecondsPerSecond = 1000000000;

// How early the sleep ends, tracked as the 90th percentile of the observed
// wake-up lateness: every wake after the planned time raises the lead by
// nine steps, every wake before it lowers it by one. The bound caps the
// clock reading per wait (the CPU a wait may spend): on a loaded machine,
// where wake-ups come late by whole scheduler ticks, a longer spin only
// costs CPU and gets the tool preempted more often (measured: 250 us made a
// programming run slower there than plain sleeps, 100 us did not).
constexpr Nanoseconds leadStep = 1000;
constexpr Nanoseconds leadRaise = 9 * leadStep;
constexpr Nanoseconds maximumLead = 100000;

// Lateness that only preemption explains, and the punctual waits after
// the last such one before the clock is read again.
constexpr Nanoseconds contendedLateness = 1000000;
constexpr unsigned quietWaitsToSpin = 64;

struct WaitState
{
    bool slackSet = false;
    Nanoseconds lead = 50000;
    unsigned quietWaits = 0;
};

WaitState waitState;

Nanoseconds monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Nanoseconds>(now.tv_sec) * nanosecondsPerSecond +
           now.tv_nsec;
}

timespec toTimespec(Nanoseconds t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / nanosecondsPerSecond);
    ts.tv_nsec = static_cast<long>(t % nanosecondsPerSecond);
    return ts;
}

/** Sleeps until the absolute time wake, resuming after signals. */
void sleepUntil(Nanoseconds wake)
{
    const timespec ts = toTimespec(wake);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
           EINTR)
    {}
}

/** Moves the lead toward the 90th percentile of the wake-up lateness. */
void learnLateness(Nanoseconds planned, Nanoseconds woke)
{
    Nanoseconds lead = waitState.lead;
    lead += woke > planned ? leadRaise : -leadStep;
    waitState.lead = lead < 0 ? 0 : (lead > maximumLead ? maximumLead : lead);
}

/** Counts punctual waits; a late one starts the count again. */
void noteContention(Nanoseconds lateness)
{
    if (lateness >= contendedLateness)
    {
        waitState.quietWaits = 0;
    }
    else if (waitState.quietWaits < quietWaitsToSpin)
    {
        ++waitState.quietWaits;
    }
}

} // namespace

void wait_ms(unsigned int ms)
{
    if (!waitState.slackSet)
    {
        // 1 ns is the smallest slack the kernel accepts (0 restores the
        // default).
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        waitState.slackSet = true;
    }
    const Nanoseconds start = monotonicNow();
    const Nanoseconds deadline =
        start + static_cast<Nanoseconds>(ms) * nanosecondsPerMillisecond;
    const bool spin = waitState.quietWaits >= quietWaitsToSpin;
    const Nanoseconds wake = spin ? deadline - waitState.lead : deadline;
    Nanoseconds now = start;
    if (wake > start)
    {
        sleepUntil(wake);
        now = monotonicNow();
        learnLateness(wake, now);
    }
    while (now < deadline)
    {
        now = monotonicNow();
    }
    noteContention(now - deadline);
}
