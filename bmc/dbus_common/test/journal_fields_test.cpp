// SPDX-License-Identifier: Apache-2.0
// What journalLog hands to the journal library, field by field. The test
// executable provides its own sd_journal_send_with_location and
// sd_journal_sendv_with_location, which the dynamic linker binds ahead of
// libsystemd's; the first formats each field the way the library would.

#include "journal.hpp"

#include <cstdarg>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace
{

std::vector<std::string> captured;

/** Formats one field from its format, consuming the arguments of the
 *  conversions the journal fields use (%d, %s, %lld). */
std::string formatField(const char* format, va_list& args)
{
    std::string out;
    for (const char* p = format; *p != '\0'; ++p)
    {
        if (*p != '%')
        {
            out += *p;
            continue;
        }
        std::string spec = "%";
        while (*++p == 'l')
        {
            spec += 'l';
        }
        spec += *p;
        char buf[64];
        if (spec == "%d")
        {
            std::snprintf(buf, sizeof(buf), "%d", va_arg(args, int));
            out += buf;
        }
        else if (spec == "%lld")
        {
            std::snprintf(buf, sizeof(buf), "%lld", va_arg(args, long long));
            out += buf;
        }
        else if (spec == "%s")
        {
            out += va_arg(args, const char*);
        }
        else
        {
            ADD_FAILURE() << "unexpected conversion " << spec;
        }
    }
    return out;
}

} // namespace

extern "C" int sd_journal_send_with_location(const char* file, const char* line,
                                             const char* func,
                                             const char* format, ...)
{
    captured = {file, line, std::string("CODE_FUNC=") + func};
    va_list args;
    va_start(args, format);
    for (const char* f = format; f != nullptr; f = va_arg(args, const char*))
    {
        captured.push_back(formatField(f, args));
    }
    va_end(args);
    return 0;
}

extern "C" int sd_journal_sendv_with_location(const char* file,
                                              const char* line,
                                              const char* func,
                                              const struct iovec* iov, int n)
{
    captured = {file, line, std::string("CODE_FUNC=") + func};
    for (int i = 0; i < n; ++i)
    {
        captured.emplace_back(static_cast<const char*>(iov[i].iov_base),
                              iov[i].iov_len);
    }
    return 0;
}

namespace korv::dbus::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::StartsWith;

class JournalFieldsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        threadTransactionId() = 0x9abcdef0U;
    }
    void TearDown() override
    {
        threadTransactionId() = 0;
    }
};

TEST_F(JournalFieldsTest, CommonFieldsComeFirstInOrder)
{
    journalLog(6, "/xyz/openbmc_project/control/service/ssh");
    ASSERT_EQ(captured.size(), 6U);
    EXPECT_THAT(captured[0], StartsWith("CODE_FILE="));
    EXPECT_THAT(captured[1], StartsWith("CODE_LINE="));
    EXPECT_EQ(captured[2], "CODE_FUNC=journalLog");
    EXPECT_THAT(std::vector<std::string>(captured.begin() + 3, captured.end()),
                ElementsAre("PRIORITY=6",
                            "MESSAGE=/xyz/openbmc_project/control/service/ssh",
                            "TRANSACTION_ID=2596069104"));
}

TEST_F(JournalFieldsTest, ExtraFieldsFollowInTheCallersOrder)
{
    journalLog(3, "Error in GetAll", "ERROR=%s", "sd_bus_call noreply: x",
               "CAP=%dPCAP=%dPSTATE=%d", 1, 200, 0);
    ASSERT_EQ(captured.size(), 8U);
    EXPECT_EQ(captured[6], "ERROR=sd_bus_call noreply: x");
    EXPECT_EQ(captured[7], "CAP=1PCAP=200PSTATE=0");
}

TEST_F(JournalFieldsTest, TrailingNewlineIsPassedOn)
{
    journalLog(6,
               "Power consumption has exceeded power cap value Please "
               "shutdown the OS\n",
               "TOTALPWR=%d PCAP=%d", 250, 200);
    ASSERT_EQ(captured.size(), 7U);
    EXPECT_EQ(captured[4], "MESSAGE=Power consumption has exceeded power cap "
                           "value Please shutdown the OS\n");
    EXPECT_EQ(captured[6], "TOTALPWR=250 PCAP=200");
}

TEST_F(JournalFieldsTest, FieldsAsDataMakeTheEntryTheFormatsMake)
{
    // The same entry sent both ways: the location and common fields alike
    // (CODE_LINE aside), the extra fields in the caller's order.
    journalLog(3, "Changing the firewall failed", "COMMAND=%s", "iptables -A",
               "STATUS=%d", 4);
    const std::vector<std::string> formatted = captured;
    const JournalField fields[] = {{"COMMAND", "iptables -A"}, {"STATUS", "4"}};
    journalLogFields(3, "Changing the firewall failed", fields);
    ASSERT_EQ(captured.size(), formatted.size());
    EXPECT_THAT(captured[1], StartsWith("CODE_LINE="));
    captured[1] = formatted[1];
    EXPECT_EQ(captured, formatted);
}

TEST_F(JournalFieldsTest, FieldsAsDataLoseTrailingWhitespaceOnly)
{
    // The library strips what its formatting sender formats; the entry
    // given as data is stripped here, so that both are stored alike.
    const JournalField fields[] = {
        {"TOTALPWR", " 250 PCAP=200 \t\r\n"}, {"EMPTY", ""}, {"BLANK", " \n"}};
    journalLogFields(6, "Power consumption has exceeded power cap value\n",
                     fields);
    EXPECT_THAT(std::vector<std::string>(captured.begin() + 3, captured.end()),
                ElementsAre("PRIORITY=6",
                            "MESSAGE=Power consumption has exceeded power cap "
                            "value",
                            "TRANSACTION_ID=2596069104",
                            "TOTALPWR= 250 PCAP=200", "EMPTY=", "BLANK="));
}

} // namespace
} // namespace korv::dbus::test
