// The IP host link against a scripted host on loopback sockets: the block
// cipher against two other implementations, packets byte for byte, events
// delivered and acknowledged, keep-alive and host loss driven by the
// link's second tick, refused packets, the anti-replay rule, discovery,
// definition writes, the TCP transport and the stored definition.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <cstring>
#include <memory>
#include <vector>
#include "BuildSettings.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CIpConfig.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvaneIP.h"
#include "host/tests/HostLinkTestSupport.h"
#include "host/tests/IpLinkTestSupport.h"
#include "platform/BoardData.h"
#include "platform/BoardServices.h"
#include "platform/CQueue.h"
#include "platform/tests/SimBoardFixture.h"

namespace {
using namespace iplinktest;

// A poller without a thread: it counts the calls the link makes and reports the running state, so
// a test can see when the link starts or stops it. The work a real poller would do on the queued
// frames is done by the tests themselves.
class TestPoller : public IIpLinkPoller {
public:
    bool Start(bool) override
    {
        ++starts;
        running = true;
        return true;
    }
    bool Stop(bool) override
    {
        ++stops;
        running = false;
        return true;
    }
    bool IsRunning() const override { return running; }
    bool IsOwnSerialNumber(uint32_t) override { return false; }
    void SetSerialIdentityState(uint8_t) override {}
    void SetUdpIdentityState(uint8_t) override {}
    void TakeIdentityRecord(const uint8_t*) override { ++identities; }
    void ClearSlaveFlag(unsigned) override {}
    void RecheckSlaves() override { ++rechecks; }
    // What IsRunning reports to the link. Start and Stop change it, and a test may set it by hand
    // to pretend that polling is under way.
    bool running = false;
    int starts = 0, stops = 0, identities = 0, rechecks = 0;
};

// Fixture for one controller, its event buffer and one link, with the test playing the host
// through a UDP socket. Nothing runs in the background: packets move when a test calls RunOnce and
// time passes when it calls TickSecond, so the outcome doesn't depend on a clock. A test calls
// MakeLink first and, if it needs an acknowledged hello, Connect next.
class IpHostLink : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        controller.reset(new CController(false));
        g_Controller = controller.get();
        // Frames tunnelled to this controller carry this address as their header byte, as in the
        // poll 81 02 00 7E.
        controller->definition.controllerAddress = 0x81;
        controller->definition.hostTimeout = 20;
        controller->definition.localDecisionMode = 2;
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        protocol.SetEventBuffer(events.get());
        PCB_DATA pcb;
        // The MAC address is read from the simulated board, so the hello and discovery tests
        // compare with the board's own value and not with a copied constant.
        ASSERT_TRUE(KernelIoControl(OALIoCtlGetPcbData, nullptr, 0, &pcb, sizeof(pcb)));
        memcpy(mac, pcb.MACAddrEth1, 6);
        // The factory hook is static and the lambda captures this fixture, so TearDown must clear
        // it before the fixture is gone. The fixture keeps a plain pointer to the new poller and
        // does not delete it.
        CCorvaneIP::s_createPoller = [this](CCorvaneIP*, CCoreProtocol*) { return poller = new TestPoller(); };
    }
    void TearDown() override
    {
        // The link goes first because it was built on the protocol, which in turn was given the
        // event buffer. The global controller pointer is cleared before the controller is freed,
        // so it is not left dangling.
        link.reset();
        CCorvaneIP::s_createPoller = nullptr;
        events.reset();
        g_Controller = nullptr;
        controller.reset();
        SimBoardTest::TearDown();
    }
    // A link whose host is the scripted host (hostAddress false: none).
    void MakeLink(bool withHost = true, uint8_t transport = IpLink::kTransportUdp, uint16_t tcpPort = 0)
    {
        // The host port is the one the scripted socket was given by the system, so parallel runs
        // don't collide. Tests ask the link for its own ports through BoundUdpPort and
        // BoundDiscoveryPort.
        IpLinkPorts ports;
        ports.hostUdp = host.Port();
        ports.hostTcp = tcpPort;
        ports.discovery = 0;
        ports.localAny = true;
        link.reset(new CCorvaneIP(&protocol, ports));
        // This is a copy, so the changes below reach the link only through SetDefinition.
        IpLinkDefinition d = link->Definition();
        if (withHost) {
            const uint8_t loopback[4] = {127, 0, 0, 1};
            memcpy(d.hostAddress, loopback, 4);
        }
        d.transport = transport;
        // The host addresses the controller by its serial number.
        serial = link->BoardSerial();
        // The serial number goes into the link id high byte first, while Get32 reads low byte
        // first. Serial 0x01020304 gives the bytes 01 02 03 04 and linkId 0x04030201, which Encode
        // writes back to the wire as 01 02 03 04.
        const uint8_t id[4] = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                               static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
        memcpy(d.linkId, id, 4);
        linkId = Get32(id);
        link->SetDefinition(d);
        link->EnableTcpClient(true);
        ASSERT_TRUE(link->OpenSockets());
    }
    // The next packet from the link, decoded (under key, default the built-in).
    HostPacket Next(const uint8_t* key = nullptr, int waitMs = 300)
    {
        // EXPECT is used because ASSERT needs a function that returns void. After a timeout the
        // caller gets a default packet with code 0, so its own checks fail as well.
        HostPacket p;
        const Bytes b = host.Receive(waitMs);
        EXPECT_FALSE(b.empty()) << "no packet from the link";
        if (!b.empty()) {
            EXPECT_TRUE(Decode(b, key != nullptr ? key : BuiltInKey(), &p));
        }
        return p;
    }
    // Shows silence for 30 ms only. A packet that does arrive is taken off the socket and lost to
    // a later Next.
    bool Nothing() { return host.Receive(30).empty(); }
    // A packet of the host addressed to this controller.
    HostPacket Packet(uint8_t code, uint16_t number)
    {
        HostPacket p;
        // The host uses the assigned link id, unlike the link's own first hello, which carries 0.
        // The kind stays at the short form unless the test changes it.
        p.linkId = linkId;
        p.code = code;
        p.number = number;
        return p;
    }
    void ToLink(const HostPacket& p, const uint8_t* key = nullptr)
    {
        // The datagram is already waiting on loopback when the link runs, so one pass is enough to
        // take it. An answer then waits in the host's socket for Next.
        host.SendTo(link->BoundUdpPort(), Encode(p, key != nullptr ? key : BuiltInKey()));
        link->RunOnce(100);
    }
    // Stands in for the passing of time. The tests follow it with RunOnce, where the packets that
    // have become due are sent.
    void Ticks(unsigned seconds)
    {
        for (unsigned i = 0; i < seconds; ++i)
            link->TickSecond();
    }
    // Hello, acknowledged by the host: first contact is over.
    void Connect()
    {
        // The first pass sends the hello. Its packet number, returned in the first two payload
        // bytes of an acknowledgement, is what ends first contact. A failed ASSERT in here leaves
        // this helper but not the calling test.
        link->RunOnce(5);
        HostPacket hello = Next();
        ASSERT_EQ(hello.code, kIpMsgHello);
        HostPacket ack = Packet(kIpMsgAck, 500);
        Put16(ack.payload, hello.number);
        ToLink(ack);
        ASSERT_FALSE(link->InFirstContact());
    }
    // Stores an event that can be told apart by one byte: the d4 value 0x51 comes back in the poll
    // answer as 2, 2, 0x51.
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
    std::unique_ptr<CCorvaneIP> link;
    // Null until the link has asked the factory hook for a poller.
    TestPoller* poller = nullptr;
    uint8_t mac[6];
    uint32_t serial = 0;
    // The link id as Encode and Decode handle it, which is the serial number with its bytes
    // reversed.
    uint32_t linkId = 0;
};

}  // namespace

TEST(IpLinkCipher, KnownVectorAgreesWithWolfSslAndOpenSsl)
{
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes block = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const Bytes expected = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                            0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    // The OpenSSL helper is checked against the known block first, because the packet tests use it
    // as their independent reference.
    EXPECT_EQ(Ecb(true, block, key), expected);
    Bytes ours = block;
    // Mode 0 encrypts and mode 1 decrypts, both in place, and the return value is the number of
    // bytes processed. Hence the copy: block must stay clear for the later comparison.
    ASSERT_EQ(CCorvaneIP::AesEcbCrypt(0, ours.data(), 16, key), 16);
    EXPECT_EQ(ours, expected);
    // Two blocks: each alone (no chaining), as wolfSSL's own ECB call does.
    Bytes two = block;
    // Two equal clear blocks must give two equal encrypted blocks. With chaining the second would
    // differ, and the check on bytes 16 to 31 below would fail.
    two.insert(two.end(), block.begin(), block.end());
    Bytes wolf(32);
    Aes aes;
    // wolfSSL wants the structure initialised before the key is set and freed afterwards.
    // INVALID_DEVID selects no crypto device.
    ASSERT_EQ(wc_AesInit(&aes, nullptr, INVALID_DEVID), 0);
    ASSERT_EQ(wc_AesSetKey(&aes, key, 16, nullptr, AES_ENCRYPTION), 0);
    ASSERT_EQ(wc_AesEcbEncrypt(&aes, wolf.data(), two.data(), 32), 0);
    wc_AesFree(&aes);
    ASSERT_EQ(CCorvaneIP::AesEcbCrypt(0, two.data(), 32, key), 32);
    EXPECT_EQ(two, wolf);
    EXPECT_EQ(Bytes(two.begin() + 16, two.end()), expected);
    ASSERT_EQ(CCorvaneIP::AesEcbCrypt(1, two.data(), 32, key), 32);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 16), block);
}

TEST(IpLinkCipher, LengthsRoundUpToWholeBlocks)
{
    // The buffer has room for 32 bytes although only 17 are used, because the cipher writes whole
    // blocks: 17 rounds up to 2 * 16. A caller with an odd length must provide that room.
    Bytes buffer(32, 0);
    for (unsigned i = 0; i < 17; ++i)
        buffer[i] = static_cast<uint8_t>(i + 1);
    const Bytes original = buffer;
    // A length of 0 returns 0 and must leave the buffer untouched.
    EXPECT_EQ(CCorvaneIP::AesEcbCrypt(0, buffer.data(), 0, BuiltInKey()), 0);
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(CCorvaneIP::AesEcbCrypt(0, buffer.data(), 17, BuiltInKey()), 32);
    EXPECT_EQ(buffer, Ecb(true, original, BuiltInKey()));
    EXPECT_EQ(CCorvaneIP::AesEcbCrypt(1, buffer.data(), 32, BuiltInKey()), 32);
    // The zero tail comes back too, so the rounding takes in the bytes behind the stated length as
    // they are.
    EXPECT_EQ(buffer, original);
    // A mode other than 0 or 1 is refused with 0 bytes processed.
    EXPECT_EQ(CCorvaneIP::AesEcbCrypt(2, buffer.data(), 16, BuiltInKey()), 0);
}

TEST(IpLinkCipher, SumsAndHexDigits)
{
    const uint8_t bytes[] = {0xFF, 0xFF, 0x01};
    // 0xFF + 0xFF + 0x01 = 0x01FF: the sum carries into the high byte and does not wrap at eight
    // bits.
    EXPECT_EQ(CCorvaneIP::Sum16(bytes, 3), 0x01FF);
    EXPECT_EQ(CCorvaneIP::NibbleToHexChar(0), '0');
    EXPECT_EQ(CCorvaneIP::NibbleToHexChar(9), '9');
    EXPECT_EQ(CCorvaneIP::NibbleToHexChar(10), 'A');
    EXPECT_EQ(CCorvaneIP::NibbleToHexChar(15), 'F');
    HostPacket p;
    Bytes packet = Encode(p, BuiltInKey());
    EXPECT_TRUE(CCorvaneIP::VerifySum(packet.data(), static_cast<unsigned>(packet.size())));
    // Byte 8 lies in the encrypted body. Flipping its lowest bit moves the sum by one, which no
    // longer matches the stored sum.
    packet[8] ^= 1;
    EXPECT_FALSE(CCorvaneIP::VerifySum(packet.data(), static_cast<unsigned>(packet.size())));
    // Eight bytes cannot hold the seven bytes in front of the body and the two of the sum.
    EXPECT_FALSE(CCorvaneIP::VerifySum(packet.data(), 8));
}

TEST_F(IpHostLink, HelloIsSentByteForByte)
{
    MakeLink();
    link->RunOnce(5);
    const Bytes packet = host.Receive(300);
    // Seven bytes in front, a body of two cipher blocks and the sum make 41. The length field
    // counts the body and the sum, hence 34.
    ASSERT_EQ(packet.size(), 7u + 32u + 2u);
    EXPECT_EQ(packet[0], 0x98);
    EXPECT_EQ(Get16(&packet[1]), 34);
    EXPECT_EQ(Get32(&packet[3]), 0u);   // not registered: link id 0
    Bytes expected;
    // The clear body is built by hand: kind (2), MAC address (6), packet number (2), request (4)
    // and code (1) make 15 bytes, and four state bytes follow. These 19 are filled with zeros to
    // 32. The values are literals, so a changed constant or start number fails here.
    Put16(expected, 12321);
    expected.insert(expected.end(), mac, mac + 6);
    Put16(expected, 10001);
    Put32(expected, 0);
    expected.push_back(114);
    expected.insert(expected.end(), {0, 1, 0, 1});   // poller stopped, first contact, long form possible
    expected.resize(32, 0);
    HostPacket decoded;
    Bytes clear;
    ASSERT_TRUE(Decode(packet, BuiltInKey(), &decoded, &clear));
    EXPECT_EQ(clear, expected);
    // The link counts as connected once the hello is out, before any answer. First contact is a
    // separate state, which Connect ends with an acknowledgement.
    EXPECT_EQ(link->MainState(), CCorvaneIP::kConnected);
}

TEST_F(IpHostLink, EventsAreDeliveredAndAcknowledged)
{
    MakeLink();
    Connect();
    EXPECT_TRUE(link->IsRegistered());
    AddEvent(0x51);
    AddEvent(0x52);
    // The host polls this controller through the tunnel.
    HostPacket poll = Packet(kIpMsgFrame, 501);
    // The request value has to come back in the acknowledgement, so the host can match the two.
    poll.request = 77;
    poll.payload = {0x81, 0x02, 0x00, 0x7E};
    ToLink(poll);
    // A tunnelled frame is what starts the poller; the hello and its acknowledgement did not.
    EXPECT_EQ(poller->starts, 1);
    HostPacket ack = Next();
    EXPECT_EQ(ack.code, kIpMsgAck);
    EXPECT_EQ(ack.request, 77u);
    EXPECT_EQ(Get16(ack.payload.data()), 501);
    // The poller's part: the frame is executed here and its answer queued.
    CQueueNode* node = link->QueueA()->First();
    // TestPoller does not empty the queue, so the frame is still there for the test to execute.
    ASSERT_NE(node, nullptr);
    // This local link shares the protocol object, and through it the event buffer, with the IP
    // link. The statistics report is taken beforehand, and the expected answer holds just the two
    // events.
    RecordingLink local(&protocol);
    local.TakeStatisticsReport();
    const Bytes answer = local.FeedAll(Bytes(node->data, node->data + node->length));
    // The node's bytes are copied out in the line above before the node is removed, because the
    // pointer must not be used afterwards.
    link->QueueA()->Remove(node->tag);
    const Bytes expected = Frame(0x81, {2, 2, 0x51, 2, 2, 0x52});
    ASSERT_EQ(answer, expected);
    ASSERT_TRUE(link->QueueFrameForHost(answer.data()));
    link->RunOnce(5);
    HostPacket events = Next();
    EXPECT_EQ(events.code, kIpMsgFrame);
    // The payload ends in zeros up to the cipher block, so only the length of the frame is
    // compared.
    EXPECT_EQ(Bytes(events.payload.begin(), events.payload.begin() + expected.size()), expected);
    // A sent frame stays queued until the host acknowledges its packet number. Removing it on
    // sending would leave nothing to retransmit.
    EXPECT_EQ(link->QueueOut()->Count(), 1u);
    HostPacket done = Packet(kIpMsgAck, 502);
    Put16(done.payload, events.number);
    ToLink(done);
    EXPECT_EQ(link->QueueOut()->Count(), 0u);
}

TEST_F(IpHostLink, KeepAliveRetransmissionAndHostLoss)
{
    MakeLink();
    Connect();
    // Set by hand, since no frame has started the poller here. The loss of the host then has a
    // running poller to stop.
    poller->running = true;
    // Nothing to send: a hello every keep-alive interval (20 s).
    Ticks(19);
    link->RunOnce(1);
    EXPECT_TRUE(Nothing());
    // The 20th tick completes the interval; after 19 the link was still silent.
    Ticks(1);
    link->RunOnce(1);
    EXPECT_EQ(Next().code, kIpMsgHello);
    // An unacknowledged packet goes again every 60 / 6 = 10 s ...
    const Bytes frame = Frame(0x81, {62, 31});
    ASSERT_TRUE(link->QueueFrameForHost(frame.data()));
    link->RunOnce(1);
    const HostPacket first = Next();
    // Five rounds of 9 + 1 ticks check both sides of each 10 s step: silence after nine, a packet
    // after ten. They add up to 50 s since the frame was first sent.
    for (int round = 0; round < 5; ++round) {
        Ticks(9);
        link->RunOnce(1);
        EXPECT_TRUE(Nothing());
        Ticks(1);
        link->RunOnce(1);
        const HostPacket again = Next();
        // A retransmission keeps its packet number and payload, so an acknowledgement of any of
        // the copies settles the frame.
        EXPECT_EQ(again.number, first.number);
        EXPECT_EQ(again.payload, first.payload);
    }
    // ... and 60 s without a valid packet lose the host.
    EXPECT_EQ(link->MainState(), CCorvaneIP::kConnected);
    // These ten ticks bring the time since the frame was first sent to 60 s. Counted from the
    // host's last packet it is 80 s, because 20 s had passed before the frame was queued.
    Ticks(10);
    link->RunOnce(1);
    EXPECT_EQ(link->MainState(), CCorvaneIP::kLost);
    EXPECT_TRUE(link->InLossRecovery());
    EXPECT_EQ(poller->stops, 1);
    // Lost: the head goes each keep-alive interval, marked as recovery.
    Ticks(20);
    link->RunOnce(1);
    const HostPacket recovering = Next();
    // 0xD8 is the usual 0x98 with bit 0x40 set. The number is still that of the first sending, so
    // the frame has survived the loss.
    EXPECT_EQ(recovering.flags, 0xD8);
    EXPECT_EQ(recovering.number, first.number);
    // The host answers: connected again, the queue empties, recovery ends.
    HostPacket ack = Packet(kIpMsgAck, 900);
    // The acknowledgement names the number given before the loss and still clears the frame.
    Put16(ack.payload, first.number);
    ToLink(ack);
    EXPECT_EQ(link->MainState(), CCorvaneIP::kConnected);
    link->RunOnce(1);
    EXPECT_FALSE(link->InLossRecovery());
}

TEST_F(IpHostLink, BadPacketsAreRefusedAndCounted)
{
    MakeLink();
    Connect();
    // Connect has already moved the counters, so the checks below use differences.
    const IpLinkCounters before = link->Counters();
    // The good packet from which the bad ones are made, each with its own defect.
    HostPacket good = Packet(kIpMsgNothing, 700);
    Bytes badSum = Encode(good, BuiltInKey());
    badSum.back() ^= 0x40;
    Bytes notBlocks = Encode(good, BuiltInKey());
    notBlocks.insert(notBlocks.begin() + 7 + 16, 0);   // body of 33 bytes
    notBlocks[1] = 35;
    notBlocks.pop_back();
    notBlocks.pop_back();
    {
        uint32_t sum = 0;
        for (uint8_t b : notBlocks)
            sum += b;
        Put16(notBlocks, static_cast<uint16_t>(sum));
    }
    const uint8_t otherKey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The sum covers the encrypted bytes, so it is right even under a foreign key. The error shows
    // only after decryption, which is why this counts as a bad session and not as a bad sum.
    const Bytes wrongKey = Encode(good, otherKey);
    HostPacket recovery = good;
    // The recovery mark is for packets from the link; one from the host is refused.
    recovery.flags = 0xD8;
    HostPacket zeroNumber = good;
    zeroNumber.number = 0;
    HostPacket unknown = good;
    unknown.code = 55;
    for (const Bytes& b : {badSum, notBlocks, wrongKey, Encode(recovery, BuiltInKey()),
                           Encode(zeroNumber, BuiltInKey()), Encode(unknown, BuiltInKey())}) {
        // One packet per pass, so that each reaches the link in a datagram of its own.
        host.SendTo(link->BoundUdpPort(), b);
        link->RunOnce(100);
    }
    IpLinkCounters after = link->Counters();
    // The six packets are all accounted for: 1 + 1 + 3 + 1, with none counted as received.
    EXPECT_EQ(after.badSum - before.badSum, 1u);
    EXPECT_EQ(after.badLength - before.badLength, 1u);
    EXPECT_EQ(after.badSession - before.badSession, 3u);   // wrong key, flags 0xD8, packet number 0
    EXPECT_EQ(after.refused - before.refused, 1u);
    EXPECT_EQ(after.received, before.received);

    // One datagram: N = 1024 is dropped and the next packet read; N above
    // 1024 ends the datagram.
    Bytes n1024 = {0x98};
    Put16(n1024, 1024);
    n1024.resize(1024 + 5, 0);
    // The other bytes are zero, so the sum is 0x98 plus the high length byte: 1024 / 256 = 4 gives
    // 0x9C. With a correct sum, the length is what gets this packet dropped.
    Put16(n1024, static_cast<uint16_t>(0x98 + 1024 / 256));
    HostPacket second = good;
    second.number = 701;
    Bytes datagram = n1024;
    const Bytes secondBytes = Encode(second, BuiltInKey());
    datagram.insert(datagram.end(), secondBytes.begin(), secondBytes.end());
    Bytes n1025 = {0x98};
    Put16(n1025, 1025);
    // Forty bytes are far fewer than the length claims. The link can't tell where the next packet
    // would start, so it gives up the rest of the datagram, including the good third packet.
    n1025.resize(40, 0);
    datagram.insert(datagram.end(), n1025.begin(), n1025.end());
    HostPacket third = good;
    third.number = 702;
    const Bytes thirdBytes = Encode(third, BuiltInKey());
    datagram.insert(datagram.end(), thirdBytes.begin(), thirdBytes.end());
    const IpLinkCounters mid = link->Counters();
    // Called directly, without the socket, so that exactly these bytes are handled in one call.
    link->ProcessDatagram(datagram.data(), static_cast<unsigned>(datagram.size()), CCorvaneIP::kFromHost,
                          HostSocket::Loopback(host.Port()));
    after = link->Counters();
    // Only the second packet counts as received; the two length errors are 1024 and 1025.
    EXPECT_EQ(after.received - mid.received, 1u);
    EXPECT_EQ(after.badLength - mid.badLength, 2u);
    // A truncated packet ends the datagram without a read past its end.
    link->ProcessDatagram(secondBytes.data(), 20, CCorvaneIP::kFromHost, HostSocket::Loopback(host.Port()));
    EXPECT_EQ(link->Counters().received, after.received);
}

TEST_F(IpHostLink, LongFormSequencesRefuseReplays)
{
    MakeLink();
    Connect();
    // As the checks below show, the link has last sent sequence 10, last accepted echo 5 and last
    // seen peer sequence 100.
    link->SetSequences(10, 5, 100);
    const sockaddr_in from = HostSocket::Loopback(host.Port());
    uint32_t peer = 100;
    uint16_t number = 800;
    // Sends one long-form packet and tells whether it was accepted, judged by the received
    // counter. The packet number rises with each call, so a refusal comes from the sequences and
    // not from a repeated number.
    auto send = [&](uint32_t echo, uint32_t peerSequence) {
        HostPacket p = Packet(kIpMsgNothing, ++number);
        p.kind = 23432;
        p.ownSequence = peerSequence;
        p.echo = echo;
        Bytes b = Encode(p, BuiltInKey());
        const uint32_t before = link->Counters().received;
        link->ProcessDatagram(b.data(), static_cast<unsigned>(b.size()), CCorvaneIP::kFromHost, from);
        return link->Counters().received == before + 1;
    };
    // The link has not sent sequence 11 yet, so nobody can echo it. The peer sequence is new,
    // which leaves the echo as the reason.
    EXPECT_FALSE(send(11, ++peer));
    for (uint32_t echo = 5; echo <= 10; ++echo)
        EXPECT_TRUE(send(echo, ++peer)) << echo;
    EXPECT_FALSE(send(9, ++peer));   // below the previous echo: far ahead
    // An echo of 0 passes although 10 was accepted before, so it is not held against the earlier
    // echoes.
    EXPECT_TRUE(send(0, ++peer));
    EXPECT_FALSE(send(0, peer));     // the same peer sequence again
    EXPECT_TRUE(link->IsLongForm());
    // The link's own long-form packets carry its sequence and the echo.
    link->RunOnce(1);
    HostPacket ack = Packet(kIpMsgReadDefinition, ++number);
    ack.kind = 23432;
    ack.ownSequence = ++peer;
    ToLink(ack);
    const HostPacket answer = Next();
    EXPECT_EQ(answer.kind, 23432);
    EXPECT_EQ(answer.code, kIpMsgReadDefinition);
    // One above the 10 set at the start: the refused and accepted packets in between used up no
    // sequence of the link.
    EXPECT_EQ(answer.ownSequence, 11u);
    EXPECT_EQ(answer.echo, peer);
    // A definition is 397 bytes long and starts with that length. The payload may be longer by the
    // padding of the last cipher block.
    ASSERT_GE(answer.payload.size(), 397u);
    EXPECT_EQ(Get16(answer.payload.data()), 397);
}

TEST_F(IpHostLink, FactoryDefaultLinkAnswersDiscoveryFromAnyAddress)
{
    MakeLink(false);
    // Without a host address the link reports the factory default state in the controller status.
    EXPECT_NE(controller->GetStatus() & CCorvaneIP::kStatusFactoryDefault, 0u);
    link->RunOnce(1);
    EXPECT_TRUE(Nothing());   // no hello without a host
    HostPacket discover = Packet(kIpMsgDiscover, 5);
    // The host does not know the link id yet. It names the controller by the MAC address in the
    // payload.
    discover.linkId = 0;
    discover.request = 0x1234;
    discover.payload.assign(mac, mac + 6);
    // Discovery has a port of its own. The answer goes to the socket that asked, although no host
    // address is configured.
    host.SendTo(link->BoundDiscoveryPort(), Encode(discover, BuiltInKey()));
    link->RunOnce(100);
    const HostPacket answer = Next();
    EXPECT_EQ(answer.code, kIpMsgDiscover);
    EXPECT_EQ(answer.request, 0x1234u);
    EXPECT_EQ(answer.linkId, 0u);
    ASSERT_GE(answer.payload.size(), 397u);
    EXPECT_EQ(Get16(&answer.payload[0]), 397);
    // Inside the definition the serial number is stored low byte first, unlike in the link id.
    EXPECT_EQ(Get32(&answer.payload[205 + 1]), serial);
    // Another controller's MAC address: no answer.
    discover.payload[0] ^= 0xFF;
    discover.number = 6;
    host.SendTo(link->BoundDiscoveryPort(), Encode(discover, BuiltInKey()));
    link->RunOnce(100);
    EXPECT_TRUE(Nothing());
}

TEST_F(IpHostLink, DefinitionWritesAnnounceKeysAndRestartOnNetworkChanges)
{
    MakeLink();
    Connect();
    IpLinkDefinition d = link->Definition();
    const uint8_t newKey[16] = {'N', 'e', 'w', 'K', 'e', 'y', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    memcpy(d.key, newKey, 16);
    d.controllers[3].type = 0;
    d.controllers[3].state = 1;
    HostPacket write = Packet(kIpMsgWriteDefinition2, 600);
    write.request = 9;
    // Points at d itself, so later changes to d are picked up by the next assign. The structure is
    // sent as it lies in memory, which makes its layout part of the packet format.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&d);
    write.payload.assign(raw, raw + sizeof(d));
    ToLink(write);
    // The new key under the old one, then the acknowledgement under the new.
    const HostPacket announced = Next(BuiltInKey());
    EXPECT_EQ(announced.code, kIpMsgNewKey);
    EXPECT_EQ(Bytes(announced.payload.begin(), announced.payload.begin() + 16), Bytes(newKey, newKey + 16));
    const HostPacket ack = Next(newKey);
    EXPECT_EQ(ack.code, kIpMsgAck);
    EXPECT_EQ(Get16(ack.payload.data()), 600);
    // A new key and a changed controller entry take effect in the running link.
    EXPECT_FALSE(link->RestartRequested());
    EXPECT_EQ(link->Definition().controllers[3].state, IpLink::kEntryChanged);
    EXPECT_EQ(std::string(link->Definition().linkVersion), "1.00");
    // The poller is told to look at its controllers again because an entry has changed.
    EXPECT_EQ(poller->rechecks, 1);
    // A new local port restarts the link.
    d = link->Definition();
    // The definition was read back first, so this write differs from the link's own in the port
    // alone.
    d.localPort = 18820;
    write.number = 601;
    write.payload.assign(raw, raw + sizeof(d));
    // The new key applies in both directions from now on, so the host must encrypt with it too.
    ToLink(write, newKey);
    EXPECT_EQ(Next(newKey).code, kIpMsgAck);
    EXPECT_TRUE(link->RestartRequested());
    // A record longer than the definition is refused.
    d.length = 398;
    write.number = 602;
    write.payload.assign(raw, raw + sizeof(d));
    // The extra byte makes the payload as long as the 398 it claims, so the refusal is not for
    // missing data.
    write.payload.push_back(0);
    const uint32_t refused = link->Counters().refused;
    ToLink(write, newKey);
    EXPECT_EQ(link->Counters().refused, refused + 1);
}

TEST_F(IpHostLink, TcpTransportConnectsAndCarriesPackets)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose; getsockname then tells which port to give the link.
    sockaddr_in a = HostSocket::Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t size = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    ASSERT_EQ(listen(listener, 1), 0);
    MakeLink(true, IpLink::kTransportTcp, ntohs(a.sin_port));
    // The connection completes in the listener's backlog before accept is called, so one thread
    // can play both sides.
    link->TcpClientStep();
    ASSERT_TRUE(link->IsTcpConnected());
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    Bytes hello(41);
    // TCP may deliver the packet in pieces, so MSG_WAITALL waits for all 41 bytes. The link has
    // not run a pass yet, so this hello was sent by TcpClientStep.
    ASSERT_EQ(recv(peer, hello.data(), hello.size(), MSG_WAITALL), 41);
    HostPacket p;
    ASSERT_TRUE(Decode(hello, BuiltInKey(), &p));
    EXPECT_EQ(p.code, kIpMsgHello);
    HostPacket ack = Packet(kIpMsgAck, 42);
    Put16(ack.payload, p.number);
    const Bytes bytes = Encode(ack, BuiltInKey());
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    link->RunOnce(200);   // state 0: the hello, then receive
    link->RunOnce(200);
    EXPECT_FALSE(link->InFirstContact());
    // A broken pipe marks the connection down; a close by the host too.
    link->OnBrokenPipe();
    EXPECT_FALSE(link->IsTcpConnected());
    close(peer);
    close(listener);
}

TEST_F(IpHostLink, DefinitionIsStoredInTheIpConfigurationAndIpLinkDat)
{
    CIpConfig config(nullptr);
    MakeLink();
    link->SetIpConfig(&config);
    IpLinkDefinition d = link->Definition();
    d.keepAlive = 33;
    d.hostTimeout = 90;
    d.controllers[5].type = 2;
    d.controllers[5].serial = 0x01020304;
    d.controllers[5].state = 1;
    // High byte first, as in every link id: 0x3039 is 12345.
    const uint8_t id[4] = {0, 0, 0x30, 0x39};
    memcpy(d.linkId, id, 4);
    link->SetDefinition(d);
    link->SetRegistered(true);
    // One call writes the common settings to the IP configuration and the definition to the file.
    // The record read next shows the first part, LoadDefinition the second.
    ASSERT_TRUE(link->SaveDefinition());
    _VarlixSystem record;
    config.GetIpBlock(&record);
    EXPECT_EQ(std::string(record.hostIp), "127.0.0.1");
    // The unary plus makes a plain value of the field, since EXPECT_EQ would otherwise bind a
    // reference to it. A byte is then also printed as a number.
    EXPECT_EQ(+record.keepAlive, 33);
    EXPECT_EQ(+record.hostTimeout, 90);
    EXPECT_EQ(+record.registered, 1);
    EXPECT_EQ(record.configured, 1);
    EXPECT_EQ(memcmp(&record.linkId, id, 4), 0);
    // The link is emptied first, so the values found after loading must come from storage. The
    // registered flag is cleared for the same reason.
    link->DefaultDefinition();
    link->SetRegistered(false);
    ASSERT_TRUE(link->LoadDefinition());
    const IpLinkDefinition back = link->Definition();
    EXPECT_EQ(+back.keepAlive, 33);
    EXPECT_EQ(+back.controllers[5].serial, 0x01020304u);
    EXPECT_EQ(memcmp(back.linkId, id, 4), 0);
    EXPECT_TRUE(link->IsRegistered());
    // A damaged IpLink.DAT is refused.
    WriteText("/RamDisk/IpLink.DAT", "broken");
    EXPECT_FALSE(link->LoadDefinition());
}

TEST_F(IpHostLink, CreationRegistersTheLinkWithTheController)
{
    controller->definition.hostLinkMode = 1;
    // A null result means that no link is wanted. Mode 1 gives none, and mode 3 gives none when
    // the last argument is true.
    EXPECT_EQ(CreateIpHostLink(controller.get(), &protocol, false), nullptr);
    controller->definition.hostLinkMode = 3;
    EXPECT_EQ(CreateIpHostLink(controller.get(), &protocol, true), nullptr);
    std::unique_ptr<CCorvaneIP> created = CreateIpHostLink(controller.get(), &protocol, false);
    ASSERT_NE(created, nullptr);
    // The hook is tested for being set before it is called, as an empty one can't be called.
    ASSERT_TRUE(controller->hostLinkHooks.ipLinkExists);
    EXPECT_TRUE(controller->hostLinkHooks.ipLinkExists());
    EXPECT_TRUE(controller->hostLinkHooks.ipLinkHasPoller());
    CController::IpLinkIdentity identity;
    ASSERT_TRUE(controller->hostLinkHooks.ipLinkIdentity(&identity));
    // The identity holds the port as two bytes, low byte first; 18810 is the value a new link has.
    EXPECT_EQ(Get16(identity.localPort), 18810);
    EXPECT_EQ(identity.linkType, IpLink::kTransportUdp);
    // Takes the hooks away while the link still exists. The test keeps ownership, and the link is
    // deleted at the end of the scope.
    ReleaseIpHostLink(controller.get(), created.get());
    EXPECT_FALSE(controller->hostLinkHooks.ipLinkExists);
}

// 106 resets the link definition and restarts the controller the way a
// changed link definition does: the restart keeps the RAM disk, so the
// events still owed to the host are sent after it.
TEST_F(IpHostLink, LinkResetRestartsWithoutWipingTheEvents)
{
    MakeLink();
    Connect();
    AddEvent(0x41);
    ControllerEvent e;
    // Empties the controller's queue, so a restart found later was caused by the reset.
    while (controller->TakeControllerEvent(&e)) {
    }
    ToLink(Packet(kIpMsgFactoryReset, 700));
    // The acknowledgement still reaches the host although the reset clears the host address.
    const HostPacket ack = Next();
    EXPECT_EQ(ack.code, kIpMsgAck);
    EXPECT_EQ(Get16(ack.payload.data()), 700);
    const uint8_t none[4] = {0, 0, 0, 0};
    EXPECT_EQ(memcmp(link->Definition().hostAddress, none, 4), 0);
    bool restart = false;
    while (controller->TakeControllerEvent(&e)) {
        if (e.type == CONTROLLER_EVENT_RESTART) {
            restart = true;
            EXPECT_EQ(e.sub, CCorvaneIP::kRestartReasonLink);
        }
    }
    EXPECT_TRUE(restart);
    // The undelivered event is still in the buffer after the restart has been requested.
    EXPECT_EQ(events->GetEventCount(), 1u);
}
