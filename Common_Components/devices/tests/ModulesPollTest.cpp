// The module poller against a scripted module on a pty: discovery, address
// assignment, authentication, configuration, points, loss and return,
// firmware download and refused input.
#include <poll.h>
#include <algorithm>
#include <numeric>
#include "devices/tests/ModulesPollFixture.h"
#include "platform/BoardPath.h"
#include "platform/CSerialPort.h"
#include "platform/TFileStreamParity.h"
#include "platform/WinApi.h"

using ModuleBus::Get16;
using ModuleBus::Get32;

namespace {
void PointWord(Rs485ModuleDefinition& d, unsigned offset, uint8_t type, uint8_t number)
{
    ModuleBus::Put16(reinterpret_cast<uint8_t*>(&d) + offset, static_cast<uint16_t>(type | (number << 8)));
}

unsigned Count(const std::vector<RecordedEvent>& records, uint8_t code, uint16_t first)
{
    unsigned n = 0;
    for (const RecordedEvent& r : records)
        n += r.code == code && Get16(r.data.data()) == first ? 1 : 0;
    return n;
}
}  // namespace

TEST_F(ModulesPollTest, ScanFindsTheModuleOnceAndADefinitionBringsItOnline)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    ASSERT_TRUE(poll->Start()) << "the bus is enabled: the port opens without a definition";
    poll->StartModuleScan();
    // A scan answer that missed its window comes with the next scan.
    ASSERT_TRUE(SecondsUntil([&] { return Record(7, 0); }, 2 * CModulesPoll::kScanPeriod));
    RecordedEvent r;
    ASSERT_TRUE(Record(7, 0, &r));
    EXPECT_EQ(Get32(r.data.data() + 4), kSerial);
    // The new serial asks for another scan: answered again, not reported again.
    ASSERT_TRUE(module->WaitFor([&] { return module->CommandsOf(3).size() >= 2; }));
    EXPECT_TRUE(poll->IsKnownSerial(kSerial));
    {
        std::lock_guard<std::mutex> l(lock);
        EXPECT_EQ(Count(records, 7, 0), 1u);
    }
    uint8_t id[100] = {};
    EXPECT_FALSE(poll->GetModuleIdentification(0, id, kSerial)) << "address 0 hands the entry back and frees it";
    EXPECT_EQ(Get32(id + 4), kSerial);
    EXPECT_FALSE(poll->Unaddressed(0).inUse);

    DefineOnline(5, [](Rs485ModuleDefinition& d) { PointWord(d, 10, MODULE_INPUT_INPUT, 20); });
    EXPECT_EQ(poll->AuthenticationStep(5), MODULE_AUTH_DONE);
    EXPECT_EQ(poll->ScanPeriod(), CModulesPoll::kDefinedScanPeriod);
    // The parameters went under the session key and handed over the frame
    // keys, once for each authentication that the controller completed (one
    // unless the module had to be set up again on a loaded machine).
    std::vector<ReceivedCommand> parameters = module->CommandsOf(MODULE_CMD_PARAMETERS);
    ASSERT_FALSE(parameters.empty());
    EXPECT_LE(parameters.size(), module->Authentications());
    for (const ReceivedCommand& c : parameters) {
        EXPECT_EQ(c.keyIndex, ModuleBus::kKeySession);
        EXPECT_EQ(c.data[4], MODULE_CLASS_8_INPUTS);
    }
    EXPECT_TRUE(module->HasFrameKeys());
    ASSERT_TRUE(module->WaitFor([&] { return !module->CommandsOf(MODULE_CMD_NETWORK).empty(); }));
    for (uint8_t c : {MODULE_CMD_INPUT_POINT, MODULE_CMD_IDENTIFY, MODULE_CMD_REQUEST, MODULE_CMD_TIME})
        EXPECT_FALSE(module->CommandsOf(c).empty()) << "command " << unsigned(c);
    EXPECT_EQ(module->CommandsOf(MODULE_CMD_INPUT_POINT)[0].data[1], MODULE_INPUT_INPUT);
    uint8_t stored[100] = {};
    EXPECT_TRUE(poll->GetModuleIdentification(5, stored, 0));
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(Get32(stored + 4), kSerial);
}

TEST_F(ModulesPollTest, ModuleInputsReachTheControllerInputs)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    DefineOnline(5, [](Rs485ModuleDefinition& d) { PointWord(d, 10, MODULE_INPUT_INPUT, 20); });
    module->ClearCommands();
    module->QueuePollAnswer(68, {2, 0x08});   // point 2: alarm
    ASSERT_TRUE(WaitPosted(2, 22, 2)) << "input 20 + 2 in alarm";
    ASSERT_TRUE(module->WaitForCommand(MODULE_CMD_ACKNOWLEDGE));
    EXPECT_EQ(module->CommandsOf(MODULE_CMD_ACKNOWLEDGE)[0].data[0], MODULE_REPLY_HANDLED);

    module->QueuePollAnswer(68, {2, 0x02});   // tamper, alarm over
    ASSERT_TRUE(WaitPosted(2, 22, 3));
    EXPECT_TRUE(Tamper(22));
    module->QueuePollAnswer(68, {2, 0x00});
    ASSERT_TRUE(module->WaitFor([&] { return Posted(2).size() == 3 && !Tamper(22); }));
    for (const PostedEvent& e : Posted(2))
        EXPECT_NE(e.value, 0u) << "no restore while the tamper was set, nothing to restore after";
}

TEST_F(ModulesPollTest, RelayStatesReachTheModuleOutputs)
{
    CreatePoller(MODULE_CLASS_8_RELAYS);
    DefineOnline(6, [](Rs485ModuleDefinition& d) { PointWord(d, 10, MODULE_OUTPUT_RELAY, 40); });
    module->ClearCommands();
    const uint8_t on[8] = {MODULE_OUTPUT_RELAY, 1, 0, 0, 0, 0, 0, 0};
    poll->SetPointState(42, on);
    poll->SetPointState(48, on);   // past the module's relays: dropped
    ASSERT_TRUE(module->WaitForCommand(96));
    // A few more frames on the line: the poller has gone on past the states.
    const size_t seen = module->Commands().size();
    ASSERT_TRUE(module->WaitFor([&] { return module->Commands().size() >= seen + 4; }));
    std::vector<ReceivedCommand> states = module->CommandsOf(96);
    ASSERT_GE(states.size(), 1u);
    // A frame whose answer missed its window on a loaded machine goes again,
    // the same; no other point is set.
    for (const ReceivedCommand& state : states) {
        EXPECT_EQ(state.data[0], 2) << "relay 42 is point 2";
        EXPECT_EQ(state.data[1], 1);
    }
}

// A relay state whose transaction the module never answered is not
// forgotten: it goes out again once the module answers again.
TEST_F(ModulesPollTest, AnOutputStateTheModuleDidNotAnswerGoesAgain)
{
    CreatePoller(MODULE_CLASS_8_RELAYS);
    DefineOnline(6, [](Rs485ModuleDefinition& d) { PointWord(d, 10, MODULE_OUTPUT_RELAY, 40); });
    module->silent = true;
    module->ClearCommands();
    const uint8_t on[8] = {MODULE_OUTPUT_RELAY, 1, 0, 0, 0, 0, 0, 0};
    poll->SetPointState(42, on);
    ASSERT_TRUE(module->WaitForCommand(96));
    ASSERT_TRUE(module->WaitFor([&] { return Runtime(6).retries != 0 || Runtime(6).offline != 0; }))
        << "the transaction was given up";
    module->ClearCommands();
    module->silent = false;
    ASSERT_TRUE(SecondsUntil([&] {
        for (const ReceivedCommand& c : module->CommandsOf(96))
            if (c.data[0] == 2 && c.data[1] == 1)
                return true;
        return false;
    }, 60)) << "relay 42 on reaches point 2 after all";
}

TEST_F(ModulesPollTest, SmartCardReaderCardsKeysAndReaderDataReachTheReader)
{
    CreatePoller(MODULE_CLASS_SMART_CARD);
    DefineOnline(7, [](Rs485ModuleDefinition& d) { d.points[0] = 3; });   // byte 10: reader 3
    EXPECT_FALSE(module->CommandsOf(MODULE_CMD_READER_CONFIGURATION).empty());
    module->QueuePollAnswer(69, {0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x01, 0, 0, 0});
    ASSERT_TRUE(WaitPosted(5, 3, 0x0112345678ull));
    module->QueuePollAnswer(69, {0, 2, 0, 0x15});   // key 5, check nibble 1: refused
    module->QueuePollAnswer(69, {0, 2, 0, 0xA5});   // key 5 with its complement
    ASSERT_TRUE(WaitPosted(10, 3, '5'));
    EXPECT_EQ(Posted(10).size(), 1u);
    ASSERT_TRUE(module->WaitFor([&] { return module->CommandsOf(MODULE_CMD_ACKNOWLEDGE).size() >= 3; }));
    bool refused = false;
    for (const ReceivedCommand& c : module->CommandsOf(MODULE_CMD_ACKNOWLEDGE))
        refused = refused || c.data[0] == MODULE_REPLY_NOT_HANDLED;
    EXPECT_TRUE(refused);
    std::vector<uint8_t> raw(34, 0);
    raw[1] = 7;
    raw[2] = 0xAB;
    module->QueuePollAnswer(70, raw);
    ASSERT_TRUE(module->WaitFor([&] { return !Posted(4).empty(); }));
    PostedEvent e = Posted(4)[0];
    EXPECT_EQ(e.sub, 3);
    EXPECT_EQ(e.payload[0], 7);
    EXPECT_EQ(e.payload[1], 0xAB);
}

TEST_F(ModulesPollTest, ALostModuleGoesOfflineAndComesBack)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    DefineOnline(5, nullptr);
    EXPECT_TRUE(HasStatusCode(5, 13)) << "the first answer restores communication";
    module->silent = true;
    Seconds(40);   // the online answer period runs out; three 3-s retries fail at once
    // The offline flag, the status code and the status bit are set one after another.
    ASSERT_TRUE(SecondsUntil([&] {
        return Runtime(5).offline != 0 && HasStatusCode(5, 12) && (status.load() & (1ull << 17)) != 0;
    }, 60));
    EXPECT_FALSE(Posted(24).empty());

    const unsigned authentications = module->Authentications();
    module->silent = false;
    module->ClearCommands();
    Seconds(30);   // the offline module is offered its address again
    ASSERT_TRUE(
        SecondsUntil([&] { return Runtime(5).offline == 0 && (status.load() & (1ull << 17)) == 0; }, 60));
    EXPECT_GE(module->CommandsOf(MODULE_CMD_ASSIGN_ADDRESS).size(), 3u) << "retries worked off by answers";
    ASSERT_TRUE(SecondsUntil([&] { return !module->CommandsOf(MODULE_CMD_PARAMETERS).empty(); }, kSetUpSeconds))
        << "re-initialised";
    EXPECT_GT(module->Authentications(), authentications) << "authenticated again";
}

// The module answers within its window, but the controller's receive
// thread is held up (a loaded controller) and has not taken the answer from
// the port when the window runs out. The answer is taken there and then,
// in its own window: the next transmission does not discard it unread.
TEST_F(ModulesPollTest, AnAnswerStillInThePortWhenItsWindowClosesIsTaken)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    DefineOnline(5, [](Rs485ModuleDefinition& d) { PointWord(d, 10, MODULE_INPUT_INPUT, 20); });
    CSerialPort* port = poll->Port();
    ASSERT_NE(port, nullptr);
    // Poll-all windows of 300 ms: room for the module's answer however
    // loaded the machine is (the start works the window out again).
    {
        MutexLocker l(poll->Lock());
        poll->Definitions().Data().baseTime = 300000;
    }
    ASSERT_TRUE(poll->Start());
    ASSERT_GE(poll->ReplyWindow(), 300u);
    ASSERT_TRUE(module->WaitFor([&] {
        const ModuleRuntimeState r = Runtime(5);
        return (r.requestA | r.requestB) == 0;
    })) << "nothing more asked of the module";
    module->ClearCommands();
    const uint32_t held = poll->WindowsHeldForQueuedInput();
    {
        // The receive thread reads under the port lock.
        MutexLocker receiveThreadHeld(port->PortLock());
        module->QueuePollAnswer(68, {2, 0x08});
        ASSERT_TRUE(module->WaitFor([&] {
            pollfd p = {port->Descriptor(), POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        })) << "the answer lies in the port";
        ASSERT_TRUE(module->WaitFor([&] { return poll->WindowsHeldForQueuedInput() > held; }))
            << "its window ran out with the answer in the port";
    }
    ASSERT_TRUE(WaitPosted(2, 22, 2));
    ASSERT_TRUE(module->WaitForCommand(MODULE_CMD_ACKNOWLEDGE));
    EXPECT_EQ(module->CommandsOf(MODULE_CMD_ACKNOWLEDGE)[0].data[0], MODULE_REPLY_HANDLED);
    EXPECT_EQ(module->Resends(), 0u) << "taken in its window, not sent again";
    EXPECT_EQ(Runtime(5).retries, 0);
}

TEST_F(ModulesPollTest, FirmwareGoesOutIn128ByteChunksAndIsVerified)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    const uint8_t oldVersion[4] = {1, 0, 1, 1};
    module->SetFirmware(oldVersion, 0x1111);
    DefineOnline(5, nullptr);

    // A 300-byte image: class 3, version 2.03 build 4.
    upload.assign(300, 0);
    for (size_t i = 0; i < upload.size(); ++i)
        upload[i] = static_cast<uint8_t>(i * 7 + 1);
    upload[0] = 1;
    upload[5] = 2;
    upload[6] = 0;
    upload[7] = 3;
    upload[8] = 4;
    upload[9] = MODULE_CLASS_8_INPUTS;
    ModuleBus::Put16(upload.data() + 126, 0xBEEF);
    const std::vector<uint8_t> image = upload;
    uploadClass = MODULE_CLASS_8_INPUTS;
    ASSERT_TRUE(poll->SaveModuleFirmwareToRamDisk(MODULE_CLASS_8_INPUTS));
    EXPECT_TRUE(upload.empty()) << "the upload buffer went back";
    EXPECT_EQ(reports, std::vector<uint8_t>{78});
    TFileStreamParity file(AnsiString(BoardPath("/RamDisk/8InputsModule--0.MFW")), TFileStreamParity::modeRead, false);
    EXPECT_TRUE(file.IsValidFile());
    EXPECT_EQ(file.GetFileLengthWithoutChecksumParity(), 300u);
    upload = image;
    EXPECT_FALSE(poll->SaveModuleFirmwareToRamDisk(MODULE_CLASS_8_INPUTS)) << "the same image twice";
    EXPECT_EQ(reports.back(), 85);

    module->ClearCommands();
    const uint8_t newVersion[4] = {2, 0, 3, 4};
    poll->ModuleClassFirmwareUpdateRequest(MODULE_CLASS_8_INPUTS, 0xBEEF, 2, 3, 4);
    ASSERT_TRUE(module->WaitFor([&] {
        for (const ReceivedCommand& c : module->CommandsOf(MODULE_CMD_FIRMWARE_CHUNK))
            if ((c.data[0] >> 5) == 7)
                return true;
        return false;
    }));
    std::vector<ReceivedCommand> chunks = module->CommandsOf(MODULE_CMD_FIRMWARE_CHUNK);
    ASSERT_EQ(chunks.size(), 4u) << "start with chunk 0, chunks 1 and 2, end";
    std::vector<uint8_t> received;
    for (size_t i = 0; i < 3; ++i) {
        const ReceivedCommand& c = chunks[i];
        EXPECT_EQ(c.data[0] & 0x1F, MODULE_CLASS_8_INPUTS);
        EXPECT_EQ(c.data[0] >> 5, i == 0 ? 0 : 1);
        EXPECT_EQ(Get32(c.data.data() + 1), i == 0 ? 300u : 128u * i) << "length, then chunk offsets";
        received.insert(received.end(), c.data.begin() + 5, c.data.begin() + 5 + 128);
    }
    ASSERT_EQ(received.size(), 384u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), received.begin()));
    EXPECT_TRUE(std::all_of(received.begin() + 300, received.end(), [](uint8_t b) { return b == 0; }));
    const uint32_t sum = std::accumulate(image.begin(), image.end(), 0u);
    EXPECT_EQ(chunks[3].data[0] >> 5, 7);
    EXPECT_EQ(Get32(chunks[3].data.data() + 1), sum) << "the padding counts as zeros";

    // The module restarts with the new firmware and asks to be set up again.
    module->SetFirmware(newVersion, 0xBEEF);
    module->assignAnswer = 10;
    ASSERT_TRUE(module->WaitFor([&] {
        MutexLocker l(poll->Lock());
        return poll->Transfer(5).verifyAfterIdentification;
    }));
    Seconds(6);
    ASSERT_TRUE(SecondsUntil([&] { return HasStatusCode(5, 32); }, 30)) << "firmware verified";
    EXPECT_EQ(Runtime(5).requestB & MODULE_REQ_FIRMWARE, 0);
}

TEST_F(ModulesPollTest, BadFramesAndNumbersOutOfRangeAreRefused)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    DefineOnline(5, [](Rs485ModuleDefinition& d) { PointWord(d, 10, MODULE_INPUT_INPUT, 20); });
    module->ClearCommands();

    // A damaged CRC: acknowledged with state 4, never dispatched.
    std::vector<uint8_t> damaged = module->BuildReply(68, {1, 0x08}, 0);
    damaged.back() ^= 0x55;
    module->QueueRawPollAnswer(damaged);
    ASSERT_TRUE(module->WaitForCommand(MODULE_CMD_ACKNOWLEDGE));
    EXPECT_EQ(module->CommandsOf(MODULE_CMD_ACKNOWLEDGE)[0].data[0], MODULE_REPLY_CRC_ERROR);
    EXPECT_TRUE(Posted(2).empty());

    // A repeated SEQ: state 3 and the address assigned again.
    module->ClearCommands();
    module->QueueRepeatedPollAnswer(68, {3, 0x08});
    ASSERT_TRUE(SecondsUntil([&] { return IsPosted(2, 23, 2); }, 30));
    ASSERT_TRUE(module->WaitForCommand(MODULE_CMD_ASSIGN_ADDRESS));
    bool sequence = false;
    for (const ReceivedCommand& c : module->CommandsOf(MODULE_CMD_ACKNOWLEDGE))
        sequence = sequence || c.data[0] == MODULE_REPLY_SEQUENCE_ERROR;
    EXPECT_TRUE(sequence);
    EXPECT_EQ(Posted(2).size(), 1u);

    // Numbers past the tables: an input point past the module's, a sensor
    // past 3, a status code of no effect.
    module->ClearCommands();
    module->QueuePollAnswer(68, {200, 0x08});
    module->QueuePollAnswer(66, {7, 0, 0, 0, 0, 1});
    module->QueuePollAnswer(64, {37});
    // (An answer the module sent again because the machine held back its
    // acknowledgement is refused for its repeated SEQ.)
    ASSERT_TRUE(module->WaitFor([&] {
        unsigned refused = 0;
        for (const ReceivedCommand& c : module->CommandsOf(MODULE_CMD_ACKNOWLEDGE))
            refused += c.data[0] == MODULE_REPLY_NOT_HANDLED ? 1 : 0;
        return refused >= 3;
    }));
    for (const ReceivedCommand& c : module->CommandsOf(MODULE_CMD_ACKNOWLEDGE))
        EXPECT_TRUE(c.data[0] == MODULE_REPLY_NOT_HANDLED || c.data[0] == MODULE_REPLY_SEQUENCE_ERROR)
            << unsigned(c.data[0]);
    EXPECT_EQ(Posted(2).size(), 1u);
    EXPECT_FALSE(HasStatusCode(5, 37));

    const uint8_t on[8] = {MODULE_OUTPUT_RELAY, 1, 0, 0, 0, 0, 0, 0};
    poll->SetPointState(300, on);
    poll->PostModuleRequest(64, 1);
    poll->PostModuleRequest(5, 32);
    EXPECT_EQ(Runtime(5).requestB & MODULE_REQ_PENDING, 0);
    poll->UpdateDoorPoints(16);
    poll->RefreshModuleOutputs(200);
    uint8_t id[100];
    EXPECT_FALSE(poll->GetModuleIdentification(64, id, 0));
    EXPECT_EQ(poll->GetModuleStatus(64), 0u);
    EXPECT_FALSE(poll->SaveModuleFirmwareToRamDisk(11));
    poll->ModuleClassFirmwareUpdateRequest(12, 0, 0, 0, 0);
    Rs485ModuleDefinition d;
    memset(&d, 0, sizeof(d));
    d.flags = Rs485ModuleDefinition::kDefined;
    EXPECT_FALSE(poll->SetModuleDefinition(1, reinterpret_cast<const uint8_t*>(&d)));
    EXPECT_FALSE(poll->SetModuleDefinition(64, reinterpret_cast<const uint8_t*>(&d)));
}

TEST_F(ModulesPollTest, WithTheBusDisabledAndNothingDefinedThePortStaysClosed)
{
    CreatePoller(MODULE_CLASS_8_INPUTS);
    poll->hooks.busEnabled = [] { return false; };
    EXPECT_FALSE(poll->Start());
    EXPECT_FALSE(poll->IsPortOpen());
    EXPECT_TRUE(poll->IsStopped());
    Sleep(30);
    EXPECT_TRUE(module->Commands().empty());
}
