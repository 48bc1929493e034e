// The reader manager on "com2:" with simulated readers: bringing a reader
// into service with and without the secure channel, rate changes, the
// address scan, off-line and back, and OsdpReaders.DAT.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include "osdp/OsdpReplyRawDataReport.h"
#include "osdp/tests/OsdpReadersFixture.h"
#include "platform/TFileStreamParity.h"

using namespace osdptest;

namespace {

std::vector<uint8_t> Codes(SimReader& r)
{
    std::vector<uint8_t> out;
    for (const Received& c : r.ReceivedCommands())
        out.push_back(c.code);
    return out;
}

Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

void PutLe32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The payload followed by the sum of its bytes taken as signed 8-bit values.
Bytes WithTrailer(Bytes payload)
{
    int32_t sum = 0;
    for (uint8_t b : payload)
        sum += static_cast<int8_t>(b);
    PutLe32(payload, static_cast<uint32_t>(sum));
    return payload;
}

}  // namespace

TEST_F(OsdpReadersTest, SecureReaderIsBroughtIntoServiceAndReportsCardsAndKeys)
{
    auto reader = bus.Add(2, true, 0x00C0FFEE);
    StartWith(2, 1);
    // Poll, identity, capabilities, the own key tried first (the reader's
    // cryptogram does not verify), the key set inside a default-key
    // session, the own-key session, local status.
    const std::vector<uint8_t> setUp{0x60, 0x61, 0x62, 0x76, 0x76, 0x77, 0x75, 0x76, 0x77, 0x64};
    std::vector<uint8_t> codes = Codes(*reader);
    ASSERT_GE(codes.size(), setUp.size());
    codes.resize(setUp.size());
    EXPECT_EQ(codes, setUp);
    EXPECT_TRUE(reader->WithCore([](TestReader& c) { return c.ownKeyInstalled; }));
    EXPECT_TRUE(reader->SessionOpen());
    EXPECT_TRUE(Status(2).secure);
    std::vector<uint8_t> ownKey;
    ASSERT_TRUE(OsdpSecureChannel::DeriveReaderKey(reader->pdid.data(), ownKey));
    EXPECT_EQ(reader->WithCore([](TestReader& c) { return c.baseKey; }), ownKey);

    auto details = osdp->GetDeviceDetails(2);
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->online);
    EXPECT_EQ(details->serialNumber, 0x00C0FFEEu);
    EXPECT_EQ(details->vendorCode, 0x0A0B0Cu);
    EXPECT_EQ(details->model, 7);
    EXPECT_EQ(details->version, 3);
    EXPECT_EQ(details->firmwareMinor, 2);
    EXPECT_TRUE(details->secureChannelCapable);
    EXPECT_TRUE(details->ledControlCapable);
    EXPECT_TRUE(details->audibleOutputCapable);
    EXPECT_FALSE(details->crcCapable);
    EXPECT_EQ(details->baudRate, 9600u);
    EXPECT_TRUE(recorder->Saw("identified 2 12648430"));
    EXPECT_TRUE(recorder->Saw("trouble 0"));

    // Card data and keys come back encrypted and reach the controller.
    TakeEvents();
    reader->ClearReceived();
    reader->QueueCard(26, Bytes{0xAB, 0xCD, 0xEF, 0xC0});
    reader->QueueKeys(Bytes{'1', 0x0D, 0x7F});
    std::vector<ControllerEvent> events;
    ASSERT_TRUE(WaitFor([&] {
        for (const ControllerEvent& e : TakeEvents())
            events.push_back(e);
        return events.size() >= 4;
    }));
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_READER_DATA);
    EXPECT_EQ(events[0].sub, 1);
    EXPECT_EQ(Bytes(events[0].payload, events[0].payload + 6), (Bytes{23, 0xBF, 0x37, 0xAF, 0x02, 0}));
    const uint64_t keys[3] = {'1', '#', '*'};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[1 + i].type, CONTROLLER_EVENT_KEYPAD_KEY);
        EXPECT_EQ(events[1 + i].sub, 1);
        EXPECT_EQ(events[1 + i].value, keys[i]);
    }
    for (const Received& c : reader->ReceivedCommands())
        EXPECT_TRUE(c.secure);
}

TEST_F(OsdpReadersTest, ReaderOffLineAndBackGoesThroughItsSetUpAgain)
{
    auto reader = bus.Add(3, true);
    StartWith(3, 0);
    wrapper->AttachReaderOutputs(true);
    auto led = wrapper->GetReaderOutput(0, 2);
    ASSERT_TRUE(led);
    led->SetIdleState(2, 1, 0);
    ASSERT_TRUE(WaitFor([&] { return !reader->ReceivedOf(0x69).empty(); }));
    const Bytes steady = reader->ReceivedOf(0x69).back().data;
    recorder->Clear();

    // Silent for more than 8 s: off-line, the trouble is reported.
    // Time moves once the silent reader has let a command pass: the answer
    // to an earlier one no longer comes after the move.
    reader->silent = true;
    bus.ClearAddresses();
    ASSERT_TRUE(WaitFor([&] { return !bus.Addresses().empty(); }));
    PlatformClock::Advance(8002);
    // The state and the trouble report are separate notifications.
    ASSERT_TRUE(WaitFor([&] { return recorder->Saw("state 3 offline") && recorder->Saw("trouble 1"); }));
    EXPECT_FALSE(osdp->GetDeviceDetails(3)->online);
    EXPECT_TRUE(controller->GetStatus() & ControllerWrapper::kTroubleBit);

    // It restarted meanwhile: no session any more, but its own key.
    reader->DropSession();
    reader->ClearReceived();
    reader->silent = false;
    PlatformClock::Advance(3002);
    ASSERT_TRUE(WaitFor([&] { return recorder->Saw("state 3 online") && recorder->Saw("trouble 0"); }));
    EXPECT_FALSE(controller->GetStatus() & ControllerWrapper::kTroubleBit);
    EXPECT_TRUE(reader->SessionOpen());
    EXPECT_TRUE(reader->ReceivedOf(0x75).empty());   // no new key
    // The LED shows its state from before again.
    ASSERT_TRUE(WaitFor([&] { return !reader->ReceivedOf(0x69).empty(); }));
    EXPECT_EQ(reader->ReceivedOf(0x69).back().data, steady);
}

TEST_F(OsdpReadersTest, ClearReaderRateChangeAndRepeatedDefinitions)
{
    auto reader = bus.Add(4, false, 77);
    StartWith(4, 2);
    EXPECT_FALSE(Status(4).secure);
    EXPECT_FALSE(osdp->GetDeviceDetails(4)->secureChannelCapable);
    for (const Received& c : reader->ReceivedCommands())
        EXPECT_FALSE(c.secure);
    EXPECT_TRUE(reader->ReceivedOf(0x76).empty());

    // The same definition again: no rate change, the sequence starts at 0.
    reader->ClearReceived();
    recorder->Clear();
    osdp->ApplyDefinitions({Definition(4, 2)});
    // Polls the engine sent before the definition took hold run on with
    // sequence 1 to 3 (never 0); the command after it starts at 0.
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<Received> got = reader->ReceivedCommands();
        return std::any_of(got.begin(), got.end(), [](const Received& c) { return c.sequence == 0; });
    }));
    EXPECT_TRUE(reader->ReceivedOf(0x6E).empty());
    EXPECT_TRUE(recorder->Saw("identified 4 4100"));
    EXPECT_TRUE(recorder->Saw("applied"));

    // A new rate is sent to the reader first.
    osdp->ApplyDefinitions({Definition(4, 2, 38400)});
    EXPECT_EQ(reader->comBaud.load(), 38400u);
    EXPECT_EQ(Status(4).baudIndex, 3);
    EXPECT_EQ(osdp->GetDeviceDetails(4)->baudRate, 38400u);
    EXPECT_EQ(osdp->GetDefinition(4)->baudRate, 38400u);
    osdp->ApplyDefinitions({Definition(4, 2, 38400)});
    EXPECT_EQ(reader->ReceivedOf(0x6E).size(), 1u);

    // Applying no readers removes them and still reports.
    recorder->Clear();
    osdp->ApplyDefinitions({});
    EXPECT_TRUE(osdp->Engine()->ReaderAddresses().empty());
    EXPECT_FALSE(osdp->GetDeviceDetails(4));
    EXPECT_TRUE(recorder->Saw("applied"));
}

TEST(OsdpScan, VisitsTheUnconfiguredAddressesUpToElevenAndIdentifiesWhatAnswers)
{
    DebugLog::Instance().SetWriteOnExit(false);
    SimBus bus;
    bus.Add(5, false, 0x55);
    auto line = std::make_shared<MemoryLine>(bus);
    auto engine = std::make_shared<OsdpImpl>(line);
    auto recorder = std::make_shared<Recorder>();
    OsdpController manager(recorder, engine);
    manager.ApplyDefinitions({OsdpReadersTest::Definition(0, 0), OsdpReadersTest::Definition(1, 1)});
    ASSERT_TRUE(manager.Initialize());
    manager.StartScan();
    EXPECT_EQ(manager.ScanAddress(), 2);
    ASSERT_TRUE(WaitFor([&] { return manager.ScanAddress() == OsdpController::kScanEnd; }));
    EXPECT_TRUE(recorder->Saw("identified 5 85"));
    std::vector<uint8_t> seen = bus.Addresses();
    for (uint8_t a = 2; a < 12; ++a)
        EXPECT_NE(std::find(seen.begin(), seen.end(), a), seen.end()) << int(a);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), 12), seen.end());
    EXPECT_EQ(engine->ReaderAddresses(), (std::vector<uint8_t>{0, 1}));
    manager.Stop();

    // Every scanned address configured: no scan.
    OsdpController::DefinitionList all;
    for (uint8_t a = 0; a < 12; ++a)
        all.push_back(OsdpReadersTest::Definition(a, a % 16));
    manager.ApplyDefinitions(all);
    manager.StartScan();
    EXPECT_EQ(manager.ScanAddress(), OsdpController::kScanEnd);
    EXPECT_EQ(engine->ReaderAddresses().size(), 12u);
}

TEST_F(OsdpReadersTest, DefinitionsFileIsWrittenByteForByteAndADamagedOneIsRefused)
{
    auto b = Definition(9, 3, 19200);
    auto a = Definition(1, 0);
    osdp->ApplyDefinitions({b, a});
    ASSERT_TRUE(osdp->Save("/RamDisk/"));
    const std::string path = root + "/RamDisk/OsdpReaders.DAT";
    Bytes payload;
    PutLe32(payload, 35);
    PutLe32(payload, 28);
    for (auto& d : {a, b}) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(d.get());
        payload.insert(payload.end(), p, p + 28);
    }
    const Bytes expected = WithTrailer(payload);
    EXPECT_EQ(FileBytes(path), expected);
    // Bytes 8..: serial, address, reader, 0, 0, rate, times, conditions.
    EXPECT_EQ(Bytes(expected.begin() + 8, expected.begin() + 24),
              (Bytes{0x01, 0x10, 0, 0, 1, 0, 0, 0, 0x80, 0x25, 0, 0, 250, 0, 50, 0}));

    OsdpController other(nullptr, std::make_shared<OsdpImpl>(nullptr));
    ASSERT_TRUE(other.Load("/RamDisk/"));
    ASSERT_EQ(other.GetDefinitions().size(), 2u);
    EXPECT_EQ(memcmp(other.GetDefinition(9).get(), b.get(), 28), 0);

    Bytes flipped = expected;
    flipped[20] ^= 1;
    Bytes wrongSize, wrongType, partial;
    PutLe32(wrongSize, 35);
    PutLe32(wrongSize, 27);
    wrongSize.insert(wrongSize.end(), payload.begin() + 8, payload.end());
    PutLe32(wrongType, 34);
    wrongType.insert(wrongType.end(), payload.begin() + 4, payload.end());
    partial.assign(payload.begin(), payload.end() - 4);
    const struct {
        const char* what;
        Bytes file;
    } damaged[] = {
        {"bad checksum", flipped},
        {"record size 27", WithTrailer(wrongSize)},
        {"component type 34", WithTrailer(wrongType)},
        {"part of a record", WithTrailer(partial)},
        {"empty", Bytes()},
    };
    for (const auto& c : damaged) {
        WriteFile(path, c.file);
        EXPECT_FALSE(other.Load("/RamDisk/")) << c.what;
        EXPECT_EQ(other.GetDefinitions().size(), 2u) << c.what;
    }
    std::filesystem::remove(path);
    EXPECT_FALSE(other.Load("/RamDisk/"));
}
