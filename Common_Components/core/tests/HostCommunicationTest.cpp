/*
 * Runs a CController without its hardware to check how it reacts when the host link is lost,
 * returns or is reconfigured, and how it drives relays, the status light and elevator detection.
 * The fixture swaps the door, relay and link hooks for lambdas that write a word into a shared
 * list, so a test triggers the controller and then looks for those words. Controller events are
 * read from the controller's own queue. Tests that loop over modes call SetUp again to get a fresh
 * controller, but the word list outlives that call and has to be cleared by hand.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/EventRecord.h"
#include "core/HostCommunicationHandlers.h"
#include "TempBoardRoot.h"

namespace {

// Status bit 15 as a mask. SetStatusBits and GetStatus work with masks, not bit numbers, and a
// status change event carries the same kind of mask in its value.
const uint64_t kFailSoft = 1ull << 15;

class HostCommunication : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        c.reset(new CController(false));
        InstallHostCommunicationHandlers(c.get());
        // Three seconds, so a test can run through the whole timeout with three calls of
        // OnSecondTick.
        c->definition.hostTimeout = 3;
        c->doorHooks.startLocalDecisions = [&] { calls.push_back("doors local"); };
        c->doorHooks.clearInterlocks = [&] { calls.push_back("interlocks"); };
        c->doorHooks.initializeAllLockOutputs = [&] { calls.push_back("lock outputs"); };
        c->relayHooks.evaluateSchedules = [&] { calls.push_back("relay schedules"); };
        c->relayHooks.evaluateAllEventActivations = [&] { calls.push_back("event activations"); };
        c->relayHooks.refreshAllOutputs = [&] { calls.push_back("refresh relays"); };
        c->reevaluateAllShunts = [&] { calls.push_back("shunts"); };
        c->evaluateOutputDoorEvents = [&] { calls.push_back("outputs"); };
        c->deleteEventBufferBackup = [&] { calls.push_back("delete backup"); };
        c->hostLinkHooks.serialLinkLost = [&](bool rs485) { calls.push_back(rs485 ? "rs485 lost" : "rs232 lost"); };
    }
    // Empties the queue while copying it. Tests also call it for that effect alone, to drop the
    // events of a preparing step before the step they check.
    std::vector<ControllerEvent> Posted()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (c->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    // Tells whether a hook ran at least once since the list was last cleared; order and repeats
    // are not visible through it.
    bool Called(const std::string& what) const
    {
        for (const auto& s : calls)
            if (s == what)
                return true;
        return false;
    }
    std::unique_ptr<CController> c;
    std::vector<std::string> calls;
};

}  // namespace

TEST_F(HostCommunication, HostTimeoutEntersFailSoftAndStartsLocalDecisionsOnlyInModeZero)
{
    struct Case {
        uint8_t mode;
        bool local;
    } cases[] = {{0, true}, {1, false}, {2, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        // A new controller per mode, since the fail-soft bit and the spent countdown of the
        // previous round would otherwise carry over.
        SetUp();
        c->definition.localDecisionMode = k.mode;
        // Loads the countdown from the definition's 3 seconds: two ticks leave 1 and no fail-soft,
        // the third reaches 0 and enters it.
        c->RestartHostTimeout();
        c->OnSecondTick();
        c->OnSecondTick();
        EXPECT_FALSE(c->GetStatus() & kFailSoft);
        c->OnSecondTick();
        EXPECT_TRUE(c->GetStatus() & kFailSoft);
        EXPECT_EQ(c->hostTimeoutCountdown, 0);

        std::vector<ControllerEvent> posted = Posted();
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_STATUS_CHANGE);
        // The value names the bit that changed, here 32768, and not the whole status word.
        EXPECT_EQ(posted[0].value, kFailSoft);
        EXPECT_EQ(posted[1].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
        EXPECT_EQ(posted[1].sub, 20);
        EXPECT_TRUE(Called("interlocks"));
        EXPECT_TRUE(Called("rs232 lost"));
        EXPECT_EQ(Called("doors local"), k.local);
        EXPECT_EQ(Called("relay schedules"), k.local);
        EXPECT_EQ(Called("shunts"), k.local);
        EXPECT_EQ(Called("outputs"), k.local);
        // SetUp does not empty this list. Without the clear, "doors local" from mode 0 would still
        // be found in modes 1 and 2.
        calls.clear();
    }
}

TEST_F(HostCommunication, LostAgainWhileInFailSoftReportsNoSecondChange)
{
    // Link mode 1 makes the loss hook report rs485; the fixture's untouched definition in the
    // timeout test reports rs232.
    c->definition.hostLinkMode = 1;
    c->HostCommunicationLost();
    // Drops the events of the first loss, so the single event expected below belongs to the second
    // one.
    Posted();
    c->HostCommunicationLost();
    std::vector<ControllerEvent> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
    EXPECT_TRUE(Called("rs485 lost"));
}

TEST_F(HostCommunication, RestoredLeavesFailSoftAndClearsTheEventBufferWarnings)
{
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        SetUp();
        c->definition.localDecisionMode = mode;
        c->HostCommunicationLost();
        c->SetStatusBits(2, true);   // event buffer 70 % full
        Posted();
        calls.clear();

        c->HostCommunicationRestored();
        // The mask 3 covers both event buffer bits, values 1 and 2, along with fail-soft.
        EXPECT_EQ(c->GetStatus() & (kFailSoft | 3), 0u);
        std::vector<ControllerEvent> posted = Posted();
        ASSERT_EQ(posted.size(), 3u);
        EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_STATUS_CHANGE);
        // Fail-soft and the buffer warning are reported as two separate changes, in this order.
        // The second carries 2 and not 3, because bit value 1 was not set before.
        EXPECT_EQ(posted[0].value, kFailSoft);
        EXPECT_EQ(posted[1].type, CONTROLLER_EVENT_STATUS_CHANGE);
        EXPECT_EQ(posted[1].value, 2u);
        EXPECT_EQ(posted[2].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
        EXPECT_EQ(posted[2].sub, 20);
        EXPECT_TRUE(Called("delete backup"));
        EXPECT_TRUE(Called("lock outputs"));
        EXPECT_EQ(Called("refresh relays"), mode == 0);
    }
}

TEST_F(HostCommunication, EventBufferIsRewoundClearedOnceAndSetOffline)
{
    // Set before the buffer exists and reset only after the controller is destroyed, so the global
    // is not null while either of them is at work.
    g_Controller = c.get();
    CEventBuffer* buffer = new CEventBuffer("/RamDisk/EventBuffer/");
    ASSERT_TRUE(buffer->Open());
    // The controller takes over the buffer here. The test does not delete it and must not use the
    // pointer after c.reset().
    c->AdoptEventBuffer(buffer);
    auto add = [&](uint8_t code) {
        EventRecord r = {};
        r.code = code;
        // ASSERT_TRUE needs a function that returns void and leaves just this lambda, so a failed
        // add is reported but the test goes on.
        ASSERT_TRUE(buffer->AddEvent(r));
    };
    add(9);
    add(10);
    add(11);
    EventRecord read;
    // Two reads move the read position past 9 and 10 without acknowledging them. Without a rewind
    // the next read would give 11.
    ASSERT_TRUE(buffer->ReadNextEvent(read));
    ASSERT_TRUE(buffer->ReadNextEvent(read));

    // Mode 1: the unacknowledged records are sent again.
    c->definition.localDecisionMode = 1;
    c->HostCommunicationLost();
    ASSERT_TRUE(buffer->ReadNextEvent(read));
    EXPECT_EQ(read.code, 9);
    EXPECT_EQ(buffer->GetEventCount(), 3u);
    c->HostCommunicationRestored();

    // Mode 0: local decisions start with an empty buffer; what is recorded
    // during the fail-soft period survives a second loss report.
    c->definition.localDecisionMode = 0;
    c->HostCommunicationLost();
    EXPECT_EQ(buffer->GetEventCount(), 0u);
    add(12);
    add(13);
    c->HostCommunicationLost();
    EXPECT_EQ(buffer->GetEventCount(), 2u);
    ASSERT_TRUE(buffer->ReadNextEvent(read));
    EXPECT_EQ(read.code, 12);
    // The record was added with offline 0 from the empty initializer; the buffer's offline setting
    // turned it into 1.
    EXPECT_EQ(read.offline, 1);
    c.reset();
    g_Controller = nullptr;
}

TEST_F(HostCommunication, EventBufferStateFollowsTheOverflowAndWarningBits)
{
    EXPECT_EQ(c->GetEventBufferState(), 0);
    c->SetStatusBits(2, true);
    EXPECT_EQ(c->GetEventBufferState(), 1);
    // Both bits are set now, and the overflow bit outweighs the warning bit: state 2, not 1.
    c->SetStatusBits(1, true);
    EXPECT_EQ(c->GetEventBufferState(), 2);
}

TEST_F(HostCommunication, ApplyingTheDefinitionRestartsTheHostTimeoutExceptAfterAHardReset)
{
    c->definition.hostTimeout = 40;
    c->definition.localDecisionMode = 2;
    // A separate copy, so the argument is not the very member that the call replaces.
    ControllerDefinition def = c->definition;
    c->SetControllerDefinition(def, true);
    EXPECT_EQ(c->hostTimeoutCountdown, 40);

    // Zero makes a restart visible: had applying the definition restarted the timeout, the
    // countdown would be 40 again. Status bit 22 is what holds it back.
    c->hostTimeoutCountdown = 0;
    c->SetStatusBits(1ull << 22, true);
    c->ApplyControllerDefinition();
    EXPECT_EQ(c->hostTimeoutCountdown, 0);
    EXPECT_FALSE(Called("event activations"));   // the host decides

    c->definition.localDecisionMode = 1;
    c->ApplyControllerDefinition();
    EXPECT_TRUE(Called("event activations"));
}

TEST_F(HostCommunication, ControllerRelayFunctionsFollowTheirLinks)
{
    struct Action {
        char kind;   // 'r' relay, 'g' group
        uint16_t number;
        uint32_t state;
        uint16_t code;
        uint8_t option;
    };
    std::vector<Action> seen;
    c->relayHooks.linkAction = [&](uint16_t n, uint32_t s, uint16_t code, uint8_t o) {
        seen.push_back({'r', n, s, code, o});
    };
    c->relayHooks.groupLinkAction = [&](uint16_t n, uint32_t s, uint16_t code, uint8_t o) {
        seen.push_back({'g', n, s, code, o});
    };
    int relayObject = 0;
    // The controller merely needs a non-null entry to treat the relay as present. The pointer
    // leads to an int, so nothing in this test may use it as a relay.
    c->SetRelay(5, reinterpret_cast<CRelay*>(&relayObject));
    c->SetRelay(255, reinterpret_cast<CRelay*>(&relayObject));
    // Writes one link record: option, relay flag, group flag, then at bytes 4 and 5 the number
    // with its low byte first. 300 becomes 44 and 1.
    auto link = [&](unsigned f, uint8_t option, bool relay, bool group, uint16_t number) {
        uint8_t* l = c->definition.relayLinks[f];
        l[0] = option;
        l[1] = relay;
        l[2] = group;
        l[4] = static_cast<uint8_t>(number);
        l[5] = static_cast<uint8_t>(number >> 8);
    };
    link(0, 7, true, false, 5);        // relay 5
    link(11, 2, false, true, 300);     // group 300: the relay area checks groups
    link(18, 1, true, true, 255);      // both
    link(3, 0, true, false, 6);        // relay 6 does not exist
    link(4, 0, true, false, 256);      // past the relay table
    link(10, 0, false, false, 5);      // no link

    // Functions 0 and 11 give one action each and 18 gives two. Functions 3, 4 and 10 have no
    // usable link, 19 and 1000 lie past the last function, so four actions remain.
    for (unsigned f : {0u, 11u, 18u, 3u, 4u, 10u, 19u, 1000u})
        c->ActivateControllerRelay(f, 1);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, 'r');
    EXPECT_EQ(seen[0].number, 5);
    EXPECT_EQ(seen[0].code, 260);
    EXPECT_EQ(seen[0].option, 7);
    EXPECT_EQ(seen[0].state, 1u);
    EXPECT_EQ(seen[1].kind, 'g');
    EXPECT_EQ(seen[1].number, 300);
    EXPECT_EQ(seen[1].code, 294);
    // With both flags set the group action comes before the relay action.
    EXPECT_EQ(seen[2].kind, 'g');
    EXPECT_EQ(seen[2].code, 301);
    EXPECT_EQ(seen[3].kind, 'r');
    EXPECT_EQ(seen[3].number, 255);

    // Indexed by function number. Function 10 has no code and yields 0.
    const uint16_t codes[] = {260, 272, 273, 293, 291, 283, 284, 261, 259, 285, 0,
                              294, 295, 296, 297, 298, 299, 300, 301};
    for (unsigned f = 0; f < 19; ++f)
        EXPECT_EQ(CController::RelayFunctionCode(f), codes[f]) << f;
}

TEST_F(HostCommunication, StatusLightPatterns)
{
    // The top bit marks a lit phase and the rest is its length; pattern 5 is lit for 50 and dark
    // for 950. An empty list means the LED hook must not be called at all.
    const uint32_t on = 0x80000000u;
    struct Case {
        uint32_t pattern;
        std::vector<uint32_t> words;
    } cases[] = {
        {0, {on | 500, 0}},
        {5, {on | 50, 950}},
        {10, {100, on | 100}},
        {11, {50, on | 50}},
        {12, {on | 250, 1750}},
        {14, {100}},
        {1, {110, on | 990}},
        {13, {1500, on | 990}},
        {3, {1500, on | 990, 110, on | 990, 110, on | 990}},
        {6, {1500, on | 50, 250, on | 50}},
        {9, {250, on | 50}},
        {8, {1500, on | 50, 250, on | 50, 250, on | 50, 250, on | 50}},
        {15, {}},
    };
    std::vector<uint32_t> sent;
    bool called = false;
    c->ledSetPattern = [&](const uint32_t* w, uint32_t n) {
        called = true;
        sent.assign(w, w + n);
        return true;
    };
    for (const Case& k : cases) {
        // Reset per case, or pattern 15, which sends nothing, would be compared with the words of
        // pattern 8.
        called = false;
        sent.clear();
        c->SetStatusPattern(k.pattern, 0);
        EXPECT_EQ(called, !k.words.empty()) << k.pattern;
        EXPECT_EQ(sent, k.words) << k.pattern;
    }
    uint32_t flash = 0;
    c->ledFlash = [&](uint32_t v) { flash = v; };
    c->FlashStatusLight();
    EXPECT_EQ(flash, 2500u);
}

TEST_F(HostCommunication, ElevatorOutputsOnAnSpiModuleOrAFloorPointOfAnRs485Module)
{
    EXPECT_FALSE(c->HasElevatorOutputs());
    std::vector<uint8_t> kinds;
    c->rs485ModuleType = [](uint8_t address) -> uint8_t { return address == 9 ? 8 : (address == 3 ? 5 : 0); };
    c->rs485PointKind = [&](uint8_t address, unsigned point, uint8_t* kind) {
        // Kind 10 gives (10 + 54) & 63 = 0, which would count as a floor, but address 3 has module
        // type 5 instead of 8 and must be ignored.
        const std::vector<uint8_t> other = {10};   // a floor kind on a module of another type
        const std::vector<uint8_t>& list = address == 9 ? kinds : other;
        // False marks the end of a module's points.
        if (point >= list.size())
            return false;
        *kind = list[point];
        return true;
    };
    kinds = {0, 1, 30};   // (k + 54) & 63 = 54, 55, 20
    EXPECT_FALSE(c->HasElevatorOutputs());
    kinds = {0, 15};      // 15 + 54 = 69 -> 5
    EXPECT_TRUE(c->HasElevatorOutputs());
    // With no points left on the RS485 module, the SPI module of type 8 has to be enough alone.
    kinds.clear();
    c->spiHasModuleType = [](uint8_t type) { return type == 8; };
    EXPECT_TRUE(c->HasElevatorOutputs());
}
