// The IP configuration record on the simulated board's IP sector (/dev/mtd4):
// load, factory values, older layouts and damaged records, writes byte for
// byte, the lock jumper, services, zeroconf and the address watcher.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>
#include "BuildSettings.h"
#include "core/CIpConfig.h"
#include "platform/BoardDevice.h"
#include "platform/DebugLog.h"
#include "platform/NetworkInfo.h"
#include "platform/WinApi.h"
#include "platform/tests/NetlinkTestSupport.h"
#include "platform/tests/SimBoardFixture.h"

namespace {
// Services as the init scripts would report them.
class FakeServices : public ServiceControl {
public:
    // Both services run at first, so a test can see which of them the configuration stops.
    FakeServices() : running{"S50lighttpd", "S50sshd"} {}
    bool Status(const std::string& service) override { return running.count(service) != 0; }
    void Stop(const std::string& service) override
    {
        // Every stop request is kept in order, even for a service that was not running.
        stopped.push_back(service);
        running.erase(service);
    }
    std::set<std::string> running;
    std::vector<std::string> stopped;
};

// The I/O control module's driver answering the jumper byte.
class JumperDevice : public SimDevice {
public:
    explicit JumperDevice(uint8_t jumpers) : m_jumpers(jumpers) {}
    // /dev/null supplies a real descriptor, so opening succeeds without any hardware behind it.
    int Open(int) override { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }
    int Ioctl(int, unsigned long request, void* arg) override
    {
        const DeviceIoBlock* block = static_cast<const DeviceIoBlock*>(arg);
        // Just this one request, with room for at least one output byte, is answered; anything
        // else fails with EINVAL.
        if (request != 0xc0104908u || block == nullptr || block->outSize < 1) {
            errno = EINVAL;
            return -1;
        }
        *reinterpret_cast<uint8_t*>(block->outBuffer) = m_jumpers;
        return 0;
    }

private:
    uint8_t m_jumpers;
};

// Reads the low byte first: 0x69, 0x21 gives 0x2169. The index is not checked, so at + 1 must lie
// inside the vector.
uint16_t U16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    // The upper half is widened before the shift; otherwise a half of 0x8000 or more would
    // overflow a 32-bit int.
    return U16(b, at) | (static_cast<uint32_t>(U16(b, at + 2)) << 16);
}

// Stores the low byte first: 1452 is 0x5AC and becomes AC 05 00 00. The vector must already reach
// at + 3.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds the bytes in front of the checksum field at 1446, so neither the sum itself nor the
// trailing magic counts. The total can reach 1446 x 255 = 368,730, and the cast keeps its low 16
// bits.
uint16_t SumOf(const std::vector<uint8_t>& b)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < 1446; ++i)
        sum += b[i];
    return static_cast<uint16_t>(sum);
}

// A field filled to its last byte has no terminator, so the length is limited to the field size.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t size)
{
    const char* p = reinterpret_cast<const char*>(&b[at]);
    return std::string(p, strnlen(p, size));
}

// Clears the whole field first, so that no rest of an older, longer text disturbs the byte
// comparisons. Text beyond N - 1 characters is cut, which always leaves a terminator.
template <size_t N>
void Put(char (&field)[N], const char* text)
{
    memset(field, 0, N);
    strncpy(field, text, N - 1);
}
}  // namespace

class IpConfig : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        // The hooks are static, so every test begins with empty ones and cannot inherit lambdas
        // from the test before.
        CIpConfig::s_hooks = IpConfigHooks();
        // Shared with the configuration under test, which lets a test watch the services it stops
        // or restart one by hand.
        m_services = std::make_shared<FakeServices>();
    }
    void TearDown() override
    {
        // Hooks set by a test refer to its local variables, which are gone by now.
        CIpConfig::s_hooks = IpConfigHooks();
        // Takes away the driver that the lock jumper test registers, so that later tests again
        // find none.
        UnregisterSimDevice("/dev/ICM0");
        SimBoardTest::TearDown();
    }

    // The default length is just the record; a test that looks behind it asks for the full 0x20000
    // bytes.
    std::vector<uint8_t> Sector(size_t length = 1452) const { return ReadBytes("/dev/mtd4", 0, length); }
    void SetSector(const std::vector<uint8_t>& bytes) const { WriteBytes("/dev/mtd4", 0, bytes.data(), bytes.size()); }
    // A valid stored record built by the test.
    void StoreRecord(_VarlixSystem record) const
    {
        record.magic = record.magicEnd = kVarlixMagic;
        record.size = kVarlixSize;
        record.checksum = VarlixChecksum(record);
        WriteBytes("/dev/mtd4", 0, &record, sizeof(record));
    }
    // Returns a copy: changing it has no effect on the configuration until it is passed to
    // SetIpBlock.
    _VarlixSystem Block(const CIpConfig& config) const
    {
        _VarlixSystem r;
        config.GetIpBlock(&r);
        return r;
    }

    std::shared_ptr<FakeServices> m_services;
};

TEST_F(IpConfig, FactoryBoardRecordLoadsAsStored)
{
    // Read before the configuration exists, so the comparison at the end shows whether loading
    // wrote anything.
    std::vector<uint8_t> stored = Sector();
    EXPECT_EQ(U32(stored, 4), 0x14922169u);
    EXPECT_EQ(U32(stored, 1448), 0x14922169u);
    EXPECT_EQ(U32(stored, 8), 1452u);
    EXPECT_EQ(U16(stored, 1446), SumOf(stored));

    CIpConfig config(m_services);
    ASSERT_TRUE(config.IsUsable());
    EXPECT_TRUE(config.WasFlashRecordValid());
    EXPECT_EQ(config.GetLinkMode(), 0);
    EXPECT_EQ(config.IsConfigured(), 0);
    _VarlixSystem r = Block(config);
    EXPECT_STREQ(r.eth0Ip, "127.0.0.1");
    EXPECT_STREQ(r.eth0Netmask, "255.0.0.0");
    EXPECT_STREQ(r.hostIp, "127.0.0.1");
    // The MAC text comes from the board data.
    EXPECT_STREQ(r.eth0Mac, "02-5A-52-00-00-01");
    // Apart from the rebuilt MAC text the record is the stored one.
    std::vector<uint8_t> copy(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof(r));
    // 18 bytes are the 17 characters of the MAC text and its terminator.
    memcpy(&copy[114], &stored[114], 18);
    EXPECT_EQ(copy, stored);
    // A tested board (Options2 bit 0) runs without the SSH server; nothing written.
    EXPECT_EQ(m_services->stopped, std::vector<std::string>{"S50sshd"});
    EXPECT_EQ(Sector(), stored);
}

TEST_F(IpConfig, EmptySectorTakesFactoryValuesAndWritesNothing)
{
    // An all-zero sector carries no magic, so the stored record cannot be accepted.
    SetSector(std::vector<uint8_t>(1452, 0));
    CIpConfig config(m_services);
    EXPECT_FALSE(config.WasFlashRecordValid());
    _VarlixSystem r = Block(config);
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof(r));
    // The expected record is laid out by byte offset instead of through the struct, so a shifted
    // field would be noticed.
    std::vector<uint8_t> expected(1452, 0);
    PutU32(expected, 4, 0x14922169u);
    PutU32(expected, 8, 1452);
    // The two offset fields of the older layout point to where the current record keeps these
    // parts: the network block at 108 and the link mode at 188.
    PutU32(expected, 96, 108);
    PutU32(expected, 100, 188);
    expected[112] = 1;
    expected[113] = 1;
    memcpy(&expected[114], "02-5A-52-00-00-01", 18);
    // Low byte first: 18810 is 0x497A, stored as 7A 49.
    expected[180] = 18810 & 0xFF;
    expected[181] = 18810 >> 8;
    // Copies 16 key bytes without a terminator.
    memcpy(&expected[206], ZR5_IPLINK_DEFAULT_KEY, 16);
    expected[230] = 20;
    expected[236] = 60;
    expected[238] = 6;
    expected[242] = 1;
    expected[243] = 1;
    expected[336] = 0xAE;
    expected[337] = 0xFF;
    expected[344] = 1;
    // Just the 15 characters are copied; the terminator comes from the zero fill.
    memcpy(&expected[364], "192.168.254.254", 15);
    memcpy(&expected[380], "255.255.255.0", 13);
    // The checksum at 1446 stays 0 in the expected bytes: factory values held in memory have not
    // been given a sum yet.
    PutU32(expected, 1448, 0x14922169u);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(config.IsConfigured(), 0);
    EXPECT_EQ(Sector(), std::vector<uint8_t>(1452, 0));
}

TEST_F(IpConfig, DamagedRecords)
{
    std::vector<uint8_t> factory = Sector();
    // Each case damages a fresh copy of the factory sector and says which record should be in
    // memory afterwards and whether the sector is repaired.
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        bool defaults;        // factory values in memory
        bool writtenBack;     // the sector now holds a valid record
    } cases[] = {
        {"first magic wrong", [](std::vector<uint8_t>& b) { b[4] ^= 1; }, true, false},
        {"trailing magic wrong, not configured", [](std::vector<uint8_t>& b) { b[1449] ^= 1; }, false, false},
        {"trailing magic wrong, configured",
         [](std::vector<uint8_t>& b) {
             // The configured flag at 104 makes the difference from the case before: the same
             // broken magic is now repaired in the sector.
             b[104] = 1;
             b[1449] ^= 1;
         },
         false, true},
        {"sum wrong: taken as stored", [](std::vector<uint8_t>& b) { b[1446] ^= 1; }, false, false},
        {"older layout naming offsets past the sector",
         [](std::vector<uint8_t>& b) {
             // Size 1024 marks the older layout. Its network block would start 40 bytes before the
             // end of the 0x20000-byte sector and run past it, so factory values are used although
             // the record is marked configured.
             PutU32(b, 8, 1024);
             PutU32(b, 96, 0x20000 - 40);
             b[104] = 1;
         },
         true, false},
        {"older layout naming a link-mode offset past the sector",
         [](std::vector<uint8_t>& b) {
             // Here the network offset keeps its factory value and only the link-mode offset
             // points outside, which is enough to refuse the whole record.
             PutU32(b, 8, 1024);
             PutU32(b, 100, 0x7FFFFFFF);
             b[104] = 1;
         },
         true, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = factory;
        c.damage(damaged);
        SetSector(damaged);
        CIpConfig config(m_services);
        // The stored record may count as valid only where it was written back. A record with a
        // wrong sum is used, yet still reported as not valid.
        EXPECT_FALSE(config.WasFlashRecordValid() && !c.writtenBack) << c.what;
        _VarlixSystem r = Block(config);
        EXPECT_EQ(r.eth0Dhcp == 1, c.defaults) << c.what;   // the factory board is static, the defaults DHCP
        // Whatever was found in the sector, the record in memory has the current size.
        EXPECT_EQ(r.size, 1452u) << c.what;
        std::vector<uint8_t> now = Sector();
        if (c.writtenBack) {
            EXPECT_EQ(U32(now, 1448), 0x14922169u) << c.what;
            EXPECT_EQ(U16(now, 1446), SumOf(now)) << c.what;
            EXPECT_TRUE(config.WasFlashRecordValid()) << c.what;
        } else {
            // Without a write-back the damaged bytes stay exactly as they were.
            EXPECT_EQ(now, damaged) << c.what;
        }
    }
}

TEST_F(IpConfig, OlderLayoutIsConverted)
{
    // A whole sector is needed, because this layout's blocks lie at 2000 and 2100, behind the 1452
    // bytes of the current record.
    std::vector<uint8_t> sector(0x20000, 0);
    PutU32(sector, 4, 0x14922169u);
    PutU32(sector, 8, 1024);
    // The older layout is found through these two offsets: the network block at 2000 and the link
    // mode at 2100.
    PutU32(sector, 96, 2000);
    PutU32(sector, 100, 2100);
    sector[104] = 1;
    // The old network block: static, an address, and a DNS text that is none.
    sector[2000 + 5] = 0;
    // A field keeps its distance from the start of the block. The address is 24 bytes in, which is
    // 108 + 24 = 132 in the new record, and the netmask 40 bytes in, which is 148.
    memcpy(&sector[2000 + 24], "192.0.2.44", 10);
    memcpy(&sector[2000 + 40], "255.255.255.0", 13);
    sector[2000 + 81] = 1;                        // DNS given (offset 189)
    memcpy(&sector[2000 + 82], "dns.example", 11);   // DNS text (offset 190)
    sector[2100] = 2;
    sector[188] = 5;                              // not where this layout keeps its link mode
    SetSector(sector);

    CIpConfig config(m_services);
    _VarlixSystem r = Block(config);
    // 2 comes from the byte at 2100; a 5 would mean that the fixed place 188 had been read.
    EXPECT_EQ(r.linkMode, 2);
    EXPECT_EQ(r.networkBlockLength, 80u);
    // After the conversion the offsets describe the new record instead of 2000 and 2100.
    EXPECT_EQ(r.oldNetworkBlockOffset, 108u);
    EXPECT_EQ(r.oldLinkModeOffset, 188u);
    EXPECT_EQ(r.eth0Dhcp, 0);
    EXPECT_STREQ(r.eth0Ip, "192.0.2.44");
    EXPECT_STREQ(r.eth0Netmask, "255.255.255.0");
    // The DNS text is not an IP address, so it is emptied and its flag is cleared with it.
    EXPECT_EQ(r.dnsServer[0], '\0');
    EXPECT_EQ(r.dnsGiven, 0);
    // Configured: written back in the new layout, valid and byte for byte the record.
    std::vector<uint8_t> now = Sector();
    EXPECT_EQ(U32(now, 8), 1452u);
    // Bytes 12 and 13 repeat the link mode and the configured flag near the start of the record.
    EXPECT_EQ(now[12], 2);
    EXPECT_EQ(now[13], 1);
    EXPECT_EQ(U16(now, 1446), SumOf(now));
    EXPECT_EQ(memcmp(now.data(), &r, sizeof(r)), 0);
    EXPECT_TRUE(config.IsFlashRecordValid());
    // Link mode 2 has no web pages.
    EXPECT_EQ(m_services->running.count("S50lighttpd"), 0u);
}

TEST_F(IpConfig, WritesTheRecordByteForByte)
{
    CIpConfig config(m_services);
    _VarlixSystem r = Block(config);
    r.linkMode = 3;
    r.configured = 1;
    Put(r.eth0Ip, "127.0.0.2");
    r.checksum = 0x1234;   // the write keeps the sum right
    // True reports a change that concerns the network, here the new address. Whether the write
    // succeeded is told by LastWriteError.
    EXPECT_TRUE(config.SetIpBlock(&r));
    EXPECT_EQ(config.LastWriteError(), 0u);
    // The full sector is read so that the bytes behind the record can be checked too.
    std::vector<uint8_t> now = Sector(0x20000);
    EXPECT_EQ(U32(now, 4), 0x14922169u);
    EXPECT_EQ(U32(now, 1448), 0x14922169u);
    EXPECT_EQ(U32(now, 8), 1452u);
    // The link mode is stored twice, at 12 and at 188, and so is the configured flag, at 13 and at
    // 104.
    EXPECT_EQ(now[12], 3);
    EXPECT_EQ(now[13], 1);
    EXPECT_EQ(now[188], 3);
    EXPECT_EQ(U16(now, 1446), SumOf(now));
    EXPECT_EQ(Text(now, 132, 16), "127.0.0.2");
    EXPECT_EQ(now[104], 1);
    // The stored bytes must equal the record held in memory, corrected checksum included.
    _VarlixSystem held = Block(config);
    EXPECT_EQ(memcmp(now.data(), &held, sizeof(held)), 0);
    // Nothing but zeros may follow the record up to the end of the sector.
    for (size_t i = 1452; i < now.size(); ++i)
        ASSERT_EQ(now[i], 0) << i;
    EXPECT_EQ(m_services->running.count("S50lighttpd"), 0u);
    // The link key never reaches the log.
    EXPECT_EQ(strstr(DebugLog::Instance().Buffer(), ZR5_IPLINK_DEFAULT_KEY), nullptr);

    // A new object reads what was written.
    CIpConfig again(m_services);
    EXPECT_EQ(again.GetLinkMode(), 3);
    EXPECT_TRUE(again.WasFlashRecordValid());
}

TEST_F(IpConfig, EqualRecordWritesNothingButTheLinkModeStillRulesTheWebServer)
{
    CIpConfig config(m_services);
    _VarlixSystem r = Block(config);
    r.linkMode = 1;
    // Stores link mode 1, so the second call below is given a record equal to the held one.
    config.SetIpBlock(&r);
    // A mark in the sector shows whether it is written again.
    uint8_t mark = 0x5A;
    WriteBytes("/dev/mtd4", 3000, &mark, 1);
    // The first call stopped the web server. It is started again to show that an unchanged record
    // still gets it stopped.
    m_services->running.insert("S50lighttpd");
    r = Block(config);
    EXPECT_FALSE(config.SetIpBlock(&r));
    EXPECT_EQ(ReadBytes("/dev/mtd4", 3000, 1)[0], 0x5A);
    EXPECT_EQ(m_services->running.count("S50lighttpd"), 0u);

    // Web pages only: 0 for the board tool, the web server keeps running.
    m_services->running.insert("S50lighttpd");
    r.linkMode = 4;
    config.SetIpBlock(&r);
    EXPECT_EQ(Sector()[12], 0);
    EXPECT_EQ(Sector()[188], 4);
    EXPECT_EQ(m_services->running.count("S50lighttpd"), 1u);
}

TEST_F(IpConfig, NetworkChangeFlag)
{
    // Each change is made alone on the factory board, which has a static address and no host name,
    // so the result depends on that one field.
    struct Case {
        const char* what;
        void (*change)(_VarlixSystem&);
        bool changed;
    } cases[] = {
        {"nothing", [](_VarlixSystem&) {}, false},
        {"DNS switched on", [](_VarlixSystem& r) { r.dnsGiven = 1; }, true},
        {"local port", [](_VarlixSystem& r) { r.localUdpPort = 18811; }, true},
        {"host name", [](_VarlixSystem& r) { Put(r.hostName, "host.example"); }, true},
        {"host address without host name", [](_VarlixSystem& r) { Put(r.hostIp, "127.0.0.3"); }, true},
        {"DHCP on", [](_VarlixSystem& r) { r.eth0Dhcp = 1; }, true},
        {"static address", [](_VarlixSystem& r) { Put(r.eth0Ip, "127.0.0.4"); }, true},
        {"static gateway", [](_VarlixSystem& r) { Put(r.eth0Gateway, "127.0.0.254"); }, true},
        {"static DNS text", [](_VarlixSystem& r) { Put(r.dnsServer, "127.0.0.53"); }, true},
        {"link key", [](_VarlixSystem& r) { r.linkKey[0] ^= 1; }, false},
        {"cloud port", [](_VarlixSystem& r) { r.cloud.brokerPort = 443; }, false},
    };
    std::vector<uint8_t> factory = Sector();
    for (const Case& c : cases) {
        // Undoes the write of the case before, which would otherwise be the starting point of this
        // one.
        SetSector(factory);
        CIpConfig config(m_services);
        _VarlixSystem r = Block(config);
        c.change(r);
        // The link key and the cloud port do alter the record, but they are no network change and
        // give false.
        EXPECT_EQ(config.SetIpBlock(&r), c.changed) << c.what;
    }
    // With a host name, the host address and, with DHCP, the addresses do not count.
    SetSector(factory);
    CIpConfig config(m_services);
    _VarlixSystem r = Block(config);
    Put(r.hostName, "host.example");
    r.eth0Dhcp = 1;
    // Stores the host name and DHCP first, so that the next call differs only in the two
    // addresses.
    config.SetIpBlock(&r);
    // The host name takes the place of the host address, and DHCP that of the static address, so
    // neither edit is reported.
    Put(r.hostIp, "127.0.0.7");
    Put(r.eth0Ip, "127.0.0.8");
    EXPECT_FALSE(config.SetIpBlock(&r));
}

TEST_F(IpConfig, LockJumperHoldsTheWriteBack)
{
    CIpConfig config(m_services);
    std::vector<uint8_t> before = Sector();
    // 0x38 has bits 3, 4 and 5 set and locks the settings; 0x18 further down lacks only bit 5 and
    // does not.
    CIpConfig::s_hooks.moduleJumpers = [] { return 0x38; };
    _VarlixSystem r = Block(config);
    Put(r.eth0Ip, "127.0.0.9");
    // False although the address differs: the change is held back and remembered as pending
    // instead of being reported.
    EXPECT_FALSE(config.SetIpBlock(&r));
    EXPECT_TRUE(config.IsNetworkChangePending());
    EXPECT_EQ(config.LastWriteError(), CIpConfig::kWriteHeldBack);
    EXPECT_EQ(Sector(), before);
    EXPECT_STREQ(Block(config).eth0Ip, "127.0.0.9");   // kept in memory

    // One bit alone is no lock; the module's driver answers when there is no module object.
    CIpConfig::s_hooks.moduleJumpers = [] { return 0x18; };
    EXPECT_FALSE(config.IsIpSettingsLocked());
    // -1 says that there is no module object, which makes the configuration ask the driver at
    // /dev/ICM0; none is registered yet.
    CIpConfig::s_hooks.moduleJumpers = [] { return -1; };
    EXPECT_FALSE(config.IsIpSettingsLocked());   // no driver
    // With the hook still at -1, the lock now comes from the driver's jumper byte.
    RegisterSimDevice("/dev/ICM0", std::make_shared<JumperDevice>(0x38));
    EXPECT_TRUE(config.IsIpSettingsLocked());
    RegisterSimDevice("/dev/ICM0", std::make_shared<JumperDevice>(0x08));
    EXPECT_FALSE(config.IsIpSettingsLocked());
    // With the lock gone the next call writes, reports the change and ends the pending state.
    Put(r.eth0Ip, "127.0.0.10");
    EXPECT_TRUE(config.SetIpBlock(&r));
    EXPECT_FALSE(config.IsNetworkChangePending());
    EXPECT_EQ(Text(Sector(), 132, 16), "127.0.0.10");
}

TEST_F(IpConfig, NoWriteWhileTheBackupIsPaused)
{
    CIpConfig config(m_services);
    std::vector<uint8_t> before = Sector();
    // The second way to hold a write back, independent of the jumpers; LastWriteError gives the
    // same code for both.
    CIpConfig::s_hooks.flashWritesAllowed = [] { return false; };
    _VarlixSystem r = Block(config);
    // Not equal to the stored record, so a missing write cannot be explained by nothing having
    // changed.
    r.linkValue232 = 7;
    config.SetIpBlock(&r);
    EXPECT_EQ(config.LastWriteError(), CIpConfig::kWriteHeldBack);
    EXPECT_EQ(Sector(), before);
}

TEST_F(IpConfig, CloudBlockAndLinkModeFromTheDefinition)
{
    CIpConfig config(m_services);
    VarlixCloudBlock cloud;
    // Clears the block so that unset fields are stored as zeros, as the check of byte 1182
    // expects.
    memset(&cloud, 0, sizeof(cloud));
    Put(cloud.brokerHost, "broker.example");
    cloud.brokerPort = 443;
    cloud.uriType = 2;
    // False means no network change; the block is written all the same, as the sector shows below.
    EXPECT_FALSE(config.SetCloudBlock(&cloud));
    std::vector<uint8_t> now = Sector();
    // The cloud block starts at 1000 with the 64-byte host text, followed by the port at 1064; the
    // URI type is at 1181.
    EXPECT_EQ(Text(now, 1000, 64), "broker.example");
    EXPECT_EQ(U16(now, 1064), 443);
    EXPECT_EQ(now[1181], 2);
    EXPECT_EQ(now[1182], 0);

    uint8_t mode = 9;
    // Captured by reference, so each later assignment to mode changes what the next InitLinkMode
    // sees.
    CIpConfig::s_hooks.definitionLinkMode = [&mode] { return mode; };
    config.InitLinkMode();   // not a link mode: refused
    EXPECT_EQ(config.GetLinkMode(), 0);
    EXPECT_EQ(config.IsConfigured(), 0);
    mode = 3;
    // An accepted link mode also marks the record as configured, and both are written to the
    // sector.
    config.InitLinkMode();
    EXPECT_EQ(config.GetLinkMode(), 3);
    EXPECT_EQ(config.IsConfigured(), 1);
    EXPECT_EQ(Sector()[188], 3);
    EXPECT_EQ(Sector()[104], 1);
    mode = 2;
    config.InitLinkMode();   // only from link mode 0
    EXPECT_EQ(config.GetLinkMode(), 3);
}

TEST(IpConfigText, ValidateFieldAndMacTexts)
{
    struct Validate {
        const char* text;
        bool clearSpecial;
        const char* after;
    } validations[] = {
        {"192.0.2.1", false, "192.0.2.1"}, {"192.0.2", false, ""},          {"192.0.2.x", false, ""},
        {"0.0.0.0", false, "0.0.0.0"},     {"0.0.0.0", true, ""},            {"255.255.255.255", true, ""},
        {"255.255.255.255", false, "255.255.255.255"}, {"", true, ""},      {"1.2.3.4.5", false, ""},
        {"a.b.c.d", false, ""},
    };
    for (const Validate& v : validations) {
        // 16 bytes hold the longest address, 15 characters, and its terminator.
        char field[16] = {0};
        strncpy(field, v.text, sizeof(field) - 1);
        CIpConfig::ValidateIpValue(field, v.clearSpecial);
        EXPECT_STREQ(field, v.after) << v.text << " " << v.clearSpecial;
    }
    // Sixteen digits and dots without a terminator are no address.
    char full[17] = "1.2.3.4567890123";
    CIpConfig::ValidateIpValue(full, false);
    EXPECT_EQ(full[0], '\0');
    // Null must be accepted and do nothing.
    CIpConfig::ValidateIpValue(nullptr, true);

    // Fields are counted from 1. An empty or missing field gives "0", as do the numbers 0 and 5,
    // which lie outside the address.
    struct Field {
        const char* dotted;
        int n;
        const char* digits;
    } fields[] = {
        {"192.0.2.45", 4, "45"}, {"192.0.2.45", 1, "192"}, {"10.20", 3, "0"}, {"10..30.40", 2, "0"},
        {"1.2.3.4", 0, "0"},     {"1.2.3.4", 5, "0"},     {"", 1, "0"},
    };
    for (const Field& f : fields) {
        AnsiString out;
        CIpConfig::GetIpAddressField(out, f.dotted, f.n);
        EXPECT_STREQ(out.c_str(), f.digits) << f.dotted << " " << f.n;
    }

    // Lower-case digits in the source and small values show that the text comes out in upper case
    // with leading zeros.
    const uint8_t mac[6] = {0x00, 0x1a, 0x2B, 0xc3, 0xFF, 0x09};
    char text[18];
    // The filler makes sure that the terminator read below was written by the function.
    memset(text, 'x', sizeof(text));
    CIpConfig::FormatMacAddress(mac, text);
    EXPECT_STREQ(text, "00-1A-2B-C3-FF-09");
    // With either pointer null the call has to return without touching anything.
    CIpConfig::FormatMacAddress(nullptr, text);
    CIpConfig::FormatMacAddress(mac, nullptr);
    // An adapter number that does not exist is refused with its own error code.
    EXPECT_EQ(CIpConfig::ResetEthernet(3), CIpConfig::kBadAdapter);
}

TEST_F(IpConfig, ZeroconfAnnouncesTheBoardName)
{
    CIpConfig config(m_services);
    config.StartZeroconf();
    // The simulated board logs the commands it is asked to run, so the test reads them there
    // instead of starting a daemon.
    std::string log = ReadText("/sim/commands.log");
    EXPECT_NE(log.find("/root/S50avahi-daemon start\n"), std::string::npos) << log;
    // The name ends like the board's MAC text, 02-5A-52-00-00-01.
    EXPECT_NE(log.find("avahi-set-host-name ZR-00-00-01\n"), std::string::npos) << log;
    // Without board data only the fixed prefix is left.
    CIpConfig::s_hooks.boardData = []() -> const uint8_t* { return nullptr; };
    EXPECT_EQ(config.ZeroconfHostName(), "ZR-");
}

TEST_F(IpConfig, RefreshTakesGatewayAndDnsOnlyWithDhcp)
{
    setenv("ZR5_NETIF", "lo", 1);
    CIpConfig config(m_services);
    _VarlixSystem r = Block(config);
    Put(r.eth0Ip, "192.0.2.5");
    Put(r.eth0Gateway, "192.0.2.1");
    Put(r.dnsServer, "192.0.2.53");
    config.SetIpBlock(&r);
    // With a static setup the address and netmask are taken from the interface, while gateway and
    // DNS keep the configured texts.
    config.RefreshFromInterface();
    r = Block(config);
    EXPECT_STREQ(r.eth0Ip, "127.0.0.1");
    EXPECT_STREQ(r.eth0Netmask, "255.0.0.0");
    EXPECT_STREQ(r.eth0Gateway, "192.0.2.1");
    EXPECT_STREQ(r.dnsServer, "192.0.2.53");

    r.eth0Dhcp = 1;
    config.SetIpBlock(&r);
    config.RefreshFromInterface();
    r = Block(config);
    // Gateway and DNS depend on the machine running the test, so the expected texts are asked from
    // the same system.
    EXPECT_STREQ(r.eth0Gateway, NetworkInfo().GetGateway("lo").c_str());
    EXPECT_STREQ(r.dnsServer, NetworkInfo().GetDnsServer().c_str());
    // The refresh is not written to flash.
    EXPECT_EQ(Text(Sector(), 164, 16), "192.0.2.1");
    // The environment belongs to the whole process and would otherwise steer the tests that
    // follow.
    unsetenv("ZR5_NETIF");
}

TEST_F(IpConfig, WatcherRefreshesWhenSignalledAndStopsAtOnce)
{
    // Atomic, because the hooks count in the watcher thread while the test reads.
    std::atomic<int> registered{0}, alive{0}, unregistered{0}, refreshed{0};
    // Adds 1 only when the call carries the watcher's own bit, 2.
    CIpConfig::s_hooks.watchdogRegister = [&](uint32_t bit) { registered += bit == 2; };
    CIpConfig::s_hooks.watchdogAlive = [&](uint32_t bit) { alive += bit == 2; };
    CIpConfig::s_hooks.watchdogUnregister = [&](uint32_t bit) { unregistered += bit == 2; };
    CIpConfig::s_hooks.refreshHostLinkAddresses = [&] { ++refreshed; };
    {
        CIpConfig config(m_services);
        ASSERT_TRUE(config.StartWatcher());
        EXPECT_TRUE(config.IsWatcherRunning());
        // Waits until the thread has registered, for at most 2,000 pauses of one millisecond, so a
        // watcher that hangs fails the test instead of blocking it.
        for (int i = 0; i < 2000 && registered == 0; ++i)
            usleep(1000);
        // Signals again in every round until a refresh is counted, so the test does not depend on
        // a single well-timed signal.
        for (int i = 0; i < 2000 && refreshed == 0; ++i) {
            config.SignalWatcher();
            usleep(1000);
        }
        EXPECT_GT(refreshed.load(), 0);
        EXPECT_GT(alive.load(), 0);
        auto start = std::chrono::steady_clock::now();
        config.StopWatcher();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
        EXPECT_FALSE(config.IsWatcherRunning());
        // Checked right after StopWatcher, so the thread must have signed off before that call
        // returns.
        EXPECT_EQ(unregistered.load(), 1);
        // It can start again; the destructor stops it.
        EXPECT_TRUE(config.StartWatcher());
    }
    // Read after the scope has destroyed the configuration: two starts, the second ended by the
    // destructor. The hooks refer to the counters above, so the thread must be finished by then.
    EXPECT_EQ(registered.load(), 2);
    EXPECT_EQ(unregistered.load(), 2);
}

// A real address change of the board's interface, in a network namespace
// of the test's own: the watcher's detector wakes it and the record takes
// the new address.
TEST_F(IpConfig, WatcherFollowsAnAddressChangeOfTheInterface)
{
    // The child gets the private network and leaves the interfaces of the test process alone. It
    // reports through its exit code, because failures recorded in the child would not reach the
    // parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Done before any thread is started, so the watcher begins its life inside the private
        // namespace.
        if (!EnterPrivateNetworkNamespace())
            _exit(kNamespaceUnavailable);
        setenv("ZR5_NETIF", "lo", 1);
        std::atomic<int> refreshed{0};
        CIpConfig::s_hooks.refreshHostLinkAddresses = [&] { ++refreshed; };
        CIpConfig config(std::make_shared<FakeServices>());
        if (!config.StartWatcher())
            _exit(2);
        // A fresh namespace's loopback has no address yet.
        _VarlixSystem r;
        config.GetIpBlock(&r);
        if (r.eth0Ip[0] != '\0')
            _exit(3);
        // The detector opens its socket in the watcher thread: an address
        // added before that goes unseen, so a further one is added then.
        const char* added[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
        for (const char* address : added) {
            if (!ChangeLoopbackAddress(RTM_NEWADDR, address))
                _exit(kNamespaceUnavailable);
            // Each address is given about a second to cause a refresh before the next one is
            // added.
            for (int i = 0; i < 1000 && refreshed == 0; ++i)
                usleep(1000);
            if (refreshed != 0)
                break;
        }
        config.GetIpBlock(&r);
        // Any of the four addresses may be the one that was noticed, so only their common
        // beginning is compared.
        if (refreshed == 0 || strncmp(r.eth0Ip, "192.0.2.", 8) != 0 || strcmp(r.eth0Netmask, "255.255.255.0") != 0)
            _exit(4);
        config.StopWatcher();
        // _exit ends the child at once, without running the fixture's teardown or the remaining
        // tests a second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A machine that does not allow the namespace fails the test with a message of its own, so the
    // gap does not pass unnoticed.
    if (WEXITSTATUS(status) == kNamespaceUnavailable)
        GTEST_FAIL() << "no unprivileged user and network namespace here (unshare -rn); address change not tested";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 start, 3 address before, 4 no refresh";
}
