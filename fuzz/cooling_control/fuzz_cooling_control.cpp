// SPDX-License-Identifier: Apache-2.0
// The cooling governor's CPU and GPU loop cycles, whole (power edges,
// driver loading, reading, the control law, the message and the fan
// write), over a stand-in board that records what a cycle does.
//
// The input is a list of cycles of 6 bytes: byte 0 says which loop runs,
// the host power, whether the CPU driver loads, which GPUs come up, which
// readings fail and whether the cycle is probed; bytes 1 to 4 are the two
// readings (millidegrees around the hot zone), byte 5 the rise of a probe.
//
// Invariants, beyond "no crash":
//   - every duty written is within 10 % and 100 %, on the loop's channel;
//   - a failed reading of a loaded sensor ends its cycle with 100 %;
//   - the critical message comes exactly when the reading the loop
//     regulates on (the hotter GPU, an unloaded one with its last reading)
//     is 80 000 or more, with that reading's whole degrees and 100 %, and
//     100 % is written;
//   - probed: the same cycle from the same state with every reading raised
//     never ends with a lower duty.

#include "fan_loops.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace korv::cooling;

constexpr int cpuChannel = 2;
constexpr int gpuChannel = 1;
constexpr int criticalFrom = 80000;

[[noreturn]] void violated(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "invariant broken: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::abort();
}

/** The stand-in board: what the input says it does, what a cycle did. */
struct Board
{
    int power = 0;
    bool cpuLoads = false;
    bool gpu1Comes = false;
    bool gpu2Comes = false;
    int readings[4] = {}; // by sensor number (1 CPU, 2 GPU1, 3 GPU2)

    struct Write
    {
        int channel;
        int duty;
    };
    std::vector<Write> writes;
    std::vector<std::string> printed;
    int reads = 0;
};

Board board;

const FanIo standIn = {
    [](HostPowerLine&) { return board.power; },
    [](const PwmController&, int channel, int percent) {
        board.writes.push_back({channel, percent});
        return 0;
    },
    [](int sensor, const SensorDevice&) {
        ++board.reads;
        return board.readings[sensor & 3];
    },
    [](SensorDevice& cpu, Pause) {
        cpu.loaded = board.cpuLoads ? 1 : 0;
        return board.cpuLoads ? 0 : -1;
    },
    [](Pause) { return 0; },
    [](GpuDevices& gpus, Pause) {
        gpus.gpu1.loaded = board.gpu1Comes ? 1 : 0;
        gpus.gpu2.loaded = board.gpu2Comes ? 1 : 0;
        return board.gpu1Comes || board.gpu2Comes ? 0 : -1;
    },
    [](GpuDevices& gpus, int gpu, Pause) {
        (gpu == 1 ? gpus.gpu1 : gpus.gpu2).loaded = 0;
        return 0;
    },
    [](unsigned) {},
    [](const char* text) { board.printed.emplace_back(text); },
};

/** One cycle as the input gives it. */
struct Cycle
{
    bool gpu;
    bool probe;
    int rise;
};

Cycle decode(const uint8_t* b)
{
    board.power = b[0] & 1U;
    board.cpuLoads = (b[0] & 4U) != 0;
    board.gpu1Comes = (b[0] & 8U) != 0;
    board.gpu2Comes = (b[0] & 16U) != 0;
    // Around the hot zone (42 232 to 107 767), or a failed read.
    auto reading = [](uint8_t high, uint8_t low, bool fails) {
        auto offset = static_cast<int16_t>(high << 8U | low);
        return fails ? -1 - (low & 0x7F) : 75000 + offset;
    };
    board.readings[1] = reading(b[1], b[2], (b[0] & 32U) != 0);
    board.readings[2] = board.readings[1];
    board.readings[3] = reading(b[3], b[4], (b[0] & 64U) != 0);
    return Cycle{(b[0] & 2U) != 0, (b[0] & 128U) != 0, b[5] * 64};
}

// What the loops share; each run publishes the power it is given.
HostPower hostPower;
PwmController pwm;

/** The loop objects (state and device marks) and the GPUs' last readings,
 *  as a model keeps them. */
struct Loops
{
    CpuLoop cpu{hostPower, pwm, -1};
    GpuLoop gpu{hostPower, pwm};
    int lastGpu1 = 0;
    int lastGpu2 = 0;
};

/** What the model expects of a cycle: the reading it regulates on (or a
 *  failed read), from the sensors loaded as the cycle reads them. */
struct Reading
{
    bool read = false;   // a reading was taken and all of it was good
    bool failed = false; // a loaded sensor failed
    int t = 0;
    int last1 = 0; // the GPUs' last readings after the cycle
    int last2 = 0;
};

Reading expectedReading(const Loops& loops, bool gpu)
{
    Reading r;
    r.last1 = loops.lastGpu1;
    r.last2 = loops.lastGpu2;
    int power = board.power;
    bool edge = power != 0 && power != (gpu ? loops.gpu.state.fan.previousPower
                                            : loops.cpu.fan.previousPower);
    if (power == 0)
    {
        return r;
    }
    if (!gpu)
    {
        bool loaded = edge ? board.cpuLoads : loops.cpu.sensor.loaded != 0;
        r.failed = loaded && board.readings[1] < 0;
        r.read = loaded && !r.failed;
        r.t = board.readings[1];
        return r;
    }
    bool g1 = edge ? board.gpu1Comes : loops.gpu.sensors.gpu1.loaded != 0;
    bool g2 = edge ? board.gpu2Comes : loops.gpu.sensors.gpu2.loaded != 0;
    // GPU1 is read first; its failure leaves GPU2 unread.
    bool g1Failed = g1 && board.readings[2] < 0;
    r.last1 = g1 ? board.readings[2] : r.last1;
    r.last2 = g2 && !g1Failed ? board.readings[3] : r.last2;
    r.failed = g1Failed || (g2 && board.readings[3] < 0);
    r.read = (g1 || g2) && !r.failed;
    r.t = r.last1 > r.last2 ? r.last1 : r.last2;
    return r;
}

void run(Loops& loops, bool gpu)
{
    board.writes.clear();
    board.printed.clear();
    if (gpu)
    {
        hostPower.publish(board.power);
        gpuFanCycle(loops.gpu, standIn);
    }
    else
    {
        cpuFanCycle(loops.cpu, standIn);
    }
}

/** The duty the cycle ended with, or -1 when it wrote nothing. */
int lastDuty()
{
    return board.writes.empty() ? -1 : board.writes.back().duty;
}

void checkCycle(const Reading& r, bool gpu)
{
    const int channel = gpu ? gpuChannel : cpuChannel;
    for (const Board::Write& w : board.writes)
    {
        if (w.channel != channel || w.duty < 10 || w.duty > 100)
        {
            violated("%s loop wrote %d %% on channel %d", gpu ? "GPU" : "CPU",
                     w.duty, w.channel);
        }
    }
    if (r.failed && lastDuty() != 100)
    {
        violated("a failed reading ended with duty %d", lastDuty());
    }
    const bool critical = r.read && r.t >= criticalFrom;
    std::string message;
    if (critical)
    {
        const char* who = gpu ? "GPU" : "CPU";
        char text[96];
        std::snprintf(text, sizeof(text),
                      "\n%s temperature Critical: %d 'C - Setting %s fan: "
                      "100%%",
                      who, r.t / 1000, who);
        message = text;
    }
    if (board.printed != (critical ? std::vector<std::string>{message}
                                   : std::vector<std::string>{}))
    {
        violated("reading %d: %zu messages, critical %d", r.t,
                 board.printed.size(), critical);
    }
    if (critical && lastDuty() != 100)
    {
        violated("critical reading %d ended with duty %d", r.t, lastDuty());
    }
}

/** The same cycle from copies of the state, the readings raised by rise:
 *  the duty it ends with must not be lower. */
void probe(const Loops& loops, bool gpu, int rise)
{
    const Board saved = board;
    Loops low = loops;
    run(low, gpu);
    const int lowDuty = lastDuty();
    board = saved;
    for (int& reading : board.readings)
    {
        reading = reading < 0 ? reading : reading + rise;
    }
    Loops high = loops;
    run(high, gpu);
    const int highDuty = lastDuty();
    const int t = saved.readings[1];
    board = saved;
    if (highDuty < lowDuty)
    {
        violated("%s loop: reading %d gives %d %%, %d more gives %d %%",
                 gpu ? "GPU" : "CPU", t, lowDuty, rise, highDuty);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t cycleSize = 6;
    board = Board{};
    Loops loops;
    for (size_t at = 0; at + cycleSize <= size; at += cycleSize)
    {
        const Cycle cycle = decode(data + at);
        const Reading r = expectedReading(loops, cycle.gpu);
        if (cycle.probe && r.read)
        {
            probe(loops, cycle.gpu, cycle.rise);
        }
        run(loops, cycle.gpu);
        checkCycle(r, cycle.gpu);
        if (cycle.gpu)
        {
            loops.lastGpu1 = r.last1;
            loops.lastGpu2 = r.last2;
        }
    }
    return 0;
}
