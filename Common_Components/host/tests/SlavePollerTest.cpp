// The slave-controller poller between a scripted host and a scripted IP
// slave on loopback sockets: the controller's own events reach the host
// through the poller, an IP slave is located, registered, started and its
// answer relayed, a silent slave is lost and comes back, the stored slave
// definitions byte for byte, refused slave packets and the answer times;
// on the slave bus (a pseudo-terminal) the identity broadcast's answer.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvaneIP.h"
#include "host/CZRPoll.h"
#include "host/tests/HostLinkTestSupport.h"
#include "host/tests/IpLinkTestSupport.h"
#include "platform/BoardData.h"
#include "platform/BoardServices.h"
#include "platform/CQueue.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "platform/tests/SimBoardFixture.h"

namespace {
using namespace iplinktest;

// The same four bytes as kSlaveLinkId: the slave is registered under a link id equal to its serial
// number.
const uint32_t kSlaveSerial = 0x00C0FFEE;
const uint8_t kSlaveLinkId[4] = {0x00, 0xC0, 0xFF, 0xEE};
const uint8_t kSlaveMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Used between host and link and, once the slave is registered, between poller and slave. Before
// that the slave's packets use the built-in key.
const uint8_t kMasterKey[16] = {'m', 'a', 's', 't', 'e', 'r', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4'};

// A poller whose bus write returns only when the line has gone quiet again,
// as a half-duplex RS-485 driver that turns the line around after the last
// bit: a slave answering the identity broadcast at once has its answer in
// before the write returns.
class TurnaroundBusPoller : public CZRPoll {
public:
    using CZRPoll::CZRPoll;

protected:
    void WriteBus(const uint8_t* bytes, unsigned count) override
    {
        // Read before the write, because the answer may arrive while the base class is still
        // writing.
        const uint32_t before = AnswerCount();
        CZRPoll::WriteBus(bytes, count);
        // The count is tested first so that bytes 2 and 3 exist when they are read. They are the
        // first two data bytes of a frame, after header and length.
        const bool identityQuery = count >= 4 && bytes[0] == SerialLink::kBroadcastHeader && bytes[2] == 60 &&
                                   bytes[3] == 40;
        // Other writes skip the loop. A missing answer ends the wait after 5000 rounds, so the
        // poller is not blocked for good.
        for (int i = 0; identityQuery && i < 5000 && AnswerCount() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Places a test between two scripted sockets, the host and the slave. The link is moved on by
// calls to RunOnce from the test, while the poller works in threads of its own once started. Tests
// therefore wait for the poller's state in loops, and have to keep running the link when they
// expect something at the host.
class SlavePoller : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        PlatformClock::StartManual();
        controller.reset(new CController(false));
        g_Controller = controller.get();
        controller->definition.controllerAddress = 0x81;
        controller->definition.hostLinkMode = 3;
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        protocol.SetEventBuffer(events.get());
        ZRPollPorts ports;
        // Port 0 lets the system pick a free one, which ToPoller asks for later. Discovery packets
        // go to the scripted slave's port on loopback in place of a real broadcast.
        ports.udp = 0;
        ports.slaveDiscovery = slave.Port();
        ports.broadcastAddress = htonl(INADDR_LOOPBACK);
        // The link calls this from its constructor, in MakeLink, after SetUp has returned. The
        // ports are therefore captured by value, and the new poller is noted in the fixture on its
        // way to the link.
        CCorvaneIP::s_createPoller = [this, ports](CCorvaneIP* l, CCoreProtocol* p) {
            return poller = new CZRPoll(0, p, l, ports);
        };
    }
    void TearDown() override
    {
        // Releasing the link first ends its use of the event buffer and the controller before
        // those go.
        link.reset();
        // The factory is static and holds this fixture's address, so it must not outlast the test.
        CCorvaneIP::s_createPoller = nullptr;
        events.reset();
        g_Controller = nullptr;
        controller.reset();
        PlatformClock::Reset();
        SimBoardTest::TearDown();
    }
    // The link of a master whose link id is not its own serial number, with
    // slave 2 in its controller table.
    void MakeLink(bool withSlave = true)
    {
        IpLinkPorts p;
        p.hostUdp = host.Port();
        p.hostTcp = 0;
        p.discovery = 0;
        p.localAny = true;
        link.reset(new CCorvaneIP(&protocol, p));
        ASSERT_NE(poller, nullptr);
        // The definition is read, changed and set as a whole, so fields not named here keep the
        // link's defaults.
        IpLinkDefinition d = link->Definition();
        const uint8_t loopback[4] = {127, 0, 0, 1};
        memcpy(d.hostAddress, loopback, 4);
        const uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
        memcpy(d.linkId, id, 4);
        // The same id as a number, as ToLink puts it into each host packet.
        linkId = Get32(id);
        memcpy(d.key, kMasterKey, 16);
        if (withSlave) {
            d.controllers[2].type = 3;
            d.controllers[2].serial = kSlaveSerial;
            // Marks the entry as changed, so the poller starts by locating and registering this
            // slave.
            d.controllers[2].state = IpLink::kEntryChanged;
            // Known from the stored definitions as an IP slave (not polled on the bus).
            SlaveDefinition known;
            memset(&known, 0, sizeof(known));
            known.kind = CZRPoll::kKindIp;
            poller->SetSlave(2, known);
        }
        link->SetDefinition(d);
        link->EnableTcpClient(true);
        ASSERT_TRUE(link->OpenSockets());
    }
    HostPacket FromLink(int waitMs = 300)
    {
        // If nothing arrives or decoding fails, the failure is recorded and the packet is returned
        // anyway, without useful content.
        HostPacket p;
        const Bytes b = host.Receive(waitMs);
        EXPECT_FALSE(b.empty()) << "no packet from the link";
        if (!b.empty()) {
            EXPECT_TRUE(Decode(b, kMasterKey, &p));
        }
        return p;
    }
    void ToLink(HostPacket p)
    {
        // Overwrites any link id the caller set. The link then runs in this thread, so it has had
        // its turn at the packet when the call returns.
        p.linkId = linkId;
        host.SendTo(link->BoundUdpPort(), Encode(p, kMasterKey));
        link->RunOnce(100);
    }
    void Connect()
    {
        link->RunOnce(5);
        HostPacket hello = FromLink();
        ASSERT_EQ(hello.code, kIpMsgHello);
        HostPacket ack;
        ack.code = kIpMsgAck;
        ack.number = 500;
        // An acknowledgement names the packet it answers in its first two payload bytes. First
        // contact ends when the link sees its own hello number there.
        Put16(ack.payload, hello.number);
        ToLink(ack);
        ASSERT_FALSE(link->InFirstContact());
    }
    // Runs the link until the host gets a packet of that code (which the
    // host acknowledges); other packets are acknowledged and skipped.
    HostPacket HostAwaits(uint8_t code, unsigned rounds = 300)
    {
        // Each round lets the link run and then listens for up to 5 ms, because packets from the
        // poller reach the host by way of the link.
        for (unsigned i = 0; i < rounds; ++i) {
            link->RunOnce(2);
            const Bytes b = host.Receive(5);
            if (b.empty())
                continue;
            HostPacket p;
            if (!Decode(b, kMasterKey, &p))
                continue;
            // Acknowledgements are not acknowledged themselves, which would go on without end. The
            // hello is left to Connect.
            if (p.code != kIpMsgAck && p.code != kIpMsgHello) {
                HostPacket ack;
                ack.code = kIpMsgAck;
                ack.number = ++hostNumber;
                Put16(ack.payload, p.number);
                ToLink(ack);
            }
            // Tested after acknowledging, so the awaited packet is confirmed as well and the link
            // need not send it again.
            if (p.code == code)
                return p;
        }
        ADD_FAILURE() << "the host got no packet " << unsigned(code);
        return HostPacket();
    }
    // The scripted slave: waits for a packet of that code from the poller
    // (other codes are skipped), under key (null: the built-in key).
    HostPacket SlaveAwaits(uint8_t code, const uint8_t* key, int waitMs = 2000)
    {
        for (int waited = 0; waited < waitMs; waited += 10) {
            const Bytes b = slave.Receive(10);
            // An empty result has to be skipped before the link id is read from it below.
            if (b.empty())
                continue;
            HostPacket p;
            // Packets under the built-in key carry link id 0.
            const uint8_t* k = Get32(&b[3]) == 0 ? BuiltInKey() : key;
            if (Decode(b, k, &p) && p.code == code)
                return p;
        }
        ADD_FAILURE() << "the slave got no packet " << unsigned(code);
        return HostPacket();
    }
    void ToPoller(HostPacket p, const uint8_t* key)
    {
        memcpy(p.mac, kSlaveMac, 6);
        // Each slave packet gets a fresh number, starting at 3001. Afterwards slaveNumber holds
        // the number of the packet sent last, which a test can compare with the poller's
        // acknowledgement.
        p.number = ++slaveNumber;
        slave.SendTo(poller->BoundUdpPort(), Encode(p, key));
    }
    HostPacket SlavePacket(uint8_t code, bool withLinkId = true)
    {
        HostPacket p;
        p.code = code;
        // Link id 0 belongs to packets under the built-in key, which the slave uses until it is
        // registered.
        p.linkId = withLinkId ? Get32(kSlaveLinkId) : 0;
        return p;
    }
    void SlaveAcknowledges(const HostPacket& request)
    {
        HostPacket ack = SlavePacket(kIpMsgAck);
        Put16(ack.payload, request.number);
        // The master key is right even for the answer to the registration, since that request has
        // just delivered it to the slave.
        ToPoller(ack, kMasterKey);
    }
    void Hello(uint8_t pollerRunning)
    {
        HostPacket hello = SlavePacket(kIpMsgHello);
        hello.payload = {pollerRunning, 0, 0, 0};
        ToPoller(hello, kMasterKey);
    }
    bool WaitSessionState(unsigned index, uint8_t state, int waitMs = 2000)
    {
        // The poller changes the state in its own thread, so a single look right after sending a
        // packet could come too early.
        for (int i = 0; i < waitMs; ++i) {
            if (poller->Session(index).state == state)
                return true;
            Sleep(1);
        }
        return false;
    }
    // The slave's own definition as it answers a locate.
    Bytes SlaveDefinitionBytes() const
    {
        IpLinkDefinition d;
        // Clearing the whole structure first gives all its bytes a defined value before they are
        // sent as raw memory.
        memset(&d, 0, sizeof(d));
        d.length = sizeof(d);
        const uint8_t address[4] = {127, 0, 0, 1};
        memcpy(d.address, address, 4);
        d.localPort = 18810;
        d.controllers[0].serial = kSlaveSerial;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&d);
        return Bytes(b, b + sizeof(d));
    }
    // Location, registration, definition read and start of the slave's poller.
    void BringSlaveOnline(bool firstTime = true)
    {
        // The search goes out with link id 0 under the built-in key, as a slave without
        // registration knows no other. The payload begins with the link id of the slave that is
        // wanted.
        HostPacket locate = SlaveAwaits(kIpMsgLocateSerial, nullptr);
        ASSERT_EQ(locate.linkId, 0u);
        ASSERT_EQ(locate.payload.size() >= 4, true);
        EXPECT_EQ(Bytes(locate.payload.begin(), locate.payload.begin() + 4), Bytes(kSlaveLinkId, kSlaveLinkId + 4));
        Bytes written;
        // A slave that was registered before already has its key and definition, so it skips this
        // part and answers the search with its hello.
        if (firstTime) {
            HostPacket located = SlavePacket(kIpMsgLocateMac, false);
            located.payload = SlaveDefinitionBytes();
            ToPoller(located, BuiltInKey());
            HostPacket reg = SlaveAwaits(kIpMsgReRegister, nullptr);
            ASSERT_GE(reg.payload.size(), sizeof(IpLinkDefinition));
            IpLinkDefinition given;
            memcpy(&given, reg.payload.data(), sizeof(given));
            // The poller has merged its own data into the slave's definition: the slave's link id,
            // the master's key and the slave's serial in entry 0. Entry 1 stays empty.
            EXPECT_EQ(memcmp(given.linkId, kSlaveLinkId, 4), 0);
            EXPECT_EQ(memcmp(given.key, kMasterKey, 16), 0);
            const uint32_t serial = given.controllers[0].serial;
            EXPECT_EQ(serial, kSlaveSerial);
            EXPECT_EQ(given.controllers[1].type, IpLink::kEntryNone);
            // Cut to the size of the structure, because the decoded payload may be longer than
            // what was put in.
            written.assign(reg.payload.begin(), reg.payload.begin() + sizeof(IpLinkDefinition));
            // Kept in the fixture, because a slave coming back later has to answer the definition
            // read with the same bytes.
            lastDefinition = written;
            SlaveAcknowledges(reg);
            // The hello below must not overtake the acknowledgement, so the test waits until the
            // poller is ready for it.
            ASSERT_TRUE(WaitSessionState(2, CZRPoll::kAwaitHello));
        }
        // A registered slave answers with its hello.
        Hello(1);
        HostPacket read = SlaveAwaits(kIpMsgReadDefinition, kMasterKey);
        HostPacket answer = SlavePacket(kIpMsgReadDefinition);
        // Returning just what was registered shows the poller that nothing needs to be changed,
        // and it goes on to the start request.
        answer.payload = lastDefinition;
        ToPoller(answer, kMasterKey);
        HostPacket start = SlaveAwaits(kIpMsgPollerStart, kMasterKey);
        SlaveAcknowledges(start);
        ASSERT_TRUE(WaitSessionState(2, CZRPoll::kOnline));
    }
    void AddEvent(uint8_t d4)
    {
        EventRecord r;
        memset(&r, 0, sizeof(r));
        r.code = 2;
        r.data[4] = d4;
        ASSERT_TRUE(events->AddEvent(r));
    }

    std::unique_ptr<CController> controller;
    CCoreProtocol protocol;
    std::unique_ptr<CEventBuffer> events;
    HostSocket host;
    HostSocket slave;
    std::unique_ptr<CCorvaneIP> link;
    // A plain pointer set by the factory; the fixture never deletes it. It is of no use after link
    // has been reset.
    CZRPoll* poller = nullptr;
    uint32_t linkId = 0;
    // Host packets built in HostAwaits count from 601, above the 500 of Connect and the 501 and
    // 510 the tests use themselves.
    uint16_t hostNumber = 600;
    uint16_t slaveNumber = 3000;
    Bytes lastDefinition;
};

}  // namespace

TEST_F(SlavePoller, ControllerEventsReachTheHostThroughThePoller)
{
    MakeLink(false);
    Connect();
    // Takes the pending statistics report away, so that the first poll is answered with the
    // events.
    poller->TakeStatisticsReport();
    AddEvent(0x51);
    AddEvent(0x52);
    HostPacket poll;
    poll.code = kIpMsgFrame;
    poll.number = 501;
    poll.payload = {0x81, 0x02, 0x00, 0x7E};
    ToLink(poll);
    // The test itself has not called Start: the poller is running once the link has taken the
    // host's frame.
    EXPECT_TRUE(poller->IsRunning());
    HostPacket ack = FromLink();
    EXPECT_EQ(ack.code, kIpMsgAck);
    EXPECT_EQ(Get16(ack.payload.data()), 501);
    // Executed here: the events come back as a tunnelled frame.
    const HostPacket answer = HostAwaits(kIpMsgFrame);
    const Bytes expected = Frame(0x81, {2, 2, 0x51, 2, 2, 0x52});
    // Decoded payloads may carry extra bytes at the end, so the length is checked as a minimum and
    // the content as a prefix.
    ASSERT_GE(answer.payload.size(), expected.size());
    EXPECT_EQ(Bytes(answer.payload.begin(), answer.payload.begin() + expected.size()), expected);
    // Handed to the link: the events leave the buffer.
    for (int i = 0; i < 1000 && events->HasUnsentEvents(); ++i)
        Sleep(1);
    EXPECT_FALSE(events->HasUnsentEvents());
    EXPECT_TRUE(poller->Stop(false));
    EXPECT_FALSE(poller->IsRunning());
}

TEST_F(SlavePoller, IpSlaveIsConfiguredPolledAndItsAnswerRelayed)
{
    MakeLink();
    Connect();
    ASSERT_TRUE(poller->Start(false));
    BringSlaveOnline();
    EXPECT_EQ(poller->Slave(2).kind, static_cast<uint32_t>(CZRPoll::kKindIp));
    EXPECT_EQ(memcmp(poller->Slave(2).mac, kSlaveMac, 6), 0);
    // A host frame for slave 2 goes to the slave as message 0 ...
    HostPacket frame;
    frame.code = kIpMsgFrame;
    frame.number = 510;
    // The header 0x82 addresses controller 2, as 0x81 addresses the controller itself.
    frame.payload = Frame(0x82, {0});
    ToLink(frame);
    HostPacket relayed = SlaveAwaits(kIpMsgFrame, kMasterKey);
    ASSERT_GE(relayed.payload.size(), 4u);
    EXPECT_EQ(Bytes(relayed.payload.begin(), relayed.payload.begin() + 4), Frame(0x82, {0}));
    // The slave confirms the relayed frame first and sends its answer as a packet of its own.
    SlaveAcknowledges(relayed);
    // ... and the slave's answer reaches the host.
    HostPacket answer = SlavePacket(kIpMsgFrame);
    const Bytes events = Frame(0x82, {2, 2, 0x77});
    answer.payload = events;
    ToPoller(answer, kMasterKey);
    const HostPacket atHost = HostAwaits(kIpMsgFrame);
    ASSERT_GE(atHost.payload.size(), events.size());
    EXPECT_EQ(Bytes(atHost.payload.begin(), atHost.payload.begin() + events.size()), events);
    // The slave's frame is acknowledged.
    HostPacket ack = SlaveAwaits(kIpMsgAck, kMasterKey);
    // The answer frame was the last packet the slave sent, so slaveNumber still holds its number.
    EXPECT_EQ(Get16(ack.payload.data()), slaveNumber);
}

TEST_F(SlavePoller, SilentSlaveIsLostAndComesBack)
{
    MakeLink();
    Connect();
    ASSERT_TRUE(poller->Start(false));
    BringSlaveOnline();
    // Keep-alive of the slave 20 s: silent for 2 x 20 + 15 s it is lost.
    for (int i = 0; i < 54; ++i)
        poller->TickSecond();
    // Gives the poller's thread time to react, so that a loss one second too early would be seen.
    Sleep(20);
    EXPECT_EQ(poller->Session(2).state, CZRPoll::kOnline);
    poller->TickSecond();
    // The host is told through the link: HostAwaits has to run it before the message can arrive.
    const HostPacket lost = HostAwaits(kIpMsgSlaveLost);
    ASSERT_EQ(lost.payload.size() >= 1, true);
    EXPECT_EQ(lost.payload[0], 2);
    // State 5 marks the lost slave in the link's table; after its return the entry goes to 1.
    EXPECT_EQ(link->Definition().controllers[2].state, 5);
    // The status bit follows the message to the host.
    auto lostBit = [&] { return (controller->GetStatus() & CZRPoll::kStatusSlaveLost) != 0; };
    for (int i = 0; i < 2000 && !lostBit(); ++i)
        Sleep(1);
    EXPECT_TRUE(lostBit());
    // Located again, it answers with its hello and is started again; its
    // next hello restores it.
    BringSlaveOnline(false);
    Hello(1);
    const HostPacket back = HostAwaits(kIpMsgSlaveBack);
    ASSERT_EQ(back.payload.size() >= 1, true);
    EXPECT_EQ(back.payload[0], 2);
    EXPECT_EQ(link->Definition().controllers[2].state, 1);
    for (int i = 0; i < 2000 && lostBit(); ++i)
        Sleep(1);
    EXPECT_FALSE(lostBit());
}

TEST_F(SlavePoller, BadSlavePacketsAreRefused)
{
    MakeLink();
    Connect();
    ASSERT_TRUE(poller->Start(false));
    // Brings the session to the state in which it expects a located answer. The good packet would
    // be accepted now, so a refusal is due to the fault in the packet.
    SlaveAwaits(kIpMsgLocateSerial, nullptr);
    const Bytes good = [&] {
        HostPacket p = SlavePacket(kIpMsgLocateMac, false);
        memcpy(p.mac, kSlaveMac, 6);
        // Set by hand because these packets go straight to the socket, without the numbering in
        // ToPoller.
        p.number = 9;
        p.payload = SlaveDefinitionBytes();
        return Encode(p, BuiltInKey());
    }();
    struct Case {
        const char* what;
        std::function<Bytes()> make;
    };
    // Each packet is encoded anew or altered from the good one. The last case puts three zero
    // bytes behind the 7-byte head and rewrites the length field at byte 1 to the size less 7, so
    // the length still agrees and the refusal comes from the broken block size.
    const std::vector<Case> cases = {
        {"bad sum", [&] { Bytes b = good; b.back() ^= 1; return b; }},
        {"wrong flags", [&] { HostPacket p = SlavePacket(kIpMsgLocateMac, false); p.flags = 0x99; p.number = 9;
                                 p.payload = SlaveDefinitionBytes(); return Encode(p, BuiltInKey()); }},
        {"unknown link id", [&] { HostPacket p = SlavePacket(kIpMsgHello); p.linkId = 0x01020304; p.number = 9;
                                     p.payload = {1, 0, 0, 0}; return Encode(p, kMasterKey); }},
        {"link id 0 with a frame", [&] { HostPacket p = SlavePacket(kIpMsgFrame, false); p.number = 9;
                                            p.payload = Frame(0x82, {0}); return Encode(p, BuiltInKey()); }},
        {"packet number 0", [&] { HostPacket p = SlavePacket(kIpMsgLocateMac, false); p.number = 0;
                                     p.payload = SlaveDefinitionBytes(); return Encode(p, BuiltInKey()); }},
        {"truncated", [&] { return Bytes(good.begin(), good.begin() + 20); }},
        {"body not whole blocks", [&] { Bytes b = good; b.insert(b.begin() + 7, 3, 0); IpLinkPutU16(&b[1],
                                           static_cast<uint16_t>(b.size() - 7)); return b; }},
    };
    for (const Case& c : cases) {
        const uint32_t before = poller->RefusedPackets();
        slave.SendTo(poller->BoundUdpPort(), c.make());
        for (int i = 0; i < 500 && poller->RefusedPackets() == before; ++i)
            Sleep(1);
        // The counter has to rise by exactly one, and the session must not move, which shows that
        // the packet was dropped without side effects.
        EXPECT_EQ(poller->RefusedPackets(), before + 1) << c.what;
        EXPECT_EQ(poller->Session(2).state, CZRPoll::kAwaitLocated) << c.what;
    }
    EXPECT_EQ(poller->AcceptedPackets(), 0u);
    // The good one is taken.
    slave.SendTo(poller->BoundUdpPort(), good);
    EXPECT_TRUE(WaitSessionState(2, CZRPoll::kAwaitRegistered));
}

TEST_F(SlavePoller, SlaveDefinitionsFileByteForByte)
{
    MakeLink(false);
    SlaveDefinition s;
    // Clearing matters for the comparisons below, which cover the whole record including fields
    // that are never set.
    memset(&s, 0, sizeof(s));
    s.definition.length = sizeof(IpLinkDefinition);
    memcpy(s.definition.key, kMasterKey, 16);
    memcpy(s.mac, kSlaveMac, 6);
    s.kind = CZRPoll::kKindIp;
    poller->SetSlave(3, s);
    ASSERT_TRUE(poller->SaveSlaveDefinitions());
    const std::string path = "/RamDisk/IpSlavesDefs.DAT";
    // Two 32-bit numbers, 32 records of 408 bytes and a 32-bit sum: 8 + 13056 + 4 = 13068 bytes.
    const size_t size = 8 + 32 * 408 + 4;
    const Bytes file = ReadBytes(path, 0, size);
    ASSERT_EQ(file.size(), size);
    auto withSum = [](Bytes body) {
        uint32_t sum = 0;
        for (uint8_t b : body)
            sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
        Put32(body, sum);
        return body;
    };
    Bytes content;
    Put32(content, 29);
    Put32(content, 408);
    Bytes records(32 * 408, 0);
    // Slot 3 starts 3 x 408 = 1224 bytes into the records; the slots around it stay zero.
    memcpy(&records[3 * 408], &s, sizeof(s));
    content.insert(content.end(), records.begin(), records.end());
    const Bytes expected = withSum(content);
    EXPECT_EQ(file, expected);
    // Loaded back whole.
    poller->ClearSlaveDefinitions();
    // Proves that the table is empty, so what is found after loading must come from the file.
    EXPECT_EQ(poller->Slave(3).kind, 0u);
    ASSERT_TRUE(poller->LoadSlaveDefinitions());
    {
        const SlaveDefinition back = poller->Slave(3);
        EXPECT_EQ(memcmp(&back, &s, sizeof(s)), 0);
    }
    // A damaged file, a wrong type and a short file are refused and
    // change nothing.
    const uint8_t flipped = static_cast<uint8_t>(file[8 + 3 * 408 + 397] ^ 0x40);
    WriteBytes(path, 8 + 3 * 408 + 397, &flipped, 1);
    EXPECT_FALSE(poller->LoadSlaveDefinitions());
    {
        const SlaveDefinition back = poller->Slave(3);
        EXPECT_EQ(memcmp(&back, &s, sizeof(s)), 0);
    }
    Bytes wrongType = content;
    wrongType[0] = 28;
    // The sum is made right again for the changed bytes, which leaves the type number as the
    // reason for the refusal.
    wrongType = withSum(wrongType);
    WriteText(path, std::string(wrongType.begin(), wrongType.end()));
    EXPECT_FALSE(poller->LoadSlaveDefinitions());
    // 100 bytes hold the two leading numbers but not even one whole record.
    WriteText(path, std::string(expected.begin(), expected.begin() + 100));
    EXPECT_FALSE(poller->LoadSlaveDefinitions());
}

TEST_F(SlavePoller, AnswerTimes)
{
    MakeLink();
    IpLinkDefinition d = link->Definition();
    d.slaveBaudIndex = 4;   // 9600 baud
    d.controllers[3] = {3, 7, 1};
    d.controllers[4] = {0, 8, 5};
    d.controllers[5] = {1, 9, 1};
    link->SetDefinition(d);
    // At 1041 microseconds a byte, 10 bytes sent take 10 ms and 256 bytes of answer 266 ms, each
    // division rounding down. With 1000 ms on top that is 1276 ms.
    EXPECT_EQ(poller->ResponseTimeout(3, 10, false, 0), 1041u * 10 / 1000 + 1041u * 256 / 1000 + 1000);
    EXPECT_EQ(poller->ResponseTimeout(3, 10, false, 0), 1276u);
    // The flag adds 2000 ms: 1276 + 2000 = 3276.
    EXPECT_EQ(poller->ResponseTimeout(3, 10, true, 0), 3276u);
    // For a slave of type 3, command 59 with the flag set gives a fixed 11000 ms in place of the
    // computed time.
    EXPECT_EQ(poller->ResponseTimeout(3, 10, true, 59), 11000u);
    EXPECT_EQ(poller->ResponseTimeout(5, 10, true, 59), 3276u);   // type 1: no firmware time
    // Entry 4 is in state 5, lost, and gets a short wait: room for one answer byte and 250 ms, so
    // (10410 + 1041) / 1000 + 250 = 261 ms.
    EXPECT_EQ(poller->ResponseTimeout(4, 10, false, 0), (1041u * 10 + 1041u) / 1000 + 250);
    SlaveDefinition ip;
    memset(&ip, 0, sizeof(ip));
    ip.kind = CZRPoll::kKindIp;
    poller->SetSlave(3, ip);
    // An IP slave has the same 1000 ms whatever the flag and the command, as no bus bytes have to
    // be timed.
    EXPECT_EQ(poller->ResponseTimeout(3, 10, true, 59), 1000u);
    // Ten bits a byte, from 115200 down to 1200 baud. The rounding is not uniform: 86.8 is listed
    // as 87 but 1041.7 as 1041, so one formula would not give all these values.
    const unsigned expectedTimes[8] = {87, 174, 260, 521, 1041, 2083, 4166, 8333};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(CZRPoll::ByteTimeMicroseconds(i), expectedTimes[i]);
}

TEST_F(SlavePoller, RegistrationGivesTheLinkItsPollerAndTheReportsTheirStatistics)
{
    // Removes the fixture's factory, so the one checked below can only come from the registration.
    CCorvaneIP::s_createPoller = nullptr;
    RegisterSlavePoller(controller.get(), &protocol);
    ASSERT_TRUE(static_cast<bool>(CCorvaneIP::s_createPoller));
    std::unique_ptr<CCorvaneIP> made = CreateIpHostLink(controller.get(), &protocol, false);
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->Poller(), nullptr);
    CController::HostLinkHooks& h = controller->hostLinkHooks;
    ASSERT_TRUE(static_cast<bool>(h.ipLinkHasPoller));
    EXPECT_TRUE(h.ipLinkHasPoller());
    // The link has a poller, but nothing has started it yet.
    EXPECT_FALSE(h.pollerIsRunning());
    ASSERT_TRUE(static_cast<bool>(protocol.ComponentHooks().pollerStatistics));
    EXPECT_TRUE(protocol.ComponentHooks().pollerStatistics(1, false));
    EXPECT_TRUE(controller->SaveComponentTypeById(CZRPoll::kComponentType, 0));
    // The file begins with type number 29, low byte first, so saving by component type has reached
    // the poller's own file.
    EXPECT_EQ(ReadBytes("/RamDisk/IpSlavesDefs.DAT", 0, 4), Bytes({29, 0, 0, 0}));
    // The controller lets go of the link before it is destroyed, so no hook is left pointing at
    // it.
    ReleaseIpHostLink(controller.get(), made.get());
    made.reset();
    // The statistics hook stays installed after the link is gone and has to answer false, not
    // reach for the old poller.
    EXPECT_FALSE(protocol.ComponentHooks().pollerStatistics(1, false));
    ReleaseSlavePoller(controller.get(), &protocol);
    EXPECT_FALSE(static_cast<bool>(CCorvaneIP::s_createPoller));
}

TEST_F(SlavePoller, IdentityAnswerGivenWhileTheBroadcastIsWrittenReachesTheHost)
{
    // The slave bus is com1: on a pseudo-terminal; the scripted slave on
    // its other end answers the identity broadcast the moment it has it.
    HostLine bus;
    ASSERT_TRUE(bus.Create(File(""), "/dev/ttyS2"));
    ZRPollPorts ports;
    ports.udp = 0;
    ports.slaveDiscovery = slave.Port();
    ports.broadcastAddress = htonl(INADDR_LOOPBACK);
    // Without the tick thread (it would start on the base class while the
    // derived one is still being made); the answer here needs no countdown.
    CCorvaneIP::s_createPoller = [this, ports](CCorvaneIP* l, CCoreProtocol* p) {
        return poller = new TurnaroundBusPoller(1, p, l, ports, false);
    };
    MakeLink(false);
    Connect();
    Bytes record(128);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes data = {60, 40};
    data.insert(data.end(), record.begin(), record.end());
    const Bytes answer = Frame(0x82, data);
    const Bytes query = Frame(SerialLink::kBroadcastHeader, {60, 40});
    // Both values are shared between the test and the slave's thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread slaveSide([&] {
        Bytes heard;
        while (!stop.load()) {
            const Bytes b = bus.Receive(64, 10);
            heard.insert(heard.end(), b.begin(), b.end());
            // Only the end of what was heard is compared, so the query is found even when other
            // bytes came before it or it arrived in pieces.
            if (heard.size() >= query.size() && std::equal(query.begin(), query.end(), heard.end() - query.size())) {
                bus.Send(answer);
                ++answered;
                // Forgets the query just answered; otherwise the next round would find it again
                // and answer a second time.
                heard.clear();
            }
        }
    });
    // Not an ASSERT: leaving the test here would destroy a thread that has not been joined, which
    // ends the whole program.
    EXPECT_TRUE(poller->Start(false));
    controller->identityState = 3;   // the exchange runs through the poller
    poller->SetSerialIdentityState(1);
    const HostPacket identity = HostAwaits(kIpMsgIdentity);
    // The flag must be set before the join, as the slave's loop has no other way out. It is seen
    // after at most one more receive wait.
    stop = true;
    slaveSide.join();
    // Its serial thread ends before the derived poller goes.
    EXPECT_TRUE(poller->Stop(false));
    controller->identityState = 0;
    // One broadcast has to be enough: an answer that came in during the write and was missed would
    // show as a repeated query.
    EXPECT_EQ(answered.load(), 1) << "the slave heard the identity broadcast that many times";
    ASSERT_GE(identity.payload.size(), record.size());
    EXPECT_EQ(Bytes(identity.payload.begin(), identity.payload.begin() + record.size()), record);
}
