// SPDX-License-Identifier: Apache-2.0
// The JTAG device's requests as the driver receives them: numbers, fields,
// the frequency passed by value, the failure messages, and the node's
// descriptor closed whoever ends it.

#include "interpose.hpp"
#include "jtag.hpp"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace
{

using interpose::Request;

// Every test starts and ends with the interpose state reset, and TearDown closes jtag so no
// descriptor outlives the test; when nothing is open that close returns -1 (see
// OpensTheNodeReadWrite), and the result is ignored here.
class JtagLayer : public testing::Test
{
protected:
    void SetUp() override
    {
        interpose::reset();
    }
    void TearDown() override
    {
        jtag.close();
        interpose::reset();
    }

    // ASSERT_EQ inside a void helper returns only from the helper, so a test calling openDevice
    // goes on after a failed open; the failure is still recorded.
    void openDevice(JtagMode mode = JtagMode::hardware)
    {
        ASSERT_EQ(jtag.open(mode), 0);
    }

    /** Runs call with standard error captured; returns what it printed. */
    std::string stderrOf(const std::function<void()>& call)
    {
        // Only what call prints to standard error is returned; output before or after it stays
        // uncaptured.
        testing::internal::CaptureStderr();
        call();
        return testing::internal::GetCapturedStderr();
    }

    JtagDevice jtag;
};

TEST_F(JtagLayer, OpensTheNodeReadWrite)
{
    // The open is checked inside the lambda so its standard error is captured; an empty capture
    // means a successful open prints nothing.
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(jtag.open(JtagMode::hardware), 0); }),
              "");
    EXPECT_EQ(interpose::state.openedPath, "/dev/aspeed-jtag");
    // Masking with O_ACCMODE keeps only the access mode, so any other flag bits passed with it do
    // not affect the check.
    EXPECT_EQ(interpose::state.openedFlags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(jtag.close(), 0);
    EXPECT_EQ(jtag.close(), -1); // nothing left to close
}

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST_F(JtagLayer, TheNodeIsClosedWhenTheDeviceGoes)
{
    // Holds the most recently opened descriptor so it can still be checked after device has left
    // scope.
    int first = -1;
    {
        JtagDevice device;
        ASSERT_EQ(device.open(JtagMode::hardware), 0);
        first = interpose::state.fd;
        ASSERT_TRUE(isOpen(first));
        // Opened again, the device holds the new descriptor only.
        ASSERT_EQ(device.open(JtagMode::hardware), 0);
        // A new descriptor with the old one no longer open means a second open closes the first
        // instead of keeping both.
        EXPECT_NE(interpose::state.fd, first);
        EXPECT_FALSE(isOpen(first));
        first = interpose::state.fd;
        EXPECT_TRUE(isOpen(first));
    }
    // The block above ended, so the device's destructor has run; the last descriptor being closed
    // shows that the destructor closes it.
    EXPECT_FALSE(isOpen(first));
}

TEST_F(JtagLayer, MissingNode)
{
    // With nodeMissing the open fails with ENOENT; the message is the driver's text followed by ":
    // " and the system error text.
    interpose::state.nodeMissing = true;
    std::string err =
        stderrOf([&] { EXPECT_EQ(jtag.open(JtagMode::hardware), -1); });
    EXPECT_EQ(err, "Can't open /dev/aspeed-jtag, please install driver!! \n: "
                   "No such file or directory\n");
}

TEST_F(JtagLayer, RunTestIdle)
{
    // In software mode the recorded mode is 1, while the hardware-mode scans below record 0; the
    // three arguments map to reset, end and tck in that order.
    openDevice(JtagMode::software);
    EXPECT_EQ(jtag.runTestIdle(1, 0, 3), 0);
    ASSERT_EQ(interpose::state.requests.size(), 1U);
    const Request& r = interpose::state.requests[0];
    EXPECT_EQ(r.number, 0x40085400UL);
    EXPECT_EQ(r.mode, 1U);
    EXPECT_EQ(r.reset, 1);
    EXPECT_EQ(r.end, 0);
    EXPECT_EQ(r.tck, 3);
}

TEST_F(JtagLayer, InstructionScan)
{
    openDevice();
    interpose::state.captured = 0x1D;
    uint32_t tdo = 0;
    EXPECT_EQ(jtag.sir(1, 8, 0xE0, &tdo), 0);
    ASSERT_EQ(interpose::state.requests.size(), 1U);
    const Request& r = interpose::state.requests[0];
    EXPECT_EQ(r.number, 0xC0145401UL);
    EXPECT_EQ(r.mode, 0U);
    EXPECT_EQ(r.length, 8);
    EXPECT_EQ(r.tdi, 0xE0U);
    EXPECT_EQ(r.tdo, reinterpret_cast<uintptr_t>(&tdo));
    EXPECT_EQ(r.end, 1);
    EXPECT_EQ(tdo, 0x1DU);
}

TEST_F(JtagLayer, InstructionScanLongerThan32BitsIsNotSent)
{
    // A 33-bit length is refused with -1 before any request is sent and prints nothing; 32 bits is
    // still accepted, as the second call shows.
    openDevice();
    uint32_t tdo = 0;
    std::string err;
    err = stderrOf([&] { EXPECT_EQ(jtag.sir(0, 33, 0xE0, &tdo), -1); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(interpose::state.requests.empty());
    EXPECT_EQ(jtag.sir(0, 32, 0xE0, &tdo), 0);
    ASSERT_EQ(interpose::state.requests.size(), 1U);
    EXPECT_EQ(interpose::state.requests[0].length, 32);
}

TEST_F(JtagLayer, DataScans)
{
    openDevice();
    interpose::state.captured = 1;
    struct Case
    {
        const char* name;
        std::function<int(uint32_t*)> scan;
        uint8_t direction;
        uint16_t length;
        std::vector<uint32_t> after; // the buffer after the scan
    };
    const Case cases[] = {
        {"write 128",
         [this](uint32_t* b) { return jtag.sdrWrite(0, 128, b); },
         1,
         128,
         {0x11, 0x22, 0x33, 0x44}},
        {"read 1",
         [this](uint32_t* b) { return jtag.sdrRead(0, 1, b); },
         0,
         1,
         {1, 0x22, 0x33, 0x44}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that index 0 is always this case's request.
        interpose::state.requests.clear();
        uint32_t buffer[4] = {0x11, 0x22, 0x33, 0x44};
        EXPECT_EQ(c.scan(buffer), 0);
        ASSERT_EQ(interpose::state.requests.size(), 1U);
        const Request& r = interpose::state.requests[0];
        EXPECT_EQ(r.number, 0xC0105402UL);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(r.length, c.length);
        // The request holds the caller's buffer address, so data moves through that buffer and not
        // through a copy.
        EXPECT_EQ(r.data, reinterpret_cast<uintptr_t>(buffer));
        EXPECT_EQ(r.end, 0);
        EXPECT_EQ(std::vector<uint32_t>(buffer, buffer + 4), c.after);
    }
}

TEST_F(JtagLayer, SetFrequencyPassesTheNumberItself)
{
    openDevice();
    EXPECT_EQ(jtag.setFreq(1000000), 0);
    ASSERT_EQ(interpose::state.requests.size(), 1U);
    EXPECT_EQ(interpose::state.requests[0].number, 0x40045403UL);
    // arg equals the frequency itself, which shows the value is passed as the argument rather than
    // through a pointer.
    EXPECT_EQ(interpose::state.requests[0].arg, 1000000U);
}

TEST_F(JtagLayer, GetFrequencyClearsItsWord)
{
    openDevice();
    interpose::state.frequency = 12000000;
    EXPECT_EQ(jtag.getFreq(), 12000000U);
    ASSERT_EQ(interpose::state.requests.size(), 1U);
    EXPECT_EQ(interpose::state.requests[0].number, 0x80045404UL);
    EXPECT_EQ(interpose::state.requests[0].freqWord, 0U);
}

TEST_F(JtagLayer, FailedRequestsPrintTheirMessage)
{
    openDevice();
    // With failErrno set every request fails with EIO, so each message ends with ": Input/output
    // error".
    interpose::state.failErrno = EIO;
    interpose::state.frequency = 12000000;
    // Shared by reference by the last three cases as their one-word buffer.
    uint32_t word = 0;
    struct Case
    {
        const char* name;
        std::function<int()> call;
        int result;
        std::string message;
    };
    const Case cases[] = {
        {"get frequency", [this] { return static_cast<int>(jtag.getFreq()); },
         0, "ioctl JTAG run reset fail!\n"},
        {"set frequency", [this] { return jtag.setFreq(1000000); }, -1,
         "ioctl JTAG run reset fail!\n"},
        {"run-test", [this] { return jtag.runTestIdle(1, 0, 0); }, -1,
         "ioctl JTAG run reset fail!\n"},
        {"instruction", [&] { return jtag.sir(0, 8, 0xFF, &word); }, -1,
         "ioctl JTAG sir fail!\n"},
        {"data write", [&] { return jtag.sdrWrite(0, 8, &word); }, -1,
         "ioctl JTAG data xfer fail!\n"},
        {"data read", [&] { return jtag.sdrRead(0, 8, &word); }, -1,
         "ioctl JTAG data xfer fail!\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int result = 0;
        // stderrOf takes a void callable, so the result is taken out through the captured
        // reference.
        std::string err = stderrOf([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.message + ": Input/output error\n");
    }
}

} // namespace
