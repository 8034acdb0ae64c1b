// SPDX-License-Identifier: Apache-2.0
#pragma once

// A PECI bus device for the tests: it records what the tool sends and
// answers from a script of replies, then from a responder that plays the
// processor. Output streams are captured in memory.

#include "memory_stream.hpp"
#include "peci.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace korv::regview::test
{

/** The answer to one transfer: the request's result with its errno, and
 *  the bytes the processor puts in rx_buf from its start. */
struct Reply
{
    int result = 0;
    int error = 0;
    std::vector<uint8_t> rx;
};

inline Reply answer(std::initializer_list<uint8_t> bytes)
{
    return Reply{0, 0, bytes};
}

inline Reply failure(int error)
{
    return Reply{-1, error, {}};
}

/** A completion code followed by the value's bytes, least significant
 *  first. */
inline Reply answerValue(uint8_t cc, uint64_t value, unsigned bytes)
{
    Reply reply{0, 0, {cc}};
    for (unsigned i = 0; i < bytes; ++i)
    {
        reply.rx.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return reply;
}

class FakeBus final : public PeciPort
{
public:
    bool open(const char* path) override
    {
        opened.push_back(path);
        if (openError != 0)
        {
            errno = openError;
            return false;
        }
        return true;
    }

    int transfer(PeciXferMsg& msg) override
    {
        sent.push_back(msg);
        Reply reply;
        if (!script.empty())
        {
            reply = script.front();
            script.pop_front();
        }
        else if (responder)
        {
            reply = responder(msg);
        }
        else
        {
            reply = failure(EIO);
        }
        for (std::size_t i = 0; i < reply.rx.size() && i < sizeof(msg.rx_buf);
             ++i)
        {
            msg.rx_buf[i] = reply.rx[i];
        }
        if (reply.result != 0)
        {
            errno = reply.error;
        }
        return reply.result;
    }

    void pause(unsigned microseconds) override
    {
        pauses.push_back(microseconds);
    }

    void close() override
    {
        ++closes;
    }

    std::deque<Reply> script;
    std::function<Reply(const PeciXferMsg&)> responder;
    int openError = 0;

    std::vector<PeciXferMsg> sent;
    std::vector<unsigned> pauses;
    std::vector<std::string> opened;
    int closes = 0;
};

/** Standard output and standard error of one run. */
struct Streams
{
    korv::test::MemoryStream out;
    korv::test::MemoryStream err;

    Console console() const
    {
        return Console{out.file(), err.file()};
    }
};

/** The processor's view of one request. */
struct Request
{
    uint8_t command;
    uint8_t selector; // RdPkgConfig index, RdIAMSR thread
    uint16_t word;    // RdPkgConfig parameter, RdIAMSR address
};

inline Request decode(const PeciXferMsg& msg)
{
    return Request{msg.tx_buf[0], msg.tx_buf[2],
                   static_cast<uint16_t>(msg.tx_buf[3] | msg.tx_buf[4] << 8)};
}

} // namespace korv::regview::test
