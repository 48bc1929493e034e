// The RS-485 slave bus from both ends. As a slave, the panel's RS-485 host
// link (no port) takes arbitrary bytes. As the master, the slave poller
// serves the host's tunnelled frames and polls slaves 1..4; whatever it
// writes to the bus is answered at once from the input's script of answers
// (padded with ACK bytes so that every answer ends), so that the answer
// check, the forwarding to the host and the slaves' table states are
// reached without waiting.
//
// Input: a setup byte (the four slaves' table entry states), then records
// [op][length][bytes]:
//   op & 3 == 0  the bytes to the panel's RS-485 host link
//   op & 3 == 1  a host frame for the poller: bytes[0] bits 0..1 the slave
//                (1..4), bits 2..3 the queue, bit 4 broadcast; the rest the
//                data, framed with its length and check byte here
//   op & 3 == 2  an answer of the bus; op bit 2: the bytes are the data of a
//                well-formed frame from the polled slave
//   op & 3 == 3  (op >> 2 & 7) + 1 steps of the poller, op bit 5 first one
//                second
// The identity broadcast is left out: its answers are awaited only after
// the broadcast was written, and the scripted bus answers while it is.
// Every frame the poller writes must be a well-formed frame.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include "SlavePollFixture.h"
#include "host/CCorvane485.h"
#include "host/SerialLinkFrame.h"

using namespace slavepoll;

namespace {

const uint8_t kOwnAddress = 0x80 | 20;   // not one of the polled slaves

class ScriptedBusPoller : public CZRPoll {
public:
    ScriptedBusPoller(CCoreProtocol* protocol, CCorvaneIP* link) : CZRPoll(0, protocol, link, ZRPollPorts(), false) {}
    std::deque<std::vector<uint8_t>> answers;
    void Step() { SerialStep(); }

protected:
    void WriteBus(const uint8_t* bytes, unsigned count) override
    {
        Require(count >= 1 && count <= SerialLink::kMaxFrameSize);
        if (count == 1) {
            Require(SerialLinkIsControlByte(bytes[0]));
            return;
        }
        SerialLinkFrame f;
        memset(&f, 0, sizeof(f));
        memcpy(&f, bytes, count);
        Require(count == f.length + 2u && SerialLinkCheckFrame(f));
        if (!answers.empty()) {
            for (uint8_t b : answers.front())
                OnBusByte(this, b);
            answers.pop_front();
        }
        for (unsigned i = 0; i < SerialLink::kMaxFrameSize + 1; ++i)
            OnBusByte(this, SerialLink::kAck);
    }
};

std::vector<uint8_t> Frame(uint8_t header, const uint8_t* data, size_t count)
{
    if (count == 0 || count > SerialLink::kMaxLength - 1)
        return std::vector<uint8_t>();
    std::vector<uint8_t> f;
    f.push_back(header);
    f.push_back(static_cast<uint8_t>(count + 1));
    f.insert(f.end(), data, data + count);
    f.push_back(SerialLinkCheckByte(header, data, static_cast<unsigned>(count)));
    return f;
}

CCorvane485& PanelLink(Fixture& f)
{
    static CCorvane485* link = new CCorvane485(1, &f.protocol, nullptr);
    return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Fixture& f = Fixture::Get();
    f.controller->definition.controllerAddress = kOwnAddress;
    // The RS-485 host link is the host link (in mode 0 the first good frame
    // fixes it, with a settling pause this target does not repeat).
    f.controller->definition.hostLinkMode = 1;
    f.ResetLink(data[0]);
    CCorvane485& panel = PanelLink(f);
    // A new session: the first byte starts it afresh.
    panel.OnHostCommunicationLost();
    std::unique_ptr<ScriptedBusPoller> poller(new ScriptedBusPoller(&f.protocol, f.link));
    poller->ResetSessions();
    uint16_t tag = 1;

    fuzzinput::Records records(data + 1, size - 1, 1);
    fuzzinput::Record record;
    while (records.Next(&record)) {
        const uint8_t op = record.op;
        const size_t length = record.length;
        const uint8_t* bytes = record.bytes;
        switch (op & 3) {
        case 0:
            for (size_t i = 0; i < length; ++i)
                panel.ReceiveByte(bytes[i]);
            break;
        case 1: {
            if (length < 2)
                break;
            const unsigned slave = kFirstSlave + (bytes[0] & 3);
            uint8_t header = static_cast<uint8_t>(SerialLink::kHeaderBit | slave);
            if (bytes[0] & 0x10)
                header = SerialLink::kBroadcastHeader;
            const std::vector<uint8_t> frame = Frame(header, bytes + 1, length - 1);
            if (frame.empty())
                break;
            CQueue* queues[3] = {f.link->QueueA(), f.link->QueueB(), f.link->QueueC()};
            CQueue* q = queues[((bytes[0] >> 2) & 3) % 3];
            if (q != nullptr)
                q->Push(frame.data(), static_cast<unsigned>(frame.size()), tag++);
            break;
        }
        case 2:
            if (op & 4) {
                const uint8_t header = static_cast<uint8_t>(SerialLink::kHeaderBit | (kFirstSlave + ((op >> 3) & 3)));
                std::vector<uint8_t> frame = Frame(header, bytes, length);
                if (!frame.empty())
                    poller->answers.push_back(frame);
            } else {
                poller->answers.push_back(std::vector<uint8_t>(bytes, bytes + length));
            }
            break;
        default:
            if (op & 0x20)
                poller->TickSecond();
            for (unsigned i = 0; i <= ((op >> 2) & 7u); ++i)
                poller->Step();
            break;
        }
        Fixture::CheckPoller(*poller);
        for (unsigned i = 0; i < CZRPoll::kSlaves; ++i) {
            const uint8_t state = f.link->Definition().controllers[i].state;
            Require(state <= 5 || state == IpLink::kEntryChanged);
        }
    }
    poller.reset();
    f.DrainEvents();
    return 0;
}
