// Host commands of the module buses (67, 69, 70, 71, 74, 75, 98) against
// recorded hooks, and message 7 built from the module identification or
// the OSDP reader details.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "platform/PlatformClock.h"

namespace {

// In a complete message byte 0 is the command and byte 1 the number of bytes after byte 0, so {71,
// 2, 2} has length 2 and a 24-byte message 69 has length 23.
typedef std::vector<uint8_t> Bytes;

// Fixture that puts a recorder behind the module hooks. A hook turns its name and arguments into
// one line of text in calls, so a test can compare which hooks ran, with what values and in what
// order. Hooks given a record also copy it to lastRecord. Tests set a hook to nullptr to act as a
// board without that part.
class HostModuleCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Parent directory of the event buffers that Message7 opens.
        mkdir((root.Root() + "/RamDisk").c_str(), 0755);
        // The clock is process-wide, so TearDown has to reset it for the tests that follow.
        PlatformClock::StartManual();
        // The global points at a member of this fixture and must be cleared in TearDown before
        // that member is destroyed.
        g_Controller = &controller;
        controller.definition.localDecisionMode = 2;
        HostComponentHooks& h = protocol.ComponentHooks();
        // The text after "spi" follows the parameter order: position, side, type, first, flag,
        // bank.
        h.setSpiModuleDefinition = [this](unsigned pos, unsigned side, uint8_t type, uint8_t first, uint8_t flag,
                                          uint8_t bank) {
            Call("spi", {pos, side, type, first, flag, bank});
            return true;
        };
        h.setModulePointGroup = [this](unsigned index, uint8_t address, uint8_t group, uint8_t type, uint8_t first,
                                       uint8_t bank) {
            Call("group", {index, address, group, type, first, bank});
            return true;
        };
        h.setModuleTemperature = [this](unsigned module, unsigned sensor, const uint8_t* record) {
            Call("sensor", {module, sensor});
            // Only a pointer is handed over, so the bytes are copied during the call. A sensor
            // record is 24 bytes long, a module record 224.
            lastRecord.assign(record, record + 24);
            return true;
        };
        h.setRs485ModuleDefinition = [this](uint8_t address, const uint8_t* record) {
            Call("module", {address});
            lastRecord.assign(record, record + 224);
            return true;
        };
        h.deleteModule = [this](uint8_t address) { Call("delete", {address}); };
        h.startModuleScan = [this] { Call("scan", {}); };
        h.requestModuleIdentification = [this](uint8_t address, uint32_t serial) { Call("id", {address, serial}); };
        h.postModuleRequest = [this](uint8_t address, unsigned request) { Call("request", {address, request}); };
        h.requestNetworkDefinitionUpdate = [this] { Call("network", {}); };
    }
    void TearDown() override
    {
        g_Controller = nullptr;
        PlatformClock::Reset();
    }
    // Joins the name and the arguments as decimal numbers: "spi" with {5, 0, 1, 9, 0, 0} becomes
    // "spi 5 0 1 9 0 0", and an empty list leaves the bare name. Serial numbers therefore appear
    // in decimal in the expected texts.
    void Call(const std::string& name, std::vector<unsigned> args)
    {
        std::string s = name;
        for (unsigned a : args)
            s += " " + std::to_string(a);
        calls.push_back(s);
    }
    // Passes the message on and gives back the result alone; the answer buffer is dropped.
    int Execute(const Bytes& m)
    {
        uint8_t answer[256] = {};
        return protocol.ExecuteCommand(m.data(), static_cast<unsigned>(m.size()), 0x81, answer);
    }
    // Message 7 built from a record with data byte 0 and bytes 4..7.
    Bytes Message7(uint8_t d0, uint32_t serial)
    {
        // A fresh buffer each time: the record before stays unsent.
        CEventBuffer events("/RamDisk/EventBuffer" + std::to_string(++buffers) + "/");
        EXPECT_TRUE(events.IsEnabled());
        protocol.SetEventBuffer(&events);
        EventRecord r;
        memset(&r, 0, sizeof(r));
        r.code = 7;
        r.data[0] = d0;
        // Low byte first: serial 0x11223344 puts 0x44 in data byte 4 and 0x11 in byte 7.
        for (int i = 0; i < 4; ++i)
            r.data[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
        EXPECT_TRUE(events.AddEvent(r));
        uint8_t m[256] = {};
        uint8_t code = 0;
        unsigned size = 0;
        EXPECT_TRUE(protocol.TestNextEventToTransmit(m, sizeof(m), &code, &size));
        // The buffer is a local of this function, so the protocol must let go of it before
        // returning.
        protocol.SetEventBuffer(nullptr);
        EXPECT_EQ(7, code);
        return Bytes(m, m + size);
    }

    // Declared first, so it is constructed before the controller and the protocol and destroyed
    // after them; the board root exists for their whole life.
    ScopedBoardRoot root;
    CController controller{false};
    CCoreProtocol protocol;
    std::vector<std::string> calls;
    Bytes lastRecord;
    // Gives successive buffers in one test their own directory name.
    unsigned buffers = 0;
};

}  // namespace

// Message 67 carries an index, a kind byte, the first point, a module address and a group. Indexes
// up to 31 go to the SPI hook; from 32 on they go to the module bus less 32, so 40 arrives as 8
// and 63 as 31. In the kind byte bit 7 selects inputs and bit 6 is the flag.
TEST_F(HostModuleCommands, SpiAndMultiIoPointsTakeTheirKindAndBank)
{
    struct Case {
        Bytes message;
        int result;
        std::vector<std::string> calls;
    };
    // Elevator kinds start at 2, and the bank is the kind less 2: 0x45 is flag plus output kind 5,
    // giving type 2 and bank 3, while 0x91 is input kind 17, giving type 8 and bank 15. An
    // unusable module address or group still returns 1 but calls no hook, whereas a bad index or
    // kind returns 0.
    const Case cases[] = {
        {{67, 6, 5, 0x01, 9, 0, 0}, 1, {"spi 5 0 1 9 0 0"}},               // relay output
        {{67, 6, 31, 0x45, 3, 0, 0}, 1, {"spi 31 0 2 3 1 3"}},             // elevator output bank 3, flag
        {{67, 6, 0, 0x15, 0, 0, 0}, 1, {"spi 0 0 6 0 0 0"}},               // green LED
        {{67, 6, 2, 0x81, 7, 0, 0}, 1, {"spi 2 1 7 7 0 0"}},               // zone input
        {{67, 6, 3, 0x91, 1, 0, 0}, 1, {"spi 3 1 8 1 0 15"}},              // elevator input, last bank
        {{67, 6, 40, 0x01, 16, 12, 7}, 1, {"group 8 12 7 1 16 0"}},        // module 12, group 7
        {{67, 6, 63, 0x03, 0, 2, 0}, 1, {"group 31 2 0 2 0 1"}},
        {{67, 6, 40, 0x01, 16, 1, 0}, 1, {}},                             // module 1: ignored
        {{67, 6, 40, 0x01, 16, 64, 0}, 1, {}},                            // module 64: ignored
        {{67, 6, 40, 0x01, 16, 12, 8}, 1, {}},                            // group 8: ignored
        {{67, 6, 64, 0x01, 0, 2, 0}, 0, {}},                              // index past 63
        {{67, 6, 1, 0x16, 0, 0, 0}, 0, {}},                               // output kind 22
        {{67, 6, 1, 0x92, 0, 0, 0}, 0, {}},                               // input kind 18
    };
    for (const Case& c : cases) {
        calls.clear();
        EXPECT_EQ(c.result, Execute(c.message)) << unsigned(c.message[2]) << " " << unsigned(c.message[3]);
        EXPECT_EQ(c.calls, calls) << unsigned(c.message[2]) << " " << unsigned(c.message[3]);
    }
    // Without the SPI modules or the module bus nothing takes the point.
    protocol.ComponentHooks().setSpiModuleDefinition = nullptr;
    protocol.ComponentHooks().setModulePointGroup = nullptr;
    calls.clear();
    EXPECT_EQ(0, Execute({67, 6, 5, 0x01, 9, 0, 0}));
    EXPECT_EQ(0, Execute({67, 6, 40, 0x01, 16, 12, 7}));
    EXPECT_TRUE(calls.empty());
}

// Checks how the bytes of messages 69 and 70 are moved into the records for the hooks. Fill values
// depend on the position in the message, so a byte found in a record tells where it came from.
TEST_F(HostModuleCommands, SensorAndModuleRecordsAreLaidOutForThePoller)
{
    Bytes m69(24, 0);
    m69[0] = 69;
    m69[1] = 23;
    m69[2] = 12;
    m69[3] = 3;
    for (unsigned i = 4; i < 24; ++i)
        m69[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(1, Execute(m69));
    EXPECT_EQ(std::vector<std::string>{"sensor 12 3"}, calls);
    // Message bytes 5 to 9 land in record bytes 1 to 5, and bytes 10 to 23 in record bytes 8 to
    // 21. The gaps at 6, 7, 22 and 23 stay zero.
    const Bytes sensor = {0x00, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0, 0, 0xAA, 0xAB, 0xAC, 0xAD,
                          0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0, 0};
    EXPECT_EQ(sensor, lastRecord);   // b4 0xA4: only bit 0 is kept

    Bytes m70(226, 0);
    m70[0] = 70;
    m70[1] = 225;
    m70[2] = 63;
    for (unsigned i = 3; i < 226; ++i)
        m70[i] = static_cast<uint8_t>(i);
    calls.clear();
    EXPECT_EQ(1, Execute(m70));
    EXPECT_EQ(std::vector<std::string>{"module 63"}, calls);
    ASSERT_EQ(224u, lastRecord.size());
    // Message byte 9 comes first, then byte 3, two zeros and bytes 5 to 8. From record byte 8 on,
    // a byte comes from two places further in the message, so the last one, 223, holds message
    // byte 225.
    EXPECT_EQ(Bytes({9, 3, 0, 0, 5, 6, 7, 8, 10, 11}), Bytes(lastRecord.begin(), lastRecord.begin() + 10));
    EXPECT_EQ(225, lastRecord[223]);

    // Out of range or no module bus: refused, nothing reaches the poller.
    calls.clear();
    for (const Bytes& bad : {Bytes{69, 23, 1, 0}, Bytes{69, 23, 64, 0}, Bytes{69, 23, 2, 4}, Bytes{70, 225, 1},
                             Bytes{70, 225, 64}, Bytes{69, 3}})
        EXPECT_EQ(0, Execute(bad)) << unsigned(bad[0]) << " " << unsigned(bad[2]);
    protocol.ComponentHooks().setModuleTemperature = nullptr;
    protocol.ComponentHooks().setRs485ModuleDefinition = nullptr;
    EXPECT_EQ(0, Execute(m69));
    EXPECT_EQ(0, Execute(m70));
    EXPECT_TRUE(calls.empty());
}

// Unlike message 67, these commands answer 0 to a module address outside their range. Deletion and
// requests take addresses 2 to 63, and request numbers end at 6.
TEST_F(HostModuleCommands, DeletionIdentificationAndRequests)
{
    struct Case {
        Bytes message;
        int result;
        std::vector<std::string> calls;
    };
    // Message 74 takes address 0 as well: with serial 0 it starts a scan, with a serial it asks
    // for that module. The serial is sent low byte first, so 0x78, 0x56, 0x34, 0x12 is 0x12345678,
    // or 305419896 in decimal.
    const Case cases[] = {
        {{71, 2, 2}, 1, {"delete 2"}},
        {{71, 2, 63}, 1, {"delete 63"}},
        {{71, 2, 1}, 0, {}},
        {{71, 2, 64}, 0, {}},
        {{74, 6, 0, 0, 0, 0, 0}, 1, {"scan"}},
        {{74, 6, 0, 0x78, 0x56, 0x34, 0x12}, 1, {"id 0 305419896"}},
        {{74, 6, 20, 1, 0, 0, 0}, 1, {"id 20 1"}},
        {{74, 6, 1, 0, 0, 0, 0}, 0, {}},
        {{74, 6, 64, 0, 0, 0, 0}, 0, {}},
        {{75, 3, 2, 6}, 1, {"request 2 6"}},
        {{75, 3, 63, 0}, 1, {"request 63 0"}},
        {{75, 3, 2, 7}, 0, {}},
        {{75, 3, 1, 0}, 0, {}},
        {{75, 3, 64, 0}, 0, {}},
    };
    for (const Case& c : cases) {
        calls.clear();
        EXPECT_EQ(c.result, Execute(c.message)) << unsigned(c.message[0]) << " " << unsigned(c.message[2]);
        EXPECT_EQ(c.calls, calls) << unsigned(c.message[0]) << " " << unsigned(c.message[2]);
    }
    protocol.ComponentHooks().requestModuleIdentification = nullptr;
    protocol.ComponentHooks().postModuleRequest = nullptr;
    calls.clear();
    EXPECT_EQ(0, Execute({74, 6, 20, 1, 0, 0, 0}));
    EXPECT_EQ(0, Execute({75, 3, 2, 1}));
    EXPECT_TRUE(calls.empty());
}

// The message has its full length and the network hook is installed, so the empty call list shows
// that the refusal comes before the hook is reached.
TEST_F(HostModuleCommands, NetworkDefinitionWithoutIpConfigurationIsRefused)
{
    Bytes m98(39, 0);
    m98[0] = 98;
    m98[1] = 38;
    EXPECT_EQ(0, Execute(m98));
    EXPECT_TRUE(calls.empty());
}

// Fixes the layout of the 79-byte message 7 outside OSDP mode: address in byte 2, serial in bytes
// 3 to 6 low byte first, then parts of the identification, which stay zero if no hook supplies
// them.
TEST_F(HostModuleCommands, Message7CarriesTheModuleIdentification)
{
    // Without a module poller only the address and serial are there.
    Bytes m = Message7(5, 0x11223344);
    ASSERT_EQ(79u, m.size());
    EXPECT_EQ(Bytes({7, 78, 5, 0x44, 0x33, 0x22, 0x11, 0}), Bytes(m.begin(), m.begin() + 8));

    uint8_t seenAddress = 0;
    uint32_t seenSerial = 0;
    protocol.ComponentHooks().moduleIdentification = [&](uint8_t address, uint32_t serial, uint8_t* out) {
        seenAddress = address;
        seenSerial = serial;
        // Identification byte i holds i + 1, so a value in the message less 1 names its source,
        // and 0 marks a place that was not filled. The 81 expected in message byte 7 is thus
        // identification byte 80.
        for (unsigned i = 0; i < 100; ++i)
            out[i] = static_cast<uint8_t>(i + 1);
        return true;
    };
    m = Message7(5, 0x11223344);
    ASSERT_EQ(79u, m.size());
    EXPECT_EQ(5, seenAddress);
    EXPECT_EQ(0x11223344u, seenSerial);
    EXPECT_EQ(81, m[7]);                               // identification byte 80
    EXPECT_EQ(Bytes({0, 0, 0}), Bytes(m.begin() + 8, m.begin() + 11));
    EXPECT_EQ(9, m[11]);                               // identification bytes 8..71
    EXPECT_EQ(72, m[74]);
    EXPECT_EQ(Bytes({77, 78, 79, 80}), Bytes(m.begin() + 75, m.end()));   // bytes 76..79
}

// In OSDP mode message 7 has another layout: the address moves to byte 4 and the serial to bytes 5
// to 8. If the hook is unset or returns false, both come from the event record and byte 9 is 0xFF,
// as for reader 4 at the end.
TEST_F(HostModuleCommands, Message7InOsdpModeCarriesTheReaderDetails)
{
    controller.definition.osdpMode = 1;
    // No details for the reader: its address and serial, byte 9 = 0xFF.
    Bytes m = Message7(3, 0x01020304);
    EXPECT_EQ(Bytes({7, 78, 0, 0, 3, 4, 3, 2, 1, 0xFF, 0}), Bytes(m.begin(), m.begin() + 11));

    protocol.ComponentHooks().osdpReaderDetails = [](uint8_t address, HostOsdpReaderDetails* d) {
        if (address != 3)
            return false;
        d->address = 3;
        d->online = 1;
        d->modelVersion = 2;
        d->serialNumber = 0xA1B2C3D4;
        d->status = 0x1234;
        d->vendorCode = 0x00CAFE01;
        d->model = 9;
        d->firmwareMajor = 1;
        d->firmwareMinor = 4;
        d->firmwareBuild = 33;
        d->secureChannel = 1;
        d->ledControl = 0;
        d->audibleOutput = 1;
        return true;
    };
    // The record's serial is 0 here, so the 0xA1B2C3D4 in the message must come from the details.
    // Of the status 0x1234 only the low byte 0x34 is sent. The vendor code follows as four bytes,
    // low byte first: 01 FE CA 00.
    m = Message7(3, 0);
    EXPECT_EQ(Bytes({7, 78, 1, 2, 3, 0xD4, 0xC3, 0xB2, 0xA1, 0x34, 0x01, 0xFE, 0xCA, 0x00, 9, 1, 4, 33, 1, 0, 1, 0}),
              Bytes(m.begin(), m.begin() + 22));
    m = Message7(4, 7);
    EXPECT_EQ(Bytes({7, 78, 0, 0, 4, 7, 0, 0, 0, 0xFF}), Bytes(m.begin(), m.begin() + 10));
}
