// An OSDP reader on "com2:" against the program's own composition on the
// simulated board. The reader is a test reader written from the published
// protocol (OsdpTestPd), not the controller's OSDP code; the controller is
// configured for it only through the serial host link on "com1:" (the
// controller definition with OSDP mode on, and the OSDP reader list). Door
// 0, its schedule and the card are set up as in the door path test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CKeypad.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "host/tests/HostLinkTestSupport.h"
#include "main/Components.h"
#include "main/tests/CompositionTeardown.h"
#include "main/tests/CompositionStart.h"
#include "main/tests/DoorPathSetup.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "main/tests/OsdpTestPd.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/IControllerWrapper.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "platform/CTimerService.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/tests/SimBoardFixture.h"

using osdppd::OsdpTestPd;

namespace {

const uint8_t kReaderAddress = 1;
const uint8_t kRecordReaderOnline = 96;
const uint8_t kRecordOutputState = 18;
const uint8_t kLevel = 5;                   // schedule 2 at door 0
const CardNumber kKnownCard = 0x0A0001;
const CardNumber kUnknownCard = 0x0B0002;
const uint8_t kSerialAck = 6;
const uint8_t kHostHeader = 0x81;   // the controller at address 1 on the host line

// The 26 bits of a Wiegand card of a 24-bit number (even parity in front,
// odd behind), first bit first, packed from the top of the first byte.
osdppd::Bytes WiegandBits(CardNumber number)
{
    const uint32_t data = static_cast<uint32_t>(number) & 0xFFFFFF;
    const uint32_t even = __builtin_popcount(data >> 12) & 1;
    const uint32_t odd = (__builtin_popcount(data & 0xFFF) & 1) ^ 1;
    const uint32_t frame = ((even << 25) | (data << 1) | odd) << 6;
    return {static_cast<uint8_t>(frame >> 24), static_cast<uint8_t>(frame >> 16), static_cast<uint8_t>(frame >> 8),
            static_cast<uint8_t>(frame)};
}

struct Record {
    uint8_t code;
    uint16_t word0;   // data bytes 0-1
    uint32_t value;   // data bytes 4-7
    uint16_t word2;   // data bytes 2-3
};

class OsdpReaderPath : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        mkdir((m_root + "/dev").c_str(), 0755);
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        icm = RegisterIoControlModel();
        RegisterCoProcessorModel();
        ASSERT_TRUE(WriteDefaultDriverFile());
        link = MakeCoProcessorLink();
        ASSERT_NE(link, nullptr) << "no board data";
        ASSERT_TRUE(link->IsEnabled());
        // The host on "com1:", the reader on "com2:".
        ASSERT_TRUE(host.Create(m_root, "/dev/ttyS2")) << "no pseudo-terminal for the host link";
        reader.reset(new OsdpTestPd(kReaderAddress, {0x5C, 0x3A, 0x11, 0x07, 0x02}, 0x00A1B2C3));
        ASSERT_TRUE(reader->Open(m_root + "/dev/ttyS3")) << "no pseudo-terminal for the reader";

        StartComposedController();
        ASSERT_TRUE(Eventually([] { return g_Controller->IsInEventLoop(); }));
        ASSERT_NE(CDoor::GetDoor(0), nullptr);
        {
            MutexLocker lock(g_Controller->ComponentLock());
            DefineDoorAndCard();
        }
        Records();
    }

    void TearDown() override
    {
        ReleaseComposition(link.get());
        reader.reset();
        g_McuCoProcessor = nullptr;
        link.reset();
        UnregisterCoProcessorModel();
        UnregisterSimDevice("/dev/ICM0");
        delete[] g_PcbData;
        g_PcbData = nullptr;
        PlatformClock::Reset();
        SimBoardTest::TearDown();
    }

    // Tuesday 10 March 2026, 10:00; schedule 2 runs 8:00-12:00; door 0
    // (reader 1, lock 1) unlocks 3 s for a card of level 5.
    void DefineDoorAndCard()
    {
        ASSERT_TRUE(doorpath::SetTheClock(*g_Controller));
        ScheduleRecord morning = {};
        morning.intervals[0] = {8, 0, 12, 0, 0x7F, 0};
        ASSERT_TRUE(g_Controller->SetSchedule(2, morning));
        g_Controller->EvaluateSchedules();
        CDoor* door = CDoor::GetDoor(0);
        DoorDefinition d;
        door->GetDefinition(&d);
        d.defined = 1;
        d.DoorUnlockTime = 3;
        d.DoorOpeningTime = 6;
        d.accessLevelSchedules[kLevel] = 2;
        ASSERT_TRUE(door->SetDefinition(d, true));
        // Reader 1 has a 12-key keypad beside its card reader.
        CCardReader* cardReader = CCardReader::GetReader(0);
        ASSERT_NE(cardReader, nullptr);
        ReaderConfiguration config;
        cardReader->GetConfiguration(&config);
        config.keypadPresent = 1;
        config.keypadType = 1;
        cardReader->SetConfiguration(config, true);
        CardRecord r = {};
        r.cardNumber = kKnownCard;
        r.accessLevel = kLevel;
        r.startDate = MakePackedDate(2026, 1, 1);
        r.endDate = MakePackedDate(2026, 12, 31);
        ASSERT_EQ(g_Controller->CardManager()->AddOrUpdateCard(&r, 0, false, false), 1);
    }

    // The controller definition as it stands (the host link changes it
    // under the component lock).
    static ControllerDefinition Definition()
    {
        MutexLocker lock(g_Controller->ComponentLock());
        return g_Controller->definition;
    }

    // ---- the host's side of the serial link ----

    // One host message: code, length, payload (zero-filled to its size).
    static Bytes Message(uint8_t code, uint8_t length)
    {
        Bytes m(length + 1u, 0);
        m[0] = code;
        m[1] = length;
        return m;
    }
    void SendCommand(const Bytes& message)
    {
        host.Send(Frame(kHostHeader, message));
        EXPECT_EQ(host.Receive(1, 20000), Bytes{kSerialAck}) << "command " << int(message[0]);
    }
    // Query 30: the controller whose serial number (from its label) is
    // named takes the frame's address.
    void AssignAddress()
    {
        const uint32_t serial = g_PcbData[92] | g_PcbData[93] << 8 | g_PcbData[94] << 16 |
                                static_cast<uint32_t>(g_PcbData[95]) << 24;
        host.Send(Frame(kHostHeader, {60, 30, static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                                      static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)}));
        ASSERT_TRUE(Eventually([] { return g_Controller->CurrentAddress() == kHostHeader; }))
            << "the controller did not take its address";
        host.Quiet();
    }
    // Command 95: one reader at the address, controller reader 1, 9600
    // baud; LED colours per condition, the buzzer on card reads.
    void SendReaderList(bool clearRefused = false)
    {
        Bytes m = Message(95, 23);
        m[2] = 1;
        uint8_t* r = &m[3];
        r[4] = kReaderAddress;
        r[5] = static_cast<uint8_t>(0 | (clearRefused ? 0x80 : 0));   // reader 1
        r[6] = 96;                                                      // 9600 baud / 100
        r[8] = 200;                                                     // LED read time 200 ms
        r[10] = 100;                                                    // buzzer read time 100 ms
        const uint8_t conditions[9] = {1, 0, 0x12, 0, 0, 3, 0x11, 0, 2};
        memcpy(r + 12, conditions, sizeof(conditions));
        SendCommand(m);
    }
    // Command 42 with OSDP mode on (byte 118 = 1); the decision mode and
    // PIN length the controller has, so that no restart is asked for.
    void SendOsdpModeOn()
    {
        const ControllerDefinition now = Definition();
        Bytes m = Message(42, 131);
        m[2] = static_cast<uint8_t>(now.localDecisionMode << 5);
        m[16] = now.pinLength;
        m[24] = now.hostTimeout;
        m[111] = static_cast<uint8_t>(now.busSpeed);
        m[112] = static_cast<uint8_t>(now.busSpeed >> 8);
        m[118] = 1;
        SendCommand(m);
    }
    void Configure(bool clearRefused = false)
    {
        AssignAddress();
        SendReaderList(clearRefused);
        SendOsdpModeOn();
        ASSERT_EQ(Definition().osdpMode, 1);
    }

    // ---- time, records, state ----

    static bool Eventually(const std::function<bool()>& condition, int ms = 20000)
    {
        for (int i = 0; i < ms; ++i) {
            if (condition())
                return true;
            Sleep(1);
        }
        return condition();
    }
    // Platform time in steps, the line running in real time between them.
    // With a reader that answers, each step also waits until the reader got
    // its next command, so that a slow machine does not make silence out of
    // platform time that ran ahead of the line.
    void Pass(unsigned ms, bool answering = true)
    {
        const unsigned step = 250;
        for (unsigned done = 0; done < ms; done += step) {
            const unsigned before = reader->GetCounters().commands;
            PlatformClock::Advance(step);
            g_Controller->TimerService()->AdvanceTime(step);
            Sleep(15);
            if (answering)
                Eventually([&] { return reader->GetCounters().commands > before; });
        }
    }
    std::vector<Record> Records()
    {
        std::vector<Record> out;
        EventRecord r;
        while (g_Controller->EventBuffer()->ReadNextEvent(r)) {
            Record x = {r.code, static_cast<uint16_t>(r.data[0] | r.data[1] << 8),
                        static_cast<uint32_t>(r.data[4] | r.data[5] << 8 | r.data[6] << 16 |
                                              static_cast<uint32_t>(r.data[7]) << 24),
                        static_cast<uint16_t>(r.data[2] | r.data[3] << 8)};
            out.push_back(x);
            seen.push_back(x);
        }
        // Taken as a host takes them, so that a rewind of the reading (host
        // lost) does not give them again.
        g_Controller->EventBuffer()->AcknowledgeRead();
        return out;
    }
    // The values of the reader's online records seen so far.
    std::vector<uint32_t> OnlineRecords()
    {
        Records();
        std::vector<uint32_t> out;
        for (const Record& r : seen)
            if (r.code == kRecordReaderOnline && r.word0 == kReaderAddress)
                out.push_back(r.value);
        return out;
    }
    static int Lock1()
    {
        std::string status = BoardControlSocket::Execute("status");
        size_t at = status.find("\"locks\":[");
        return at == std::string::npos ? -1 : status[at + 9] - '0';
    }
    std::vector<Record> AccessRecords()
    {
        Records();
        std::vector<Record> out;
        for (const Record& r : seen)
            if (r.code == kAccessRecordAccess)
                out.push_back(r);
        return out;
    }
    bool ReaderSecureOnline()
    {
        std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
        OsdpImpl::ReaderStatus s;
        return osdp && osdp->Engine()->GetReaderStatus(kReaderAddress, &s) && s.state == OsdpImpl::ReaderOnline &&
               s.secure;
    }
    // Brought into service with a secure session: the reader has its own
    // key, the controller reports it online.
    void WaitForSecureSession(unsigned sessions)
    {
        ASSERT_TRUE(Eventually([&] {
            return reader->GetCounters().sessions >= sessions && reader->SessionOpen() && ReaderSecureOnline();
        })) << "sessions " << reader->GetCounters().sessions;
        ASSERT_TRUE(Eventually([&] { return !OnlineRecords().empty() && OnlineRecords().back() == 1; }));
    }
    void GrantCard(CardNumber card)
    {
        const size_t before = AccessRecords().size();
        reader->QueueCard(26, WiegandBits(card));
        ASSERT_TRUE(Eventually([&] { return AccessRecords().size() > before; })) << "no access record";
        const Record access = AccessRecords().back();
        EXPECT_EQ(access.word0, 0);   // door 0
        EXPECT_EQ(access.word2 >> 8, ACCESS_GRANTED);
        EXPECT_TRUE(Eventually([] { return Lock1() == 1; }));
        EXPECT_TRUE(icm->LockDriven(1));
    }

    std::shared_ptr<SimIoControlModule> icm;
    std::unique_ptr<CMcuCoProcessor> link;
    HostLine host;
    std::unique_ptr<OsdpTestPd> reader;
    std::vector<Record> seen;
};

}  // namespace

TEST_F(OsdpReaderPath, SecureSessionStaysUpAndCarriesCardsKeysAndSignals)
{
    // This reader answers osdp_LSTAT with the command direction's security
    // block types; the MAC is right, and the controller keeps the session.
    reader->SetLstatWithCommandBlockTypes(true);
    Configure();
    WaitForSecureSession(1);
    osdppd::OsdpTestPd::Counters c = reader->GetCounters();
    // A new reader: the default key was taken once and the reader got its own.
    EXPECT_EQ(c.keySets, 1u);
    EXPECT_TRUE(reader->HasOwnKey());
    EXPECT_EQ(c.sessions, 2u);   // the install session, then the own-key session
    EXPECT_GT(c.crcFrames, 0u) << "the reader lists CRC support and gets CRC frames";

    // A minute of platform time: no flap, no link restart, no refused MAC.
    reader->ClearHistory();
    Pass(60000);
    c = reader->GetCounters();
    EXPECT_EQ(c.sessionDrops, 0u);
    EXPECT_EQ(c.sessions, 2u);
    EXPECT_EQ(c.macFailures, 0u);
    EXPECT_EQ(c.sequenceNaks, 0u);
    EXPECT_EQ(c.securityNaks, 0u);
    EXPECT_EQ(c.foreignRepeats, 0u);
    const std::vector<uint8_t> sequences = reader->Sequences();
    ASSERT_GT(sequences.size(), 50u);
    for (uint8_t s : sequences)
        ASSERT_NE(s, 0) << "sequence 0 inside the session";
    EXPECT_EQ(OnlineRecords(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(ReaderSecureOnline());
    // The host sends the reader list again: the session goes on.
    SendReaderList();
    Pass(2000);
    EXPECT_EQ(reader->GetCounters().sessionDrops, 0u);
    EXPECT_EQ(reader->GetCounters().sessions, 2u);
    EXPECT_TRUE(ReaderSecureOnline());

    // A card read from the reader is granted and drives lock 1; the LED
    // and buzzer signals of the grant and the card read are acknowledged.
    const unsigned ledBefore = c.ledAcked, buzzerBefore = c.buzzerAcked;
    GrantCard(kKnownCard);
    ASSERT_TRUE(Eventually([&] {
        c = reader->GetCounters();
        return c.ledAcked > ledBefore && c.buzzerAcked > buzzerBefore;
    }));
    Pass(500);
    c = reader->GetCounters();
    EXPECT_EQ(c.ledRefused, 0u) << "an LED record the reader refused";
    EXPECT_EQ(c.securityNaks, 0u);
    Pass(4000);
    EXPECT_TRUE(Eventually([] { return Lock1() == 0; }));

    // A key press reaches the keypad path of reader 1.
    CCardReader* cardReader = CCardReader::GetReader(0);
    ASSERT_NE(cardReader, nullptr);
    ASSERT_NE(cardReader->GetKeypad(), nullptr);
    reader->QueueKeys("5");
    EXPECT_TRUE(Eventually([&] {
        MutexLocker lock(g_Controller->ComponentLock());
        return cardReader->GetKeypad()->GetDigitCount() == 1;
    }));

    // A card read in clear injected inside the session opens nothing: it
    // is refused, counted, and the session goes on.
    std::shared_ptr<OsdpImpl> engine = OsdpController::GetInstance()->Engine();
    const uint32_t refused = engine->UnauthenticatedReplyCount();
    const size_t accesses = AccessRecords().size();
    reader->InjectClearCard(26, WiegandBits(kKnownCard));
    ASSERT_TRUE(Eventually([&] { return engine->UnauthenticatedReplyCount() > refused; }));
    Pass(2000);
    EXPECT_EQ(AccessRecords().size(), accesses);
    EXPECT_EQ(Lock1(), 0);
    EXPECT_FALSE(icm->LockDriven(1));
    EXPECT_TRUE(ReaderSecureOnline());
    EXPECT_EQ(reader->GetCounters().sessions, 2u);
    // And the reader's own card reads still work.
    GrantCard(kKnownCard);
}

TEST_F(OsdpReaderPath, ALostReplyIsAskedForAgainBeforeTheCardReadSignalsGoOut)
{
    Configure();
    WaitForSecureSession(1);
    Pass(1000);
    // The reader takes the poll after the card read, but its answer is lost
    // on the line; meanwhile the card read's LED and buzzer signals are
    // queued. The poll must go again, the same under its number, before
    // they do: the reader takes a frame under that number for a repeat.
    const osdppd::OsdpTestPd::Counters before = reader->GetCounters();
    reader->LosePollReplyAfterNextEvent();
    GrantCard(kKnownCard);
    ASSERT_TRUE(Eventually([&] { return reader->GetCounters().repliesLost == 1; }));
    osdppd::OsdpTestPd::Counters c;
    ASSERT_TRUE(Eventually([&] {
        c = reader->GetCounters();
        return c.repeats + c.foreignRepeats > before.repeats + before.foreignRepeats;
    }));
    EXPECT_EQ(c.foreignRepeats, 0u) << "a command went under the number of the lost reply";
    EXPECT_GT(c.repeats, before.repeats);
    ASSERT_TRUE(Eventually([&] {
        c = reader->GetCounters();
        return c.ledAcked > before.ledAcked && c.buzzerAcked > before.buzzerAcked;
    }));
    Pass(500);
    c = reader->GetCounters();
    EXPECT_EQ(c.foreignRepeats, 0u);
    EXPECT_EQ(c.sequenceNaks, before.sequenceNaks);
    EXPECT_EQ(c.securityNaks, before.securityNaks);
    EXPECT_EQ(c.macFailures, before.macFailures);
    EXPECT_EQ(c.sessions, before.sessions);
    EXPECT_EQ(c.ledRefused, before.ledRefused);
    // One card read, one grant.
    size_t grants = 0;
    for (const Record& r : AccessRecords())
        grants += (r.word2 >> 8) == ACCESS_GRANTED ? 1 : 0;
    EXPECT_EQ(grants, 1u);
    EXPECT_TRUE(ReaderSecureOnline());
}

TEST_F(OsdpReaderPath, RepeatedClearRepliesEndTheSessionAndTheReaderComesBack)
{
    Configure();
    WaitForSecureSession(1);
    std::shared_ptr<OsdpImpl> engine = OsdpController::GetInstance()->Engine();
    reader->InjectClearCard(26, WiegandBits(kKnownCard), OsdpImpl::kMaxRefusedReplies);
    // Taken offline and reported; then found again in a new session with its own key.
    ASSERT_TRUE(Eventually([&] {
        std::vector<uint32_t> online = OnlineRecords();
        return online.size() >= 2 && online[1] == 0;
    }));
    EXPECT_GE(engine->UnauthenticatedReplyCount(), static_cast<uint32_t>(OsdpImpl::kMaxRefusedReplies));
    EXPECT_TRUE(AccessRecords().empty());
    EXPECT_EQ(Lock1(), 0);
    Pass(3500, false);
    WaitForSecureSession(3);
    EXPECT_EQ(reader->GetCounters().keySets, 1u);
    GrantCard(kKnownCard);
}

TEST_F(OsdpReaderPath, RestartedReaderComesBackInANewSession)
{
    Configure();
    WaitForSecureSession(1);
    const unsigned challengesOfDefaultKey = reader->GetCounters().defaultKeyChallenges;
    const unsigned securityNaks = reader->GetCounters().securityNaks;

    // Switched off: offline after 8 s of silence, reported once.
    reader->SetSilent(true);
    Pass(9000, false);
    ASSERT_TRUE(Eventually([&] { return OnlineRecords() == std::vector<uint32_t>({1, 0}); }));
    // Switched on again: found by the offline poll, a new session with its
    // own key; the default key is not offered again.
    reader->Restart();
    reader->SetSilent(false);
    Pass(3500, false);
    WaitForSecureSession(3);
    osdppd::OsdpTestPd::Counters c = reader->GetCounters();
    EXPECT_EQ(c.keySets, 1u);
    EXPECT_EQ(c.defaultKeyChallenges, challengesOfDefaultKey);
    // The polls of the offline reader carried no block of the old session.
    EXPECT_EQ(c.securityNaks, securityNaks);
    EXPECT_EQ(OnlineRecords(), (std::vector<uint32_t>{1, 0, 1}));

    // Restarted within a second: its sequence error restarts the link, and
    // it comes back in a new session at once.
    reader->Restart();
    Pass(1000);
    WaitForSecureSession(4);
    EXPECT_GT(reader->GetCounters().sequenceNaks, 0u);
    GrantCard(kKnownCard);
}

TEST_F(OsdpReaderPath, ReaderWithoutSecureChannelWorksInClear)
{
    reader->SetSecureCapable(false);
    Configure();
    std::shared_ptr<OsdpImpl> engine;
    ASSERT_TRUE(Eventually([&] {
        std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
        OsdpImpl::ReaderStatus s;
        return osdp && osdp->Engine()->GetReaderStatus(kReaderAddress, &s) && s.state == OsdpImpl::ReaderOnline;
    }));
    ASSERT_TRUE(Eventually([&] { return OnlineRecords() == std::vector<uint32_t>({1}); }));
    EXPECT_EQ(reader->GetCounters().sessions, 0u);
    EXPECT_FALSE(reader->HasOwnKey());
    GrantCard(kKnownCard);
    // A card in the raw, unspecified format is not used, and counted.
    std::shared_ptr<ControllerWrapper> listener = CurrentComposition().osdpListener;
    ASSERT_TRUE(listener);
    const uint32_t refusedFormats = listener->RefusedCardFormats();
    const size_t accesses = AccessRecords().size();
    reader->QueueCard(26, WiegandBits(kKnownCard), 0);
    ASSERT_TRUE(Eventually([&] { return listener->RefusedCardFormats() > refusedFormats; }));
    Pass(500);
    EXPECT_EQ(AccessRecords().size(), accesses);
    // An unknown card is refused and opens nothing.
    Pass(4000);
    ASSERT_TRUE(Eventually([] { return Lock1() == 0; }));
    const size_t before = AccessRecords().size();
    reader->QueueCard(26, WiegandBits(kUnknownCard));
    ASSERT_TRUE(Eventually([&] { return AccessRecords().size() > before; }));
    EXPECT_NE(AccessRecords().back().word2 >> 8, ACCESS_GRANTED);
    Pass(500);
    EXPECT_EQ(Lock1(), 0);
}

TEST_F(OsdpReaderPath, KeyedReaderWithoutSessionIsReportedAndItsDefinitionDecidesOnClear)
{
    Configure();
    WaitForSecureSession(1);
    const osdppd::OsdpTestPd::Counters before = reader->GetCounters();
    ASSERT_EQ(before.keySets, 1u);

    // A device without the reader's key takes its place: it is not offered
    // the default key (which would hand it the reader's key), and the host
    // hears of a reader online in clear, not of a normal online.
    reader->ReplaceWithFactoryDevice(false);
    ASSERT_TRUE(Eventually([&] { return OnlineRecords().size() >= 2; }));
    EXPECT_EQ(OnlineRecords().back(), static_cast<uint32_t>(IControllerWrapper::kOnlineInClear));
    osdppd::OsdpTestPd::Counters c = reader->GetCounters();
    EXPECT_EQ(c.defaultKeyChallenges, before.defaultKeyChallenges);
    EXPECT_EQ(c.keySets, before.keySets);
    EXPECT_FALSE(reader->HasOwnKey());
    // Its definition allows clear operation: its cards are used.
    GrantCard(kKnownCard);
    Pass(4000);
    ASSERT_TRUE(Eventually([] { return Lock1() == 0; }));

    // The host refuses clear operation for the reader: at its next bring-up
    // it is reported so and its cards open nothing. The update leaves the
    // reader outputs as they are: no output reports go to the host.
    Records();
    const size_t recordsBefore = seen.size();
    SendReaderList(true);
    Pass(500);
    Records();
    for (size_t i = recordsBefore; i < seen.size(); ++i)
        EXPECT_NE(seen[i].code, kRecordOutputState) << "output " << seen[i].word0 << " reported again";
    reader->Restart();
    ASSERT_TRUE(Eventually([&] { return OnlineRecords().size() >= 3; }));
    EXPECT_EQ(OnlineRecords().back(), static_cast<uint32_t>(IControllerWrapper::kOnlineClearRefused));
    const size_t accesses = AccessRecords().size();
    std::shared_ptr<OsdpImpl> engine = OsdpController::GetInstance()->Engine();
    const uint32_t bad = engine->BadReplyCount();
    reader->QueueCard(26, WiegandBits(kKnownCard));
    ASSERT_TRUE(Eventually([&] { return engine->BadReplyCount() > bad; }));
    Pass(1000);
    EXPECT_EQ(AccessRecords().size(), accesses);
    EXPECT_EQ(Lock1(), 0);
    EXPECT_EQ(reader->GetCounters().defaultKeyChallenges, before.defaultKeyChallenges);
}
