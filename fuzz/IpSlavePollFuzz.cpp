// Feeds arbitrary datagrams of IP slaves to the slave poller, with the send
// thread's steps and the passing seconds in between, so that the slaves'
// sessions walk through location, registration, definition and polling.
//
// Input: a setup byte (the four slaves' table entry states), then records
// [op][length u16 little-endian][bytes]. op bit 0 makes the bytes a well-formed packet first:
// bytes[0] bit 0 the recovery flags, bits 1..3 the link id (0: none and the
// built-in key, 1..4: that slave's serial and key, else the next four
// bytes), bit 4 sets the session kind (bit 5: long form) and a packet
// number; the rest is the clear session and payload, encrypted and summed
// here. op bit 1 runs one send step for every slave afterwards, op bits
// 2..4 let that many times six seconds pass.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "SlavePollFixture.h"

using namespace slavepoll;

namespace {

std::vector<uint8_t> MakePacket(const CZRPoll& poller, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> packet;
    if (size < 1)
        return packet;
    const uint8_t control = data[0];
    ++data;
    --size;
    uint8_t linkId[4] = {0, 0, 0, 0};
    const unsigned choice = (control >> 1) & 7;
    uint8_t key[IpLink::kKeySize];
    memcpy(key, IpLinkBuiltInKey(), sizeof(key));
    if (choice >= 1 && choice <= kSlaveCount) {
        const unsigned slave = kFirstSlave + choice - 1;
        const uint32_t serial = SlaveSerial(slave);
        linkId[0] = static_cast<uint8_t>(serial >> 24);
        linkId[1] = static_cast<uint8_t>(serial >> 16);
        linkId[2] = static_cast<uint8_t>(serial >> 8);
        linkId[3] = static_cast<uint8_t>(serial);
        memcpy(key, poller.Slave(slave).definition.key, sizeof(key));
    } else if (choice > kSlaveCount && size >= 4) {
        memcpy(linkId, data, 4);
        data += 4;
        size -= 4;
    }
    std::vector<uint8_t> body(data, data + size);
    if (control & 0x10) {
        const bool longForm = (control & 0x20) != 0;
        if (body.size() < (longForm ? IpLink::kLongSessionSize : IpLink::kShortSessionSize))
            body.resize(longForm ? IpLink::kLongSessionSize : IpLink::kShortSessionSize, 0);
        IpLinkPutU16(&body[0], longForm ? IpLink::kLongKind : IpLink::kShortKind);
        if (IpLinkGetU16(&body[8]) == 0)
            IpLinkPutU16(&body[8], 1);
    }
    body.resize(body.empty() ? IpLink::kBlockSize : (body.size() + 15) / 16 * 16, 0);
    if (body.size() > IpLink::kMaxBody)
        body.resize(IpLink::kMaxBody);
    Require(CCorvaneIP::AesEcbCrypt(0, body.data(), static_cast<unsigned>(body.size()), key) ==
            static_cast<int>(body.size()));
    packet.push_back((control & 1) ? IpLink::kFlagsRecovery : IpLink::kFlags);
    packet.push_back(0);
    packet.push_back(0);
    packet.insert(packet.end(), linkId, linkId + 4);
    packet.insert(packet.end(), body.begin(), body.end());
    IpLinkPutU16(&packet[1], static_cast<uint16_t>(body.size() + IpLink::kSumSize));
    const uint16_t sum = CCorvaneIP::Sum16(packet.data(), static_cast<unsigned>(packet.size()));
    packet.push_back(0);
    packet.push_back(0);
    IpLinkPutU16(&packet[packet.size() - 2], sum);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    Fixture& f = Fixture::Get();
    f.ResetLink(data[0]);
    ZRPollPorts ports;
    ports.udp = 0;
    ports.slaveDiscovery = 0;
    ports.broadcastAddress = htonl(INADDR_LOOPBACK);
    std::unique_ptr<CZRPoll> poller(new CZRPoll(0, &f.protocol, f.link, ports, false));
    poller->ResetSessions();
    // As at the poller's start: the configured IP slaves are located.
    poller->RecheckSlaves();
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(18899);

    fuzzinput::Records records(data + 1, size - 1, 2);
    fuzzinput::Record record;
    while (records.Next(&record)) {
        const uint8_t op = record.op;
        std::vector<uint8_t> datagram;
        if (op & 1)
            datagram = MakePacket(*poller, record.bytes, record.length);
        else
            datagram.assign(record.bytes, record.bytes + record.length);
        const uint32_t before = poller->AcceptedPackets() + poller->RefusedPackets();
        if (!datagram.empty()) {
            // In a buffer of exactly its size: nothing may be read past it.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
            memcpy(copy.get(), datagram.data(), datagram.size());
            poller->ReceiveDatagram(copy.get(), static_cast<unsigned>(datagram.size()), from);
            Require(poller->AcceptedPackets() + poller->RefusedPackets() > before);
        }
        if (op & 2)
            for (unsigned i = 0; i < CZRPoll::kSlaves; ++i)
                poller->UdpSendStep(i);
        for (unsigned s = 0; s < 6u * ((op >> 2) & 7); ++s)
            poller->TickSecond();
        Fixture::CheckPoller(*poller);
    }
    poller.reset();
    f.DrainEvents();
    return 0;
}
