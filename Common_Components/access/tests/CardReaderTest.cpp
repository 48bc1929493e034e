/*
 * Feeds reader data to the controller as events and checks what the readers make of it: card
 * reads, keys, tamper reports, reply values, raw captures and keypad actions, plus the saved
 * configuration file. The fixture creates the readers, applies their configurations and installs
 * their handlers on the controller, so an event built by ReaderData takes the dispatch path from
 * controller to reader. Results come back through the event queue, which TakeEvents empties, or
 * through hooks that the tests fill with recording lambdas. Those hooks are shared static state,
 * so they are reset before and after each test.
 */
#include <fstream>
#include "access/CCardReader.h"
#include "access/DriverFileIo.h"
#include "access/tests/CardDriverFixture.h"

namespace {

class CardReaderTest : public CardDriverTest {
protected:
    void SetUp() override
    {
        CardDriverTest::SetUp();
        // The co-processor takes every channel set-up: readers 1-4 get ready drivers.
        GetCardDriverHooks().coProcessorEnabled = [] { return true; };
        GetCardDriverHooks().configureReaderChannel = [](unsigned, uint8_t, uint8_t, uint8_t, uint8_t) {
            return true;
        };
        // Start from empty hooks, then set the door event recorder before any reader exists, so
        // nothing posted during creation or configuration is missed.
        CCardReader::Hooks() = CardReaderHooks();
        CCardReader::Hooks().postDoorEvent = [this](unsigned door, unsigned code) {
            doorEvents.push_back({door, code});
        };
        // The order matters: configurations are applied to existing readers, and events are routed
        // to them only once they are set up.
        CCardReader::CreateReaders();
        CCardReader::ApplyAllConfigurations();
        CCardReader::InstallHandlers(controller.get());
    }

    void TearDown() override
    {
        // Detach the handlers first so the controller cannot reach a deleted reader. The hooks are
        // reset because postDoorEvent holds this fixture's address.
        CCardReader::RemoveHandlers(controller.get());
        CCardReader::DeleteReaders();
        CCardReader::Hooks() = CardReaderHooks();
        CardDriverTest::TearDown();
    }

    // Builds the event a reader sends: sub carries the reader number counted from 0, the payload
    // its raw bytes. Bytes after the 32nd are cut off, and a shorter payload is followed by zeros.
    static ControllerEvent ReaderData(unsigned reader, const std::vector<uint8_t>& bytes)
    {
        ControllerEvent e = {};
        e.type = CONTROLLER_EVENT_READER_DATA;
        e.sub = static_cast<uint16_t>(reader);
        memcpy(e.payload, bytes.data(), bytes.size() < 32 ? bytes.size() : 32);
        return e;
    }

    // The keys (event 10) posted, as (door, key).
    std::vector<std::pair<unsigned, uint64_t>> Keys()
    {
        // Taking the events empties the queue, so each call sees only the keys since the last one;
        // events of other types are dropped.
        std::vector<std::pair<unsigned, uint64_t>> keys;
        for (const ControllerEvent& e : TakeEvents())
            if (e.type == CONTROLLER_EVENT_KEYPAD_KEY)
                keys.push_back({e.sub, e.value});
        return keys;
    }

    std::vector<std::pair<unsigned, unsigned>> doorEvents;
};

}  // namespace

TEST_F(CardReaderTest, CardDataGoesToTheDriverThroughTheControllerEvent)
{
    // Worked value: dropping the first and last of the 26 bits (the parity bits) from 0x2F623AE
    // leaves 0x7B11D7, which is 8065495, or facility 123 (0x7B) and card 4567 (0x11D7).
    controller->ProcessControllerEvent(ReaderData(2, WiegandFrame(26, 0x2F623AE)));
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_CARD_READ);
    EXPECT_EQ(events[0].sub, 2);
    EXPECT_EQ(events[0].value, 8065495u);

    // Readers without a co-processor channel have no ready driver: logged, door counted from 1.
    DebugLog::Instance().SetLevel(5);
    controller->ProcessControllerEvent(ReaderData(6, WiegandFrame(26, 0x2F623AE)));
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_NE(LogText().find("Driver Not Ready for Door 7\n"), std::string::npos);

    // An unknown reader is refused.
    controller->ProcessControllerEvent(ReaderData(16, WiegandFrame(26, 0x2F623AE)));
    // Reader 15 is the last one, so 16 is the first number out of range, and 0xFFFF is the largest
    // that sub can hold.
    controller->ProcessControllerEvent(ReaderData(0xFFFF, WiegandFrame(26, 0x2F623AE)));
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(CardReaderTest, KeysOfBothKeypadKinds)
{
    CCardReader* reader = CCardReader::GetReader(0);
    ReaderConfiguration config;
    reader->GetConfiguration(&config);
    // Only the keypad type differs from the current configuration, so the cases below depend on
    // the type 1 key table alone.
    config.keypadType = 1;
    reader->SetConfiguration(config, true);
    TakeEvents();
    // A leading 5 marks a Wiegand key: the low nibble is the key, the high nibble must be its
    // complement. In 0x5A the key is 10 and 5 is its complement, giving '*'; in 0x5B key 11 would
    // need 4, so it is dropped. A leading 4 marks a single key without that check: 0xFC has low
    // nibble 12, which posts 1.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::pair<unsigned, uint64_t>> keys;
    } cases[] = {
        {"Wiegand key '*' with its complement", {5, 0x5A}, {{0, '*'}}},
        {"not a complement: dropped", {5, 0x5B}, {}},
        {"Wiegand key 7", {5, 0x87}, {{0, '7'}}},
        {"one key '#'", {4, 0, 0x0B}, {{0, '#'}}},
        {"one key 12", {4, 0, 0xFC}, {{0, 1}}},
        {"one key 14 posts 0", {4, 0, 14}, {{0, 0}}},
        {"Wiegand tamper key is not posted", {5, 0x0F}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->ProcessControllerEvent(ReaderData(0, c.bytes));
        EXPECT_EQ(Keys(), c.keys);
    }

    // Type 0 translates by another table: raw key 3 becomes '5', and raw key 6 has no character
    // and gives 0.
    config.keypadType = 0;
    reader->SetConfiguration(config, true);
    TakeEvents();
    controller->ProcessControllerEvent(ReaderData(0, {4, 0, 3}));
    EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, uint64_t>>{{0, '5'}}));
    EXPECT_EQ(reader->TranslateKey(6), 0);
    EXPECT_EQ(reader->TranslateKey(1), '1');
}

// Raw keys 15 and 14 are tamper on and off, so TranslateKey gives 0 and posts a door event only
// when the state differs from the last one. The run 15, 15, 14, 14, 15 therefore gives 51, 52, 51,
// with each repeat silent.
TEST_F(CardReaderTest, TamperReportsOnlyChanges)
{
    CCardReader* reader = CCardReader::GetReader(1);
    for (uint8_t raw : {15, 15, 14, 14, 15})
        EXPECT_EQ(reader->TranslateKey(raw), 0);
    EXPECT_EQ(doorEvents, (std::vector<std::pair<unsigned, unsigned>>{{1, 51}, {1, 52}, {1, 51}}));
    EXPECT_EQ(reader->GetTamperState(), 1);
}

TEST_F(CardReaderTest, PairedReaderKeysGoToTheDoorFourHigher)
{
    controller->definition.pairedReaders = 1;
    ReaderConfiguration twelveKeys = {};
    twelveKeys.keypadType = 1;
    for (unsigned door : {0u, 1u})
        CCardReader::GetReader(door)->SetConfiguration(twelveKeys, true);
    TakeEvents();
    std::vector<unsigned> asked;
    // The reader asks about the door four higher than its own, and only door 5 agrees. Reader 1
    // thus posts '3', matching the high nibble, for door 5; reader 0 is turned down for door 4 and
    // posts the low nibble 12 as key 1 under its own door.
    CCardReader::Hooks().pairedAccess = [&](unsigned door) {
        asked.push_back(door);
        return door == 5;
    };
    controller->ProcessControllerEvent(ReaderData(1, {5, 0x3C}));   // low 12, high 3
    EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, uint64_t>>{{5, '3'}}));
    controller->ProcessControllerEvent(ReaderData(0, {5, 0x3C}));
    EXPECT_EQ(Keys(), (std::vector<std::pair<unsigned, uint64_t>>{{0, 1}}));
    EXPECT_EQ(asked, (std::vector<unsigned>{5, 4}));
}

TEST_F(CardReaderTest, ReplyWaitAndRawCaptureSwallowOneRead)
{
    CCardReader* reader = CCardReader::GetReader(3);
    reader->SetReplyWait(true);
    // The reply follows the length byte with its low byte first: 0x34, 0x12 reads as 0x1234.
    // Taking it ends the wait and no card event is posted.
    controller->ProcessControllerEvent(ReaderData(3, {13, 0x34, 0x12}));
    EXPECT_FALSE(reader->IsReplyWait());
    EXPECT_EQ(reader->GetReplyValue(), 0x1234);
    EXPECT_TRUE(TakeEvents().empty());

    bool capture = true;
    std::vector<RawCardCapture> captured;
    CCardReader::Hooks().rawCaptureMode = [&] { return capture; };
    // The reader ends the mode through this hook after one capture; without it the later read
    // would be captured too.
    CCardReader::Hooks().clearRawCaptureMode = [&] { capture = false; };
    CCardReader::Hooks().reportRawCardData = [&](const RawCardCapture& c) { captured.push_back(c); };
    controller->ProcessControllerEvent(ReaderData(3, WiegandFrame(26, 0x2F623AE)));
    EXPECT_TRUE(TakeEvents().empty());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].door, 3);
    EXPECT_EQ(captured[0].flags, 0);
    // Length counts bits and count the bytes that hold them: 26 bits need 4 bytes. They are stored
    // lowest byte first, so 0x02F623AE starts with 0xAE.
    EXPECT_EQ(captured[0].length, 26);
    EXPECT_EQ(captured[0].count, 4);
    const uint8_t bytes[4] = {0xAE, 0x23, 0xF6, 0x02};
    EXPECT_EQ(memcmp(captured[0].bytes, bytes, 4), 0);
    // The next read is decoded again.
    controller->ProcessControllerEvent(ReaderData(3, WiegandFrame(26, 0x2F623AE)));
    EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(CardReaderTest, RawCaptureOfClockAndDataReads)
{
    CCardReader* reader = CCardReader::GetReader(2);
    DriverRecord r;
    memset(&r, 0, sizeof(r));
    r.type = 0x60;
    r.u.clockData.format1.options = 10;
    r.u.clockData.format1.maxDigits = 40;
    SetDriverName(r, "Clock and data");
    SealDriverRecord(r);
    // The record is applied straight to the reader's driver, because the raw report takes another
    // form for clock-and-data formats than for Wiegand.
    reader->Driver().ApplyDriver(r, 0, false);
    ASSERT_EQ(reader->Driver().GetDriverType(), 3);
    std::vector<RawCardCapture> captured;
    CCardReader::Hooks().reportRawCardData = [&](const RawCardCapture& c) { captured.push_back(c); };
    // The low six bits of the code are the digit count and the upper two show up in the flags. Two
    // digits share a byte, rounded up: 15 digits give 8 bytes and 12 give 6. A count of 63 stops
    // at 31 bytes instead of 32.
    struct Case {
        uint8_t code;
        uint8_t flags, length, count;
    } cases[] = {
        {15, 0x10, 15, 8},
        {0x40 | 12, 0x30, 12, 6},
        {0x80 | 63, 0xD0, 63, 31},
    };
    for (const Case& c : cases) {
        ControllerEvent e = ReaderData(2, {c.code, 1, 2, 3});
        // Called directly, so the capture mode hook plays no part here.
        reader->ReportRawCardData(e);
        ASSERT_FALSE(captured.empty());
        EXPECT_EQ(captured.back().flags, c.flags) << int(c.code);
        EXPECT_EQ(captured.back().length, c.length) << int(c.code);
        EXPECT_EQ(captured.back().count, c.count) << int(c.code);
    }
}

TEST_F(CardReaderTest, KeypadAndActivations)
{
    CCardReader* reader = CCardReader::GetReader(0);
    ReaderConfiguration config = {};
    config.keypadPresent = 1;
    config.keys[1] = {'5', 1, 1, 9};
    reader->SetConfiguration(config, true);
    EXPECT_FALSE(reader->IsReady());   // no keypad can be made yet
    std::vector<unsigned> made;
    CCardReader::Hooks().createKeypad = [&](unsigned door) {
        made.push_back(door);
        // The reader becomes ready once the hook returns a non-null pointer; the delete hook here
        // only records the call and does not touch it.
        return reinterpret_cast<CKeypad*>(0x10);
    };
    CCardReader::Hooks().deleteKeypad = [&](CKeypad*) { made.push_back(100); };
    reader->ApplyConfiguration();
    EXPECT_TRUE(reader->IsReady());
    // Applying again keeps the existing keypad: made holds one creation for door 0 and then 100,
    // the mark for the deletion that clearing keypadPresent causes.
    reader->ApplyConfiguration();
    config.keypadPresent = 0;
    reader->SetConfiguration(config, true);
    EXPECT_EQ(made, (std::vector<unsigned>{0, 100}));
    EXPECT_EQ(reader->GetKeyCode(1), '5');

    std::vector<std::tuple<char, unsigned, unsigned>> actions;
    CCardReader::Hooks().relayEventAction = [&](unsigned n, bool, unsigned s) { actions.push_back({'r', n, s}); };
    CCardReader::Hooks().relayGroupEventAction = [&](unsigned n, bool, unsigned s) { actions.push_back({'g', n, s}); };
    // Key 1 posts door event 31 and acts on relay 9 and relay group 9. Key 4 has an all-zero entry
    // and adds nothing.
    reader->ActivateKeypadKey(1);
    reader->ActivateKeypadKey(4);
    EXPECT_EQ(doorEvents, (std::vector<std::pair<unsigned, unsigned>>{{0, 31}}));
    EXPECT_EQ(actions, (std::vector<std::tuple<char, unsigned, unsigned>>{{'r', 9, 287}, {'g', 9, 287}}));
}

TEST_F(CardReaderTest, CardReadersFileRoundTripAndRefusals)
{
    ReaderConfiguration config = {};
    config.cardReader = 1;
    config.twoCardSchedule = 7;
    config.keys[3].number = 200;
    CCardReader::GetReader(15)->SetConfiguration(config, false);
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
    EXPECT_EQ(events[0].sub, 6);
    ASSERT_TRUE(controller->SaveComponentTypeById(6, 0));

    std::string path = root + "/RamDisk/CardReaders.DAT";
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An 8-byte header, sixteen records of 22 bytes and a 4-byte checksum make 364 bytes. Reader
    // 15 comes last, so its second byte, twoCardSchedule, is at 8 + 15 * 22 + 1 = 339.
    ASSERT_EQ(file.size(), 8u + 16 * 22 + 4);
    EXPECT_EQ(file[0], 6);
    EXPECT_EQ(file[4], 22);
    EXPECT_EQ(file[8 + 15 * 22 + 1], 7);

    // Clear all readers so the values checked next can only come from the file.
    for (unsigned i = 0; i < 16; ++i)
        CCardReader::GetReader(i)->ResetConfiguration();
    ASSERT_TRUE(CCardReader::LoadCardReaders());
    ReaderConfiguration back;
    CCardReader::GetReader(15)->GetConfiguration(&back);
    EXPECT_EQ(memcmp(&back, &config, sizeof(config)), 0);
    CCardReader::GetReader(0)->GetConfiguration(&back);
    EXPECT_EQ(back.keypadType, 0);

    // Adds a matching checksum, low byte first, so that a refusal is due to the changed payload
    // and not to the trailer.
    auto writeWithTrailer = [&](std::vector<uint8_t> payload) {
        uint32_t sum = driver_file_io::ChecksumOf(payload.data(), payload.size());
        for (int i = 0; i < 4; ++i)
            payload.push_back(static_cast<uint8_t>(sum >> (8 * i)));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    };
    std::vector<uint8_t> payload(file.begin(), file.end() - 4);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    } cases[] = {
        {"one record short", [](std::vector<uint8_t>& p) { p.resize(p.size() - 22); }},
        {"one byte long", [](std::vector<uint8_t>& p) { p.push_back(0); }},
        {"wrong type", [](std::vector<uint8_t>& p) { p[0] = 7; }},
        {"wrong record size", [](std::vector<uint8_t>& p) { p[4] = 23; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> p = payload;
        c.change(p);
        writeWithTrailer(p);
        EXPECT_FALSE(CCardReader::LoadCardReaders()) << c.what;
    }
    file[20] ^= 1;   // the trailer no longer matches
    {
        // The block closes the stream, which writes out the buffered bytes before the load reads
        // them.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    EXPECT_FALSE(CCardReader::LoadCardReaders());
    std::filesystem::remove(path);
    EXPECT_FALSE(CCardReader::LoadCardReaders());
    // After all these refusals reader 15 still has the values of the good load: a failed load
    // leaves the configuration as it was.
    CCardReader::GetReader(15)->GetConfiguration(&back);
    EXPECT_EQ(memcmp(&back, &config, sizeof(config)), 0);
}
