// The OSDP line master beyond the reply parser: the poll engine's turns for
// one reader (bring-up, sequence numbers, NAKs, refused replies and the end
// of a session), the secure-channel set-up with the reader's own or the
// default key, and the accepted replies handed to the controller side
// (card reads, keys, tamper and power reports) as the dispatch thread
// hands them. The reader is a test reader written from the published
// protocol: it answers every command, inside a session with MAC and
// encrypted data, with the replies the input gives it. One thread; a new
// engine and reader for every input.
//
// Input: a setup byte (bit 0 frames with CRC, bit 1 the secure channel is
// set up first, bit 2 the reader has its own key already, bit 3 its
// replies in a session are not encrypted, bit 4 clear replies are refused),
// then records [op][length][bytes]:
//   op & 3 == 0  the reader's next answer: code bytes[0], data the rest
//   op & 3 == 1  the next answer as raw bytes
//   op & 3 == 2  a command queued for the reader: code bytes[0], data the rest
//   op & 3 == 3  the secure channel is set up again (bytes[0] bit 0: the
//                default key may be replaced)
//   op bits 2..4 that many more turns of the engine
// Every frame the engine writes must be a well-formed command frame.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include "FuzzBoard.h"
#include "FuzzInput.h"
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpChecks.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "osdp/OsdpSecureChannel.h"
#include "osdp/tests/OsdpTestSupport.h"

namespace {

using osdptest::Bytes;

using fuzzinput::Require;

const uint8_t kAddress = 1;
const uint8_t kUid[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// A command frame: 0xFF mark, SOM, the address, LEN, control, ..., check.
void CheckCommandFrame(const uint8_t* bytes, int length)
{
    Require(length >= 8 && bytes[0] == 0xFF && bytes[1] == 0x53 && bytes[2] == kAddress);
    const uint8_t* f = bytes + 1;
    const size_t n = static_cast<size_t>(length - 1);
    Require(static_cast<size_t>(f[2] | f[3] << 8) == n);
    if (f[4] & 4)
        Require(OsdpCrc16(f, n - 2) == static_cast<uint16_t>(f[n - 2] | f[n - 1] << 8));
    else
        Require(OsdpChecksum(f, n - 1) == f[n - 1]);
}

// The line to the test reader: each command is answered at once.
class ReaderLine : public IOsdpCommunication {
public:
    osdptest::TestReader reader;
    std::deque<Bytes> rawAnswers;
    std::deque<Bytes> replies;   // code and data of the reader's next replies
    Bytes answer;

    ReaderLine()
    {
        reader.address = kAddress;
        reader.cUid.assign(kUid, kUid + sizeof(kUid));
        reader.onCommand = [this](uint8_t, const Bytes&) {
            if (replies.empty())
                return reader.SecureReply(0x40, Bytes());
            const Bytes r = replies.front();
            replies.pop_front();
            return reader.SecureReply(r[0], Bytes(r.begin() + 1, r.end()));
        };
    }
    bool Open() override { return true; }
    void Close() override {}
    int Read(uint8_t* destination, int capacity) override
    {
        const int n = static_cast<int>(answer.size()) < capacity ? static_cast<int>(answer.size()) : capacity;
        if (n > 0)
            memcpy(destination, answer.data(), static_cast<size_t>(n));
        answer.clear();
        return n;
    }
    int Write(const uint8_t* bytes, int length) override
    {
        CheckCommandFrame(bytes, length);
        const Bytes frame(bytes, bytes + length);
        answer = reader.Answer(frame);
        if (frame.size() > 6 && frame[6] == 0x75)
            reader.CommitKey();
        if (!rawAnswers.empty()) {
            answer = rawAnswers.front();
            rawAnswers.pop_front();
        }
        return length;
    }
    void SetBaudRate(uint32_t) override {}
};

// The engine's poll thread, one turn at a time on the caller's thread.
class SteppedEngine : public OsdpImpl {
public:
    explicit SteppedEngine(std::shared_ptr<IOsdpCommunication> line) : OsdpImpl(line)
    {
        reader = std::make_shared<ReaderInfo>();
        reader->address = kAddress;
    }
    ReaderPtr reader;

    bool Turn()
    {
        std::shared_ptr<OsdpCommand> command = TurnCommand(*reader);
        if (!command)
            return false;
        const std::shared_ptr<OsdpSecureChannel> channel = reader->secureChannel;
        LinkState link;
        link.sequence = reader->sequence;
        link.useCrc = reader->useCrc;
        bool answered = false;
        if (SendCommand(link, command, channel))
            answered = ReceiveReply(reader, command, channel);
        if (!answered && reader->pending) {
            // As after the silence that takes a reader offline.
            reader->pending->Complete(nullptr);
            reader->pending.reset();
        }
        DispatchQueuedReplies();
        return answered;
    }

    std::future<ReplyPtr> Enqueue(std::shared_ptr<OsdpCommand> command) override
    {
        auto element = std::make_shared<QueueElement>(command);
        std::future<ReplyPtr> answer = element->promise.get_future();
        if (command->Address() != reader->address) {
            element->Complete(nullptr);
            return answer;
        }
        reader->queue.push_back(element);
        for (int i = 0; i < 4 && !element->completed; ++i)
            Turn();
        if (!element->completed) {
            reader->DropCommands();
            element->Complete(nullptr);
        }
        return answer;
    }

    void SetSecureChannel(uint8_t address, std::shared_ptr<OsdpSecureChannel> channel) override
    {
        if (address == reader->address)
            reader->secureChannel = channel;
    }
};

struct ControllerSide {
    CController* controller;
    std::shared_ptr<ControllerWrapper> wrapper;

    ControllerSide()
    {
        fuzzboard::MakeBoard("osdpengine-fuzz");
        controller = new CController(false);
        g_Controller = controller;
        wrapper = std::make_shared<ControllerWrapper>(controller);
        OsdpController::CreateInstance(wrapper);
        auto definition = std::make_shared<OsdpDefinition>();
        definition->address = kAddress;
        definition->readerNumber = 0;
        definition->baudRate = 9600;
        OsdpController::GetInstance()->ApplyDefinitions(OsdpController::DefinitionList{definition});
    }

    static ControllerSide& Get()
    {
        static ControllerSide* side = new ControllerSide();
        return *side;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    ControllerSide& side = ControllerSide::Get();
    const uint8_t setup = data[0];
    auto line = std::make_shared<ReaderLine>();
    if (setup & 4) {
        std::vector<uint8_t> own;
        Require(OsdpSecureChannel::DeriveReaderKey(kUid, own));
        line->reader.baseKey = own;
        line->reader.ownKeyInstalled = true;
    }
    line->reader.encryptReplies = (setup & 8) == 0;
    std::unique_ptr<SteppedEngine> engine(new SteppedEngine(line));
    std::shared_ptr<ControllerWrapper> wrapper = side.wrapper;
    engine->SetReplyCallback([wrapper](std::shared_ptr<OsdpReply> reply) { wrapper->OnReply(reply); });
    engine->reader->useCrc = (setup & 1) != 0;
    engine->reader->clearRefused = (setup & 16) != 0;
    // The first answer brings the reader online.
    engine->Turn();
    if (setup & 2)
        OsdpSecureChannel::Setup(*engine, kAddress, kUid, true);

    fuzzinput::Records records(data + 1, size - 1, 1);
    fuzzinput::Record record;
    while (records.Next(&record)) {
        const uint8_t op = record.op;
        const Bytes bytes(record.bytes, record.bytes + record.length);
        switch (op & 3) {
        case 0:
            if (!bytes.empty())
                line->replies.push_back(bytes);
            engine->Turn();
            break;
        case 1:
            line->rawAnswers.push_back(bytes);
            engine->Turn();
            break;
        case 2:
            if (!bytes.empty())
                engine->Enqueue(std::make_shared<OsdpCommand>(kAddress, bytes[0], Bytes(bytes.begin() + 1, bytes.end())));
            break;
        default:
            OsdpSecureChannel::Setup(*engine, kAddress, kUid, !bytes.empty() && (bytes[0] & 1) != 0);
            break;
        }
        for (unsigned i = 0; i < ((op >> 2) & 7u); ++i)
            engine->Turn();
        Require(engine->reader->state <= OsdpImpl::ReaderOffline && engine->reader->sequence <= 3);
    }
    engine.reset();
    ControllerEvent e;
    while (side.controller->TakeControllerEvent(&e)) {
    }
    return 0;
}
