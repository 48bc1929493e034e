/*
 * Drives keypads through a simulated controller and checks what a key sequence turns into: a PIN
 * event, an access report, a door event, a lock-out or a duress event. Keys are posted as
 * controller events and reach the keypad of their reader, and a completed PIN goes on to the
 * access decision, whose reports the bench collects. Countdowns run down as a test advances bench
 * time, and each keypad tick finds its keypad by an owner number. A test configures reader 0
 * before it sends keys, and takes out old reports and events first where it goes on to count new
 * ones.
 */
#include <cstring>
#include <string>
#include "AccessBench.h"
#include "access/CCardReader.h"
#include "access/CKeypad.h"
#include "access/KeypadRegistration.h"
#include "platform/CHandleTable.h"
#include "platform/DebugLog.h"

namespace {

const CardNumber kCard = 0x123456;

// The access bench with the real readers and keypads registered: keys go
// in as controller event 10, keypad ticks come from the bench's timers.
class KeypadTest : public AccessBench {
public:
    void SetUp() override
    {
        AccessBench::SetUp();
        ControllerDefinition& def = controller->definition;
        def.pinLength = 4;
        def.pinEntryTime = 15;
        def.duressWindow = 5;
        def.duressKey = '*';
        def.restartKey = '#';
        def.wrongPinEntries = 0;
        def.keypadLockoutMinutes = 1;
        def.keypadLockoutSecond = 10;
        access->Services().readerConfiguration = nullptr;
        access->Services().keypad = nullptr;
        // The hooks are static and so shared by all readers and tests. They start from their
        // defaults here, and the one hook set below stores door events as pairs of door and code
        // instead of posting them.
        CCardReader::Hooks() = CardReaderHooks();
        CCardReader::Hooks().postDoorEvent = [this](unsigned door, unsigned code) {
            readerDoorEvents.push_back({door, code});
        };
        CCardReader::CreateReaders();
        ASSERT_TRUE(RegisterKeypads(controller.get(), access.get(), timers.get()));
        controller->SetEventObserver([this](const ControllerEvent& e) { seen.push_back(e); });
        AccessDoor();
    }
    // The observer and the hook both capture this fixture, so both are dropped here; an event that
    // came later would write into vectors that no longer exist. The readers are deleted while the
    // keypads are still registered, the reverse of the order in SetUp.
    void TearDown() override
    {
        controller->SetEventObserver(nullptr);
        CCardReader::DeleteReaders();
        UnregisterKeypads(controller.get(), access.get());
        CCardReader::Hooks() = CardReaderHooks();
        AccessBench::TearDown();
    }
    // A keypad tick whose owner RouteKeypadTimer does not know goes on to the bench, like every
    // timer of another kind.
    void Deliver(const TimerMessage& m) override
    {
        if (m.kind != kTimerKeypad || !RouteKeypadTimer(m.owner))
            AccessBench::Deliver(m);
    }

    // Reader 0: keypad (12-key unless fiveKey), reads cards when cardReader.
    CKeypad* Configure(bool cardReader, bool fiveKey = false, uint8_t option = 0)
    {
        ReaderConfiguration config = {};
        config.cardReader = cardReader ? 1 : 0;
        config.keypadPresent = 1;
        config.keypadType = fiveKey ? 0 : 1;
        config.option = option;
        config.cardPlusPinSchedule = 5;
        CCardReader* reader = CCardReader::GetReader(0);
        reader->SetConfiguration(config, true);
        // Draining here handles events the new configuration has queued, so they do not mix with
        // the keys a test sends next.
        Drain();
        return reader->GetKeypad();
    }
    // The PIN is packed with four bits for each digit, so the keys 4711 match 0x4711. With
    // needsPin the card alone is not enough and the door waits for the keypad.
    void AddCard(BcdPin pin, bool needsPin)
    {
        CardRecord r = Card(kCard, 1);
        r.pin = pin;
        r.flags = needsPin ? kCardFlagNeedsPin : 0;
        Add(r);
    }
    void Keys(const char* keys, uint8_t reader = 0)
    {
        // The loop ends at the zero byte, so key code 0 cannot be sent this way. The cast keeps a
        // negative char from being sign-extended into a large event value.
        for (const char* k = keys; *k; ++k)
            Post(CONTROLLER_EVENT_KEYPAD_KEY, reader, static_cast<uint8_t>(*k));
    }
    void Tick(unsigned seconds)
    {
        RunAccess(seconds);
        Drain();
    }
    std::vector<ControllerEvent> Seen(uint16_t type)
    {
        std::vector<ControllerEvent> out;
        for (const ControllerEvent& e : seen)
            if (e.type == type)
                out.push_back(e);
        return out;
    }
    std::vector<EventRecord> RawRecords()
    {
        std::vector<EventRecord> out;
        EventRecord r;
        // Reading goes on until no record is left; whole records are kept because the PIN test
        // searches their raw bytes.
        while (events->ReadNextEvent(r))
            out.push_back(r);
        return out;
    }

    std::vector<ControllerEvent> seen;
    std::vector<std::pair<unsigned, unsigned>> readerDoorEvents;
};

bool Contains(const uint8_t* data, size_t size, const uint8_t* needle, size_t length)
{
    // Adding length to i, rather than subtracting it from size, keeps the unsigned arithmetic from
    // wrapping when the needle is longer than the data; the loop then does not run and the result
    // is false.
    for (size_t i = 0; i + length <= size; ++i)
        if (memcmp(data + i, needle, length) == 0)
            return true;
    return false;
}

}  // namespace

TEST_F(KeypadTest, PinOfTheConfiguredLengthGoesToTheDecision)
{
    struct Case {
        uint8_t length;
        const char* keys;
        uint64_t value;
    };
    // Each key becomes one hexadecimal digit of the value, so 908172 is expected as 0x908172 and
    // not as the decimal number.
    const Case cases[] = {{4, "1234", 0x1234}, {6, "908172", 0x908172}, {1, "7", 0x7}};
    for (const Case& c : cases) {
        RunAccess(13);
        cards->DeleteAllCards(false);
        cards->FreeDeletedCards();
        controller->definition.pinLength = c.length;
        CKeypad* keypad = Configure(false);
        ASSERT_NE(keypad, nullptr);
        AddCard(static_cast<BcdPin>(c.value), false);
        // Taking the reports out here leaves OneReport below with just the report this round's PIN
        // causes.
        Reports();
        seen.clear();
        std::string keys = c.keys;
        // All keys but the last must leave the entry open. For the length 1 this string is empty,
        // so no key is sent and the expected digit count is 0.
        Keys(keys.substr(0, keys.size() - 1).c_str());
        EXPECT_TRUE(Seen(CONTROLLER_EVENT_PIN_ENTERED).empty()) << c.keys;
        EXPECT_EQ(keypad->GetDigitCount(), c.length - 1) << c.keys;
        Keys(keys.substr(keys.size() - 1).c_str());
        std::vector<ControllerEvent> pins = Seen(CONTROLLER_EVENT_PIN_ENTERED);
        ASSERT_EQ(pins.size(), 1u) << c.keys;
        EXPECT_EQ(pins[0].value, c.value) << c.keys;
        EXPECT_EQ(pins[0].sub, 0) << c.keys;
        EXPECT_TRUE(keypad->IsEntryClear()) << c.keys;
        AccessReport granted = OneReport();
        EXPECT_EQ(granted.status(), ACCESS_GRANTED) << c.keys;
        EXPECT_EQ(granted.number, kCard) << c.keys;
        EXPECT_TRUE(doors[0]->IsUnlocked()) << c.keys;
    }
}

TEST_F(KeypadTest, CardPlusPinWaitAndItsTimeOut)
{
    CKeypad* keypad = Configure(true);
    AddCard(0x4711, true);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_WAITING_KEYPAD);
    EXPECT_TRUE(keypad->IsPinWaitFlagSet());
    EXPECT_EQ(keypad->GetEntryCountdown(), 15) << "time for the first digit";
    // The first digit replaces the long wait of 15 with the shorter one of 5, which each further
    // digit starts again.
    Keys("47");
    EXPECT_EQ(keypad->GetEntryCountdown(), 5) << "time between digits";
    Tick(4);
    EXPECT_TRUE(Reports().empty());
    // The fifth second takes the countdown from 1 to 0, and that step ends the wait for the card.
    Tick(1);
    AccessReport timeout = OneReport();
    EXPECT_EQ(timeout.status(), ACCESS_TIMEOUT_KEYPAD);
    EXPECT_EQ(timeout.number, kCard) << "the time-out names the waiting card";
    EXPECT_EQ(Seen(CONTROLLER_EVENT_KEYPAD_TIMEOUT).size(), 1u);
    EXPECT_FALSE(access->IsWaitingForPin(0));
    EXPECT_FALSE(keypad->IsPinWaitFlagSet());
    EXPECT_TRUE(keypad->IsEntryClear());

    // The wait for the first digit times out as well; then the right PIN opens.
    Present(kCard);
    Reports();
    Tick(15);
    EXPECT_EQ(OneReport().status(), ACCESS_TIMEOUT_KEYPAD);
    Tick(3);
    Present(kCard);
    Reports();
    Keys("4711");
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
    EXPECT_TRUE(doors[0]->IsUnlocked());
}

TEST_F(KeypadTest, TimeOutInAnEntryBlocksTheKeypadForTwoUnits)
{
    CKeypad* keypad = Configure(false);
    AddCard(0x4711, false);
    Keys("47");
    // Five seconds without a key end the entry. No card is waiting, so there is no time-out event;
    // the two digits are dropped and the keypad is blocked with a countdown of 2.
    Tick(5);
    EXPECT_TRUE(Seen(CONTROLLER_EVENT_KEYPAD_TIMEOUT).empty()) << "no PIN was awaited after a card";
    EXPECT_TRUE(keypad->IsEntryBlocked());
    EXPECT_EQ(keypad->GetDigitCount(), 0);
    EXPECT_EQ(keypad->GetEntryCountdown(), 2);
    Tick(1);
    Keys("4");   // a digit while blocked only restarts the countdown
    EXPECT_TRUE(keypad->IsEntryBlocked());
    EXPECT_EQ(keypad->GetDigitCount(), 0);
    EXPECT_EQ(keypad->GetEntryCountdown(), 5);
    Tick(5);
    EXPECT_TRUE(keypad->IsEntryClear());
    EXPECT_EQ(keypad->GetEntryCountdown(), 0);
    // All four digits are needed again, since neither the 47 from before the time-out nor the 4
    // typed during the block was kept.
    Keys("4711");
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
}

TEST_F(KeypadTest, RestartKeyClearsTheEntry)
{
    CKeypad* keypad = Configure(true);
    AddCard(0x4711, true);
    Present(kCard);
    Reports();
    Tick(3);
    Keys("12");
    // The calls are cleared after the digits, so the comparison below sees what the restart key
    // alone causes.
    outputs.calls.clear();
    Keys("#");
    EXPECT_EQ(keypad->GetDigitCount(), 0);
    EXPECT_EQ(keypad->GetEntryCountdown(), 15) << "a PIN wait starts again";
    EXPECT_EQ(outputs.calls, (std::vector<OutputCall>{{0, 3, true}}));
    Keys("4711");
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);

    // Without a PIN wait only the time between digits restarts.
    RunAccess(13);
    Configure(false);
    Keys("9");
    outputs.calls.clear();
    Keys("#");
    EXPECT_TRUE(keypad->IsEntryClear());
    EXPECT_EQ(keypad->GetEntryCountdown(), 5);
    EXPECT_TRUE(outputs.calls.empty());
    // Had the 9 been kept, the fourth digit would have completed 9471, a wrong code, and the last
    // 1 would have started a new entry.
    Keys("4711");
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED) << "the digits before the restart are gone";
}

TEST_F(KeypadTest, WrongCodesLockTheKeypadOutForItsTime)
{
    controller->definition.wrongPinEntries = 3;
    CKeypad* keypad = Configure(false);
    AddCard(0x4711, false);
    // Wrong codes are forgotten after the second lock-out value.
    Keys("11112222");
    // Eight digits at a PIN length of 4 are two wrong codes, one short of the limit of 3. Ten
    // seconds, the value of keypadLockoutSecond, then take the count back to 0.
    EXPECT_EQ(keypad->GetWrongCodeCount(), 2);
    Tick(10);
    EXPECT_EQ(keypad->GetWrongCodeCount(), 0);

    Reports();
    // DoorEvents is compared as a whole list, so old records are removed here; the unlock below
    // adds 29 behind the 28 from the lock-out.
    records.clear();
    Keys("111122223333");
    EXPECT_TRUE(keypad->IsLockedOut());
    EXPECT_EQ(Seen(CONTROLLER_EVENT_KEYPAD_LOCKED).size(), 1u);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{28}));
    // The same countdown serves both purposes: it forgets wrong codes below the limit, and once
    // the limit is reached it runs for the lock-out time, 1 minute or 60 seconds.
    EXPECT_EQ(keypad->GetWrongCodeCountdown(), 60u);
    Reports();
    Keys("4711");
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_KEYPAD_LOCKED) << "a fourth code, even the right one";
    EXPECT_FALSE(doors[0]->IsUnlocked());
    EXPECT_EQ(keypad->GetWrongCodeCount(), 3) << "no counting while locked out";

    Tick(59);
    EXPECT_TRUE(keypad->IsLockedOut());
    Tick(1);
    EXPECT_FALSE(keypad->IsLockedOut());
    EXPECT_EQ(keypad->GetWrongCodeCount(), 0);
    EXPECT_EQ(Seen(CONTROLLER_EVENT_KEYPAD_UNLOCKED).size(), 1u);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{28, 29}));
    Reports();
    Keys("4711");
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);

    // The host ends a lock-out at once.
    RunAccess(13);
    Keys("111122223333");
    ASSERT_TRUE(keypad->IsLockedOut());
    // ResetLockout clears the countdown at once, but its unlock event is seen after the queue is
    // drained. The expected count is 2 because seen still holds the event from the lock-out that
    // ran out by itself.
    keypad->ResetLockout();
    Drain();
    EXPECT_FALSE(keypad->IsLockedOut());
    EXPECT_EQ(keypad->GetWrongCodeCountdown(), 0u);
    EXPECT_EQ(Seen(CONTROLLER_EVENT_KEYPAD_UNLOCKED).size(), 2u);

    // A lock-out of many minutes keeps its whole length.
    controller->definition.keypadLockoutMinutes = 2000;
    Keys("111122223333");
    // 2000 minutes are 120000 seconds, more than the 65535 that 16 bits can hold, so the countdown
    // needs a wider type.
    EXPECT_EQ(keypad->GetWrongCodeCountdown(), 120000u);
}

TEST_F(KeypadTest, DuressKeyOnlyInTheWindowAfterAnAccess)
{
    controller->definition.keypadWaitAfterGrant = 1;
    // The same steps run with the reader option on and then off. A grant opens the duress window
    // just with the option on; with it off the star key has no effect even right after the access.
    for (uint8_t option : {1, 0}) {
        RunAccess(13);
        CKeypad* keypad = Configure(true, false, option);
        cards->DeleteAllCards(false);
        cards->FreeDeletedCards();
        AddCard(0, false);
        seen.clear();
        Keys("*");
        EXPECT_TRUE(Seen(CONTROLLER_EVENT_DURESS).empty()) << "no window before an access";
        Present(kCard);
        EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
        EXPECT_EQ(keypad->IsKeypadInUse(), option != 0);
        Keys("*");
        std::vector<ControllerEvent> duress = Seen(CONTROLLER_EVENT_DURESS);
        ASSERT_EQ(duress.size(), option != 0 ? 1u : 0u) << int(option);
        if (option != 0) {
            EXPECT_EQ(duress[0].sub, 0);
        }
        EXPECT_FALSE(keypad->IsKeypadInUse());
        // The star before this one closed the window, so the count of duress events must stay as
        // it was: 1 with the option, 0 without.
        Keys("*");
        EXPECT_EQ(Seen(CONTROLLER_EVENT_DURESS).size(), duress.size()) << "the window ends with its first key";
    }
    // The window also closes when its time runs out.
    RunAccess(13);
    CKeypad* keypad = Configure(true, false, 1);
    // The card added in the last round of the loop is still stored, so presenting it opens the
    // window again, this time for the full 5 seconds of duressWindow.
    Present(kCard);
    ASSERT_TRUE(keypad->IsKeypadInUse());
    Tick(5);
    EXPECT_FALSE(keypad->IsKeypadInUse());
    seen.clear();
    Tick(2);
    Keys("*");
    EXPECT_TRUE(Seen(CONTROLLER_EVENT_DURESS).empty());
}

TEST_F(KeypadTest, KeysOutOfRangeAreRefused)
{
    CKeypad* keypad = Configure(false);
    struct Case {
        uint16_t reader;
        uint64_t value;
    };
    // Reader 1 has no keypad configured here, and 16 and 0xFFFF are out of range. The value 0x131
    // has the low byte of key 1, so a handler that cut it to eight bits before checking would
    // accept it.
    const Case refused[] = {{16, '1'}, {0xFFFF, '1'}, {1, '1'}, {0, 0}, {0, 3}, {0, 'A'}, {0, 0x131}, {0, 0xFF}};
    for (const Case& c : refused) {
        ControllerEvent e = {};
        e.type = CONTROLLER_EVENT_KEYPAD_KEY;
        e.sub = c.reader;
        e.value = c.value;
        EXPECT_FALSE(DispatchKeypadKey(e)) << c.reader << " " << c.value;
        // The event goes in a second time by the controller's own path, so a refused key must
        // leave no digit and no running countdown by either way.
        controller->ProcessControllerEvent(e);
        EXPECT_TRUE(keypad->IsEntryClear()) << c.reader << " " << c.value;
        EXPECT_EQ(keypad->GetEntryCountdown(), 0) << c.reader << " " << c.value;
    }
    const uint8_t accepted[] = {'0', '9', '*', '#', 1, 2};
    for (uint8_t key : accepted) {
        ControllerEvent e = {};
        e.type = CONTROLLER_EVENT_KEYPAD_KEY;
        e.value = key;
        EXPECT_TRUE(DispatchKeypadKey(e)) << int(key);
    }
    EXPECT_FALSE(RouteKeypadTimer(0));
    // A door's handle belongs to a live object that is not a keypad, so finding an owner is not
    // enough: its kind has to match as well.
    EXPECT_FALSE(RouteKeypadTimer(doors[0]->GetHandle()));
}

TEST_F(KeypadTest, PinNeverInALogLineOrEventRecord)
{
    DebugLog& log = DebugLog::Instance();
    log.SetWriteOnExit(false);
    int level = log.GetLevel();
    log.SetLevel(9);
    // The log is shared by the whole process. Remembering how much is used limits the search to
    // text written from here on, provided the buffer is not emptied in between.
    uint32_t from = log.Used();
    controller->definition.wrongPinEntries = 2;
    CKeypad* keypad = Configure(false);
    AddCard(0x7391, false);
    Reports();
    Keys("7391");
    EXPECT_TRUE(keypad->IsEntryClear()) << "digits zeroed once handed on";
    RunAccess(13);
    Keys("8642");
    EXPECT_TRUE(keypad->IsEntryClear());
    Keys("86");
    // The refused event falls between two halves of 8642, so the digits before and after it still
    // make one code. It is the second wrong code, which reaches the limit of 2.
    Post(CONTROLLER_EVENT_KEYPAD_KEY, 0, 0x134);   // refused, and logged
    Keys("42");
    EXPECT_TRUE(keypad->IsLockedOut());
    // The level is put back before the ASSERT below, which would leave the test at once on failure
    // and keep the shared log at level 9.
    log.SetLevel(level);

    std::string lines(log.Buffer() + from, log.Used() - from);
    // Without this check the search for PINs could pass simply because nothing had been logged.
    EXPECT_NE(lines.find("Event ID 10"), std::string::npos) << "the keys were logged at this level";
    for (const char* pin : {"7391", "8642", "0x7391", "0x8642"})
        EXPECT_EQ(lines.find(pin), std::string::npos) << pin;

    std::vector<EventRecord> all = RawRecords();
    ASSERT_GE(all.size(), 3u);
    // A PIN stored as a number lies in memory with its low byte first, so 0x7391 is searched for
    // as 0x91, 0x73.
    const uint8_t pins[][2] = {{0x91, 0x73}, {0x42, 0x86}};
    for (const EventRecord& r : all)
        for (const uint8_t* pin : pins)
            EXPECT_FALSE(Contains(reinterpret_cast<const uint8_t*>(&r), sizeof(r), pin, 2))
                << "record code " << int(r.code);
}

TEST_F(KeypadTest, KeypadGoesWithItsReaderConfiguration)
{
    CKeypad* keypad = Configure(true);
    AddCard(0x4711, true);
    // The owner number is copied now because the keypad pointer must not be used once the reader
    // has given up its keypad.
    uint32_t owner = keypad->GetTimerOwner();
    EXPECT_EQ(timers->GetRemainingTime(owner, kTimerKeypad), 1u);
    Present(kCard);
    Reports();
    // The reader loses its keypad while a PIN is awaited: the wait times out.
    CCardReader* reader = CCardReader::GetReader(0);
    ReaderConfiguration config = reader->Configuration();
    config.keypadPresent = 0;
    reader->SetConfiguration(config, true);
    EXPECT_EQ(reader->GetKeypad(), nullptr);
    // The time-out comes through the event queue, so the report for the waiting card can be read
    // after draining, not straight after SetConfiguration.
    Drain();
    AccessReport timeout = OneReport();
    EXPECT_EQ(timeout.status(), ACCESS_TIMEOUT_KEYPAD);
    EXPECT_EQ(timeout.number, kCard);
    EXPECT_FALSE(access->IsWaitingForPin(0));
    EXPECT_EQ(timers->GetRemainingTime(owner, kTimerKeypad), 0u);
    EXPECT_EQ(CHandleTable::Instance().Lookup(owner), nullptr);
    EXPECT_FALSE(RouteKeypadTimer(owner)) << "a late tick finds no keypad";
    Tick(2);

    keypad = Configure(true);
    ASSERT_NE(keypad, nullptr);
    // A new keypad must get a new owner number; if the old one were used again, a late tick meant
    // for the removed keypad would reach this one.
    EXPECT_NE(keypad->GetTimerOwner(), owner);
    EXPECT_TRUE(RouteKeypadTimer(keypad->GetTimerOwner()));
}

TEST_F(KeypadTest, FiveKeyPadMapsItsKeysForSpecialKeys)
{
    EXPECT_EQ(CKeypad::KeyToDigit('#'), 11);
    EXPECT_EQ(CKeypad::KeyToDigit('*'), 10);
    EXPECT_EQ(CKeypad::KeyToDigit('0'), 0);
    EXPECT_EQ(CKeypad::KeyToDigit('9'), 9);
    EXPECT_EQ(CKeypad::KeyToDigit(1), 12);
    EXPECT_EQ(CKeypad::KeyToDigit(2), 13);
    // An unknown key gives 0, the same as the key 0, so the caller has to check the range of a key
    // before converting it.
    EXPECT_EQ(CKeypad::KeyToDigit('A'), 0);
    // An odd digit gives the next one, with 9 going round to 0, and an even digit from 2 upward
    // gives 15. Characters keep their offset from the character 0, so 2 becomes 0x30 + 15 = 0x3F,
    // the question mark. Zero and keys that are not digits give 255.
    const std::pair<uint8_t, uint8_t> map[] = {{'1', '2'}, {'3', '4'}, {'5', '6'}, {'7', '8'}, {'9', '0'},
                                               {'2', '?'}, {'0', 255}, {1, 2},     {2, 15},    {9, 0},
                                               {0, 255},   {'#', 255}};
    for (const auto& m : map)
        EXPECT_EQ(CKeypad::MapFiveKeyDigit(m.first), m.second) << int(m.first);

    // An activation key set to '4' is reached by key '3' on the five-key pad only.
    for (bool fiveKey : {true, false}) {
        ReaderConfiguration config = {};
        config.keypadPresent = 1;
        config.keypadType = fiveKey ? 0 : 1;
        config.keys[2] = {'4', 0, 0, 0};
        CCardReader::GetReader(0)->SetConfiguration(config, true);
        CKeypad* keypad = CCardReader::GetReader(0)->GetKeypad();
        readerDoorEvents.clear();
        Keys("3");
        EXPECT_EQ(readerDoorEvents.size(), fiveKey ? 1u : 0u);
        if (fiveKey) {
            EXPECT_EQ(readerDoorEvents[0], (std::pair<unsigned, unsigned>{0, 32}));
        }
        // On the 12-key pad the 3 matches no activation key and stays in the entry as an ordinary
        // digit, hence the count of 1.
        EXPECT_EQ(keypad->GetDigitCount(), fiveKey ? 0 : 1) << "a handled key clears the entry";
        // The restart key removes that leftover digit before the next configuration is tried.
        Keys("#");
    }
    // A restart key set to '0' is reached by key '9' there.
    controller->definition.restartKey = '0';
    CKeypad* keypad = Configure(false, true);
    Keys("13");
    // The 9 is translated to 0 before it is compared with the restart key. Taken as a plain digit
    // it would have raised the count to 3.
    Keys("9");
    EXPECT_EQ(keypad->GetDigitCount(), 0);
}
