// SPDX-License-Identifier: Apache-2.0
#pragma once

// A stand-in for the JTAG port and the waits, the waits linked into the
// unit tests instead of the device layer: every request of a port and
// every wait is recorded in one transcript, in order, and reads are
// answered from a small scripted device.

#include "jtag.hpp"

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fake
{

enum class Kind
{
    open,
    close,
    getFreq,
    setFreq,
    runTest,
    ir,
    drWrite,
    drRead,
    wait,
};

/** One request. runTest: a reset, b end, c tck. ir: a instruction, b end,
 *  c bits. drWrite: a bits, b end, data the words shifted in. drRead: a
 *  bits, b end, data the buffer as it was handed over. wait: a ms.
 *  setFreq: a the frequency. */
struct Op
{
    explicit Op(Kind kind, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                std::vector<uint32_t> data = {}) :
        kind(kind),
        a(a), b(b), c(c), data(std::move(data))
    {}

    Kind kind;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    std::vector<uint32_t> data;
    int mode = 0; // the port's transfer mode when the request was made

    bool operator==(const Op& other) const
    {
        return kind == other.kind && a == other.a && b == other.b &&
               c == other.c && data == other.data;
    }
};

std::ostream& operator<<(std::ostream& os, const Op& op);

using Row = std::vector<uint32_t>;

/** What the scripted device answers. */
struct Device
{
    bool openFails = false;
    bool getFreqFails = false;
    uint32_t frequency = 25000000;
    /** Answers to IDCODE reads in turn; the last one repeats. */
    std::vector<uint32_t> idcodes = {0x012BB043};
    /** Busy bit of poll (0-based) after the given programmed row (0-based;
     *  -1 for the polls before the first row). */
    std::function<uint32_t(int row, unsigned int poll)> busy =
        [](int, unsigned int) { return 0U; };
    /** Rows answered in turn by data reads after LSC_READ_INCR_NV. */
    std::vector<Row> flash;
    /** Request kinds that fail (return -1). */
    std::set<Kind> failing;
};

extern Device device;
extern std::vector<Op> transcript;

/** A fresh device and an empty transcript. */
void reset();

/** The transcript's operations of one kind. */
std::vector<Op> opsOf(Kind kind);

/** A port over the scripted device: its requests go to the transcript. */
class Jtag final : public JtagPort
{
public:
    int open(JtagMode mode) override;
    int close() override;
    unsigned int getFreq() override;
    int setFreq(int freq) override;
    int runTestIdle(uint8_t reset, uint8_t end, uint8_t tck) override;
    int sir(uint8_t end, unsigned int bits, uint32_t tdi,
            uint32_t* tdo) override;
    int sdrWrite(uint8_t end, uint16_t bits, uint32_t* buffer) override;
    int sdrRead(uint8_t end, uint16_t bits, uint32_t* buffer) override;

private:
    int record(Op op) const;

    JtagMode mode_ = JtagMode::hardware;
};

} // namespace fake
