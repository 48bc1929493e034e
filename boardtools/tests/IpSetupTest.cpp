/*
 * RunIpSetup is driven on a simulated board and the resulting service file is compared as a whole
 * text. A test stores a record in /dev/mtd4, sets the jumpers in the board data window where
 * needed, and calls Run, which captures the printed output and reads the file back. The jumper
 * bytes are globals that outlive a single test, so SetUp clears them. The last test needs no board
 * and checks ValidateIpValue alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include "core/VarlixSystem.h"
#include "ipsetup/IpSetup.h"
#include "platform/BoardServices.h"
#include "platform/tests/SimBoardFixture.h"

using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// The empty line at the end is the unused name server slot of the format.
const char kDhcpOnly[] = "[service_eth0]\nType=ethernet\nIPv4=dhcp\nIPv6=off\n\n";

// Clears the whole field first, so no bytes of an older, longer text remain behind the new one.
// Text beyond 15 characters is cut to leave room for the end, and a field of another size does not
// compile.
void Put(char (&field)[16], const char* text)
{
    memset(field, 0, sizeof(field));
    snprintf(field, sizeof(field), "%s", text);
}

class IpSetupTest : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        g_JumperJP2 = 0;
        g_JumperJP3 = 0;
    }

    _VarlixSystem Record()
    {
        _VarlixSystem record;
        // EXPECT is used because the ASSERT macros can only leave a function that returns void.
        EXPECT_TRUE(read_mtd_part("/dev/mtd4", &record, sizeof(record)));
        return record;
    }

    // A failed ASSERT leaves this helper only; the calling test goes on.
    void Store(const _VarlixSystem& record) { ASSERT_TRUE(write_mtd_part("/dev/mtd4", &record, sizeof(record))); }

    _VarlixSystem Static(const char* ip, const char* mask, const char* gateway, uint8_t dnsGiven = 0,
                         const char* dns = "")
    {
        // Starts from the record now in flash, so the magic and the fields not named here stay
        // valid.
        _VarlixSystem record = Record();
        record.eth0Dhcp = 0;
        Put(record.eth0Ip, ip);
        Put(record.eth0Netmask, mask);
        Put(record.eth0Gateway, gateway);
        record.dnsGiven = dnsGiven;
        Put(record.dnsServer, dns);
        return record;
    }

    void SetJumpers(uint8_t jp2, uint8_t jp3)
    {
        // The whole window is read, changed and written back, so the other board data keeps its
        // values.
        DRIVER_GLOBALS window = Window();
        window.uninit_misc.JumperJP2 = jp2;
        window.uninit_misc.JumperJP3 = jp3;
        SetWindow(window);
    }

    // Runs the program's steps; the service file afterwards.
    std::string Run()
    {
        // Each call overwrites m_output, so a test has to look at it before the next Run.
        CaptureStdout();
        EXPECT_EQ(RunIpSetup(), 0);
        m_output = GetCapturedStdout();
        return ReadText(kConnmanConfig);
    }

    std::string m_output;
};
}  // namespace

TEST_F(IpSetupTest, FactoryBoardRecordGivesItsStaticAddress)
{
    EXPECT_EQ(Run(), "[service_eth0]\nType=ethernet\nIPv4=127.0.0.1/255.0.0.0\nIPv6=off\n\n");
    // The exact match also shows that no reset message was printed, so the board's record was
    // accepted as it is.
    EXPECT_EQ(m_output, "connman_default\n");
    struct stat info;
    ASSERT_EQ(stat(File(kConnmanConfig).c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(IpSetupTest, ChangedRecordsGiveTheirServiceFile)
{
    // All records are built while the table is set up, before the loop stores the first one, so
    // each starts from the same flash record. The names only label a failure.
    struct Case {
        const char* name;
        _VarlixSystem record;
        const char* file;
    } cases[] = {
        {"full static", Static("10.0.0.5", "255.255.0.0", "10.0.0.1", 1, "10.0.0.2"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.255.0.0/10.0.0.1\nIPv6=off\nNameservers=10.0.0.2\n"},
        {"gateway 0.0.0.0", Static("10.0.0.5", "255.255.0.0", "0.0.0.0"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.255.0.0\nIPv6=off\n\n"},
        {"no netmask", Static("10.0.0.5", "", "10.0.0.1"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/10.0.0.1\nIPv6=off\n\n"},
        {"address only", Static("10.0.0.5", "", ""), "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5\nIPv6=off\n\n"},
        {"dns flag clear", Static("10.0.0.5", "255.0.0.0", "", 0, "10.0.0.2"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.0.0.0\nIPv6=off\n\n"},
        {"dns 0.0.0.0", Static("10.0.0.5", "255.0.0.0", "", 1, "0.0.0.0"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.0.0.0\nIPv6=off\n\n"},
        {"dns 255.255.255.255", Static("10.0.0.5", "255.0.0.0", "", 1, "255.255.255.255"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.0.0.0\nIPv6=off\n\n"},
        {"dns 1.2.3", Static("10.0.0.5", "255.0.0.0", "", 1, "1.2.3"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.0.0.0\nIPv6=off\n\n"},
        {"dns 1.2.3.a", Static("10.0.0.5", "255.0.0.0", "", 1, "1.2.3.a"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.0.0.0\nIPv6=off\n\n"},
        {"dns 999.1.1.1", Static("10.0.0.5", "255.0.0.0", "", 1, "999.1.1.1"),
         "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.0.0.0\nIPv6=off\nNameservers=999.1.1.1\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store(c.record);
        EXPECT_EQ(Run(), c.file);
        // The reset path would print this text, so its absence shows that the file came from the
        // stored record.
        EXPECT_THAT(m_output, Not(HasSubstr("ResetFactoryDefaultIP")));
    }

    // The static addresses are left in on purpose of the comparison: with the DHCP flag set they
    // must not reach the file.
    _VarlixSystem dhcp = Static("10.0.0.5", "255.0.0.0", "10.0.0.1");
    dhcp.eth0Dhcp = 1;
    Store(dhcp);
    EXPECT_EQ(Run(), kDhcpOnly);
    // The name server does not depend on the DHCP flag, so the same record now gains a Nameservers
    // line.
    dhcp.dnsGiven = 1;
    Put(dhcp.dnsServer, "10.0.0.2");
    Store(dhcp);
    EXPECT_EQ(Run(), "[service_eth0]\nType=ethernet\nIPv4=dhcp\nIPv6=off\nNameservers=10.0.0.2\n");
}

TEST_F(IpSetupTest, JumpersForceTheFactoryAddress)
{
    // The record carries a name server, so the factory rows also show that the jumpers suppress
    // it.
    Store(Static("10.0.0.5", "255.255.0.0", "10.0.0.1", 1, "10.0.0.2"));
    const std::string fromRecord =
        "[service_eth0]\nType=ethernet\nIPv4=10.0.0.5/255.255.0.0/10.0.0.1\nIPv6=off\nNameservers=10.0.0.2\n";
    struct Case {
        uint8_t jp2;
        uint8_t jp3;
        std::string file;
    } cases[] = {
        {1, 0, "[service_eth0]\nType=ethernet\nIPv4=192.168.1.2/255.255.255.0\nIPv6=off\n\n"},
        {7, 0, "[service_eth0]\nType=ethernet\nIPv4=192.168.1.2/255.255.255.0\nIPv6=off\n\n"},
        {1, 1, fromRecord},
        {0, 0, fromRecord},
        {0, 1, fromRecord},
    };
    // The record is stored once and only the jumpers change. Rows that use the record follow rows
    // that force the factory address, so a jumper value left over from the run before would show.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "JP2 " << int(c.jp2) << " JP3 " << int(c.jp3));
        SetJumpers(c.jp2, c.jp3);
        EXPECT_EQ(Run(), c.file);
    }
}

TEST_F(IpSetupTest, DamagedRecordGivesDhcpAndLeavesTheFlashAlone)
{
    _VarlixSystem wrongSign = Static("10.0.0.5", "255.255.0.0", "10.0.0.1", 1, "10.0.0.2");
    // The other fields are good, which leaves the magic as the only reason for a refusal.
    wrongSign.magic = 0x12345678;
    // Address texts that would run past their field or break the file's lines.
    _VarlixSystem unterminated = Static("10.0.0.5", "255.255.0.0", "10.0.0.1");
    // Sixteen characters fill the field without a terminator. Put could not build this, as it
    // would stop at 15 and add one.
    memcpy(unterminated.eth0Ip, "1111111111111111", sizeof(unterminated.eth0Ip));
    // The line feed lies below the space character, so SoundText refuses the address and X=1
    // cannot become a line of its own.
    _VarlixSystem newline = Static("10.0.0.5\nX=1", "255.255.0.0", "10.0.0.1");
    for (const _VarlixSystem& record : {wrongSign, unterminated, newline}) {
        Store(record);
        // The bytes are taken before the run and compared afterwards, which proves that the
        // factory record is not written back.
        std::vector<uint8_t> before = ReadBytes("/dev/mtd4", 0, sizeof(record));
        EXPECT_EQ(Run(), kDhcpOnly);
        EXPECT_THAT(m_output, HasSubstr("ResetFactoryDefaultIP\n"));
        EXPECT_EQ(ReadBytes("/dev/mtd4", 0, sizeof(record)), before);
    }
    // The jumpers still win over a damaged record.
    SetJumpers(1, 0);
    // The flash still holds the newline record here. It is reset in memory first, and then factory
    // mode puts its own address in place of DHCP.
    EXPECT_EQ(Run(), "[service_eth0]\nType=ethernet\nIPv4=192.168.1.2/255.255.255.0\nIPv6=off\n\n");
}

TEST_F(IpSetupTest, UnreadableSectorOrFileLeavesWhatWasThere)
{
    // The old text serves as a marker: without the partition EthernetParam returns false, and
    // RunIpSetup ends before it opens the file.
    WriteText(kConnmanConfig, "old\n");
    ASSERT_EQ(unlink(File("/dev/mtd4").c_str()), 0);
    EXPECT_EQ(Run(), "old\n");
    EXPECT_THAT(m_output, HasSubstr("connman_default\n"));
}

TEST_F(IpSetupTest, MissingFolderIsMadeAndAnUnwritableFileIsReported)
{
    // Takes the branch in which stat fails and the folder has to be made.
    std::filesystem::remove_all(File("/var/lib/connman"));
    EXPECT_EQ(Run(), "[service_eth0]\nType=ethernet\nIPv4=127.0.0.1/255.0.0.0\nIPv6=off\n\n");

    ASSERT_EQ(unlink(File(kConnmanConfig).c_str()), 0);
    // A directory under the file's name cannot be replaced by a file. On Linux this gives EISDIR,
    // the 21 in the expected message, while the exit code stays 0.
    ASSERT_EQ(mkdir(File(kConnmanConfig).c_str(), 0755), 0);
    CaptureStdout();
    EXPECT_EQ(RunIpSetup(), 0);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("connman_default error:21\n"));
    struct stat info;
    ASSERT_EQ(stat(File(kConnmanConfig).c_str(), &info), 0);
    // The failed run must leave the obstacle as it was.
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(IpValueTest, ChecksDottedQuadsInPlace)
{
    // The two special addresses appear with the flag off and on, so the rows show that the flag
    // alone decides whether they are cleared.
    struct Case {
        const char* text;
        bool rejectSpecial;
        const char* after;
    } cases[] = {
        {"", true, ""},
        {"0.0.0.0", false, "0.0.0.0"},
        {"0.0.0.0", true, ""},
        {"255.255.255.255", false, "255.255.255.255"},
        {"255.255.255.255", true, ""},
        {"1.2.3", true, ""},
        {"1.2.3.4.5", true, ""},
        {"1.2.3.a", true, ""},
        {" 1.2.3.4", true, ""},
        {"999.1.1.1", true, "999.1.1.1"},
        {"10.20.30.40", true, "10.20.30.40"},
    };
    for (const Case& c : cases) {
        // The check writes into its argument, so each literal is copied to a buffer first. The
        // message prints c.text because the buffer may be empty by then.
        char text[16];
        Put(text, c.text);
        ValidateIpValue(text, c.rejectSpecial);
        EXPECT_STREQ(text, c.after) << c.text;
    }
    // The array has a 17th byte for the terminator, so the comparison stays within bounds even if
    // the text were not cleared.
    char full[17] = "1.2.3.4444444444";   // sixteen characters, no room for an end
    ValidateIpValue(full, true);
    EXPECT_STREQ(full, "");
}
