// SPDX-License-Identifier: Apache-2.0
// cpu_regview's report (the device info, the thread count, the register
// listing and the machine-check dump, in the order of a run) over a PECI
// bus whose every answer comes from the input: transfer failures, busy
// answers, completion codes and register values of any kind.
//
// Input (read with FuzzedDataProvider): one byte choosing the listing, the
// dump and -A, then one answer after another. An answer is a kind byte
// (kind % 8: 0 the transfer fails, 1 and 2 busy, 0x80 or 0x81, 3 rejected,
// 0x90, 4 success, 0x40, else a completion code from the next byte)
// followed by the bytes the processor returns. Once the input runs out
// every transfer fails.
//
// Invariant beyond "no crash":
// - the report printed is exactly the one the answers make: every value
//   and code the processor gave, rows and registers in table order, and
//   nothing of rx_buf beyond the received length (filled with a pattern
//   here);
// - a busy request is repeated with the retry bit, unchanged otherwise, up
//   to 26 transfers and never given up earlier; nothing else is repeated;
// - every request is well formed (address 0x30, the lengths of its kind);
// - each phase's status is 0, or -1 exactly when one of its requests
//   failed.

#include "memory_stream.hpp"
#include "peci.hpp"
#include "report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

namespace
{

using korv::regview::PeciXferMsg;

// A fuzz harness runs the tool's report phases against a Bus that answers every transfer from the
// input, then rebuilds the report the recorded answers should produce and compares the two.
// Bus::transfer checks each message's form. A transfer carrying the retry bit is treated as a
// repeat of the last Request and checked against it; any other transfer first closes the previous
// request through finishRequest and then records a new one. Expected walks the same requests
// vector in the order the report must have made them, aborting through violated on a missing,
// misplaced or extra request. Expected must be built only after every phase has run and the last
// request has been closed.
constexpr uint8_t ccSuccess = 0x40;
constexpr uint8_t ccRejected = 0x90;
// This counts the first transfer plus its repeats: checkRepeat rejects a 27th transfer, and
// finishRequest rejects stopping before the 26th while the answer is still busy.
constexpr int maxTransfers = 26;
// rx_buf is filled with this pattern before every answer, so any byte past rx_len that leaks into
// the printed report makes it differ from Expected, which reads only received bytes.
constexpr uint8_t unusedByte = 0xEE;

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isBusy(uint8_t cc)
{
    return cc == 0x80 || cc == 0x81;
}

// bytes[0] is the least significant byte, so {0x34, 0x12} with count 2 gives 0x1234; a count of 8
// or less keeps every shift inside 64 bits.
uint64_t littleEndian(const uint8_t* bytes, unsigned count)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

/** One request as the tool made it and the last answer it got. */
struct Request
{
    // These are the first transfer's five bytes; for a non-getDIB request the retry bit is clear
    // here, since a transfer with it set is never recorded as new.
    uint8_t tx[5];
    uint8_t rxLength;
    // This counts every transfer of the request, including repeats.
    int transfers;
    // A failure leaves rx holding the previous answer, so readers test failed first.
    bool failed;
    // This is a copy of all of rx_buf from the last successful answer, including the fill pattern
    // past rx_len.
    uint8_t rx[32];
};

class Bus final : public korv::regview::PeciPort
{
public:
    explicit Bus(FuzzedDataProvider& input) : input_(input)
    {}

    bool open(const char*) override
    {
        return true;
    }

    int transfer(PeciXferMsg& msg) override
    {
        checkWellFormed(msg);
        // A getDIB request has tx_len 1, so its byte 1 is not part of it; for the other two
        // commands, bit 0 of byte 1 is the retry bit.
        const bool repeat = msg.tx_buf[0] != 0xF7 && (msg.tx_buf[1] & 1);
        if (repeat)
        {
            checkRepeat(msg);
        }
        else
        {
            // Starting a new request ends the previous one, so whether it was given up too early
            // is checked at this point.
            finishRequest();
            Request r{};
            std::memcpy(r.tx, msg.tx_buf, sizeof(r.tx));
            r.rxLength = msg.rx_len;
            requests.push_back(r);
        }
        Request& r = requests.back();
        ++r.transfers;
        // The count rises before answering, so the next repeat's check sees this transfer. After
        // 26 transfers, for example, a 27th aborts.
        return answer(msg, r);
    }

    void pause(unsigned) override
    {}

    void close() override
    {}

    /** The last request was not given up on while the processor was busy
     *  and transfers were left. */
    void finishRequest() const
    {
        if (requests.empty())
        {
            return;
        }
        const Request& r = requests.back();
        // getDIB is excluded because its answer has no completion code and rx[0] is data; a
        // request whose last transfer failed may stop.
        if (r.tx[0] != 0xF7 && !r.failed && isBusy(r.rx[0]) &&
            r.transfers < maxTransfers)
        {
            violated("a busy request given up before its 26 transfers");
        }
    }

    std::vector<Request> requests;

private:
    static void checkWellFormed(const PeciXferMsg& msg)
    {
        const uint8_t command = msg.tx_buf[0];
        // getDIB sends 1 byte and expects 8. The package-config read sends 5 and expects the code
        // plus up to four bytes. The MSR read sends 5 and expects the code plus eight bytes.
        const bool getDib =
            command == 0xF7 && msg.tx_len == 1 && msg.rx_len == 8;
        const bool pkgConfig = command == 0xA1 && msg.tx_len == 5 &&
                               msg.rx_len >= 1 && msg.rx_len <= 5;
        const bool iaMsr =
            command == 0xB1 && msg.tx_len == 5 && msg.rx_len == 9;
        if (msg.addr != 0x30 || (!getDib && !pkgConfig && !iaMsr))
        {
            violated("a request that is none of the tool's three");
        }
        // Byte 1 may hold only the retry bit, so its value must be 0 or 1.
        if (!getDib && (msg.tx_buf[1] & 0xFE) != 0)
        {
            violated("a host identifier other than 0");
        }
    }

    void checkRepeat(const PeciXferMsg& msg) const
    {
        if (requests.empty())
        {
            violated("the retry bit on a first transfer");
        }
        const Request& r = requests.back();
        uint8_t first[5];
        std::memcpy(first, msg.tx_buf, sizeof(first));
        // The retry bit is cleared so the repeat compares equal to the stored first transfer,
        // which never has it set.
        first[1] &= 0xFE;
        if (std::memcmp(first, r.tx, sizeof(first)) != 0 ||
            msg.rx_len != r.rxLength)
        {
            violated("a repeat that changed the request");
        }
        if (r.failed || !isBusy(r.rx[0]))
        {
            violated("a request repeated without a busy answer");
        }
        if (r.transfers >= maxTransfers)
        {
            violated("more than 26 transfers of one request");
        }
    }

    int answer(PeciXferMsg& msg, Request& r)
    {
        // When the input runs out this yields 0, so kind % 8 is 0 and every later transfer fails.
        const uint8_t kind = input_.ConsumeIntegral<uint8_t>();
        std::memset(msg.rx_buf, unusedByte, sizeof(msg.rx_buf));
        const bool dib = msg.tx_buf[0] == 0xF7;
        if (kind % 8 == 0)
        {
            // The failure is marked on the request, so a repeat with the retry bit would be
            // rejected by checkRepeat.
            r.failed = true;
            errno = EIO;
            return -1;
        }
        unsigned first = 0;
        // getDIB answers carry no completion code, so all eight bytes come from the input.
        if (!dib)
        {
            switch (kind % 8)
            {
                case 1:
                case 2:
                    // Bit 3 of the kind picks the busy code: kind 0x09 gives 0x81, and kind 0x01
                    // gives 0x80.
                    msg.rx_buf[0] = (kind & 0x8) != 0 ? 0x81 : 0x80;
                    break;
                case 3:
                    msg.rx_buf[0] = ccRejected;
                    break;
                case 4:
                    msg.rx_buf[0] = ccSuccess;
                    break;
                default:
                    // Kinds 5 to 7 take any code from the input, and that code may itself be busy,
                    // rejected or success.
                    msg.rx_buf[0] = input_.ConsumeIntegral<uint8_t>();
                    break;
            }
            first = 1;
        }
        for (unsigned i = first; i < msg.rx_len; ++i)
        {
            msg.rx_buf[i] = input_.ConsumeIntegral<uint8_t>();
        }
        r.failed = false;
        std::memcpy(r.rx, msg.rx_buf, sizeof(r.rx));
        return 0;
    }

    FuzzedDataProvider& input_;
};

__attribute__((format(printf, 2, 3))) void add(std::string& text,
                                               const char* format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates at 159 characters and always terminates the string, so a long format
    // cannot overrun line.
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text += line;
}

/** Builds the report the answers make, request by request. */
class Expected
{
public:
    explicit Expected(const std::vector<Request>& requests) :
        requests_(requests)
    {}

    std::string text;

    // For getDIB only the command and receive length are compared. For the others, the selector
    // sits in tx[2] and the word is stored low byte first in tx[3..4]; for example, next(0xA1, 0,
    // 3, 5) needs tx[2] = 0, tx[3] = 3 and tx[4] = 0.
    const Request& next(uint8_t command, uint8_t selector, uint16_t word,
                        uint8_t rxLength)
    {
        if (index_ >= requests_.size())
        {
            violated("a request of the report was never made");
        }
        const Request& r = requests_[index_++];
        const bool same = r.tx[0] == command && r.rxLength == rxLength &&
                          (command == 0xF7 ||
                           (r.tx[2] == selector && r.tx[3] == (word & 0xFF) &&
                            r.tx[4] == (word >> 8)));
        if (!same)
        {
            violated("a request out of the report's order");
        }
        return r;
    }

    bool allUsed() const
    {
        return index_ == requests_.size();
    }

    void deviceInfo()
    {
        const Request& r = next(0xF7, 0, 0, 8);
        if (r.failed)
        {
            text += "getDIB error, default values assumed\n";
            return;
        }
        const uint64_t dib = littleEndian(r.rx, 8);
        add(text, "getdib: 0x%016llx\n", static_cast<unsigned long long>(dib));
        // The major revision is bits 12 to 15, so a DIB of 0x3000 gives 3 and prints no warning
        // line.
        const auto major = static_cast<unsigned>((dib >> 12) & 0xF);
        if (major != 3)
        {
            add(text, "unknown major DIB revision number: %u\n", major);
        }
    }

    unsigned threads()
    {
        const Request& r = next(0xA1, 0, 3, 5);
        if (!r.failed && r.rx[0] == ccSuccess)
        {
            // The result is the low nibble of the first data byte plus one: rx[1] = 0x07 gives 8.
            return (r.rx[1] & 0xF) + 1u;
        }
        text += "max proc Id set to default value (7)\n";
        // The text names the highest id, 7, while the count of ids 0 to 7 is 8.
        return 8;
    }

    int listing(bool showRejected)
    {
        for (const auto& row : korv::regview::pkgConfigRegs)
        {
            // The table ends at a row with a null name; every row before it makes exactly one
            // request.
            if (row.name == nullptr)
            {
                break;
            }
            // Reads are capped at the completion code plus four data bytes; for example,
            // readLength 3 reads 3 bytes and the value comes from rx[1] and rx[2].
            const uint8_t rxLength = row.readLength < 5 ? row.readLength : 5;
            const Request& r = next(0xA1, row.index, row.parameter, rxLength);
            if (r.failed)
            {
                text += "\n*** driver error ***\n";
                // A failed request ends the listing with status -1, so a request for a later row
                // would make allUsed false.
                return -1;
            }
            const uint8_t cc = r.rx[0];
            // Rejected rows are left out unless -A is set; other non-success codes are always
            // printed.
            if (cc == ccRejected && !showRejected)
            {
                continue;
            }
            const auto value = static_cast<uint32_t>(
                rxLength <= 1 ? 0 : littleEndian(r.rx + 1, rxLength - 1u));
            char shown[48];
            if (cc != ccSuccess)
            {
                std::snprintf(shown, sizeof(shown), "<cc: 0x%02x>", cc);
            }
            else if (row.format != nullptr)
            {
                std::snprintf(shown, sizeof(shown), "%s", row.format(value));
            }
            else
            {
                std::snprintf(shown, sizeof(shown), "0x%08x", value);
            }
            add(text, "%-40s: %s\n", row.name, shown);
        }
        return 0;
    }

    int dump(unsigned threads)
    {
        static const char* const labels[] = {"ctl   ", "status", "addr  ",
                                             "misc  ", "ctl2  "};
        for (const auto& bank : korv::regview::mcBanks)
        {
            add(text, "%s (bank %d):\n", bank.name, bank.bank);
            const uint16_t msrs[] = {bank.ctl, bank.status, bank.addr,
                                     bank.misc, bank.ctl2};
            for (unsigned reg = 0; reg < 5; ++reg)
            {
                add(text, "  ia32_mc%d_%s%s: ", bank.bank, labels[reg],
                    bank.bank <= 9 ? " " : "");
                for (unsigned id = 0; id < threads; ++id)
                {
                    // Each thread id goes in as the selector and the register's MSR address as the
                    // word, one request per thread.
                    const Request& r =
                        next(0xB1, static_cast<uint8_t>(id), msrs[reg], 9);
                    if (r.failed)
                    {
                        text += "\n*** driver error ***\n";
                        return -1;
                    }
                    if (r.rx[0] == ccSuccess)
                    {
                        add(text, "Id_%x:0x%016llx", id,
                            static_cast<unsigned long long>(
                                littleEndian(r.rx + 1, 8)));
                    }
                    else
                    {
                        add(text, "Id_%x:<complCode = 0x%02x>", id, r.rx[0]);
                    }
                    // The last id ends the line, every fourth id starts a new line indented 20
                    // spaces, and the others are followed by a space. With 8 threads, Id_0 to Id_3
                    // share one line and Id_4 to Id_7 the next.
                    if (id + 1 == threads)
                    {
                        text += "\n";
                    }
                    else if (id % 4 == 3)
                    {
                        text += "\n                    ";
                    }
                    else
                    {
                        text += " ";
                    }
                }
            }
        }
        return 0;
    }

private:
    const std::vector<Request>& requests_;
    size_t index_ = 0;
};

FILE* errorSink()
{
    // The tool's error stream is opened once and kept for the whole run.
    static FILE* devNull = std::fopen("/dev/null", "w");
    return devNull;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Bit 0 selects the listing, bit 1 the dump and bit 2 the -A option.
    const uint8_t phases = input.ConsumeIntegral<uint8_t>();
    const bool listing = (phases & 0x1) != 0;
    const bool dump = (phases & 0x2) != 0;
    const bool showRejected = (phases & 0x4) != 0;

    korv::test::MemoryStream out;
    const korv::regview::Console con{out.file(), errorSink()};
    Bus bus(input);

    korv::regview::dibReport(bus, con);
    // The thread count is always requested and is passed to the dump.
    const unsigned threads = korv::regview::threadCount(bus, con);
    int listingStatus = 0;
    int dumpStatus = 0;
    if (listing)
    {
        listingStatus = korv::regview::registerListing(bus, con, showRejected);
    }
    if (dump)
    {
        dumpStatus = korv::regview::msrDump(bus, con, threads);
    }
    // No later transfer follows the last request, so its giving-up check runs here.
    bus.finishRequest();
    const std::string report = out.text();

    // Expected reads bus.requests only now, after every phase has recorded its transfers.
    Expected expected(bus.requests);
    expected.deviceInfo();
    if (expected.threads() != threads)
    {
        violated("a thread count other than the processor's answer gives");
    }
    if (listing && expected.listing(showRejected) != listingStatus)
    {
        violated("the listing's status does not follow its requests");
    }
    if (dump && expected.dump(threads) != dumpStatus)
    {
        violated("the dump's status does not follow its requests");
    }
    // Any request left over was made beyond what the report needs.
    if (!expected.allUsed())
    {
        violated("requests beyond the report's");
    }
    if (report != expected.text)
    {
        std::fprintf(stderr, "printed:\n%s\nexpected:\n%s\n", report.c_str(),
                     expected.text.c_str());
        violated("the report differs from the processor's answers");
    }
    return 0;
}
