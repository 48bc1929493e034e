/*
 * Feeds integration requests and status events into a controller and checks what it answers to the
 * panels, posts to its own queue or passes to the doors. Requests enter through
 * ProcessControllerEvent, with the request number as sub and the door or reader number in the
 * upper half of the value. Answers leave through a hook that receives a handle, so the fixture
 * looks up the record and copies it while the call runs. Door definitions are raw byte arrays
 * owned by the fixture, which a test fills before it sends a request.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/HostCommunicationHandlers.h"
#include "platform/CHandleTable.h"
#include "TempBoardRoot.h"

namespace {

// Large enough for the highest byte the tests set, the integration flag at 794.
const unsigned kDefinitionSize = 808;

// One captured call. For a raw record (code 19) the component is stored as 0, because there it
// carries a handle whose number a test cannot foresee.
struct PanelCommand {
    uint32_t component;
    uint32_t code;
    std::vector<uint8_t> bytes;
};

class IntegrationRequests : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        c.reset(new CController(false));
        InstallHostCommunicationHandlers(c.get());
        memset(definitions, 0, sizeof(definitions));
        c->doorHooks.definition = [this](unsigned d) -> const uint8_t* {
            // Null for a door past the array, which the controller has to take as not defined.
            return d < 4 ? definitions[d] : nullptr;
        };
        c->doorHooks.isUnlocked = [this](unsigned d) { return d == unlockedDoor; };
        c->doorHooks.postDoorEvent = [this](unsigned d, uint8_t e) { doorEvents.push_back({d, e}); };
        c->sendToPanels = [this](uint32_t component, uint32_t code, uint32_t value) {
            // The record is reachable through its handle during the call.
            bool raw = code == 19;
            // Only code 19 passes the record's length, in value, and its handle in component. For
            // the other codes value is the handle and the length follows from the code: 10 bytes
            // for 10 and 11, otherwise 4.
            uint32_t size = raw ? value : (code == 10 || code == 11 ? 10 : 4);
            const uint8_t* p =
                static_cast<const uint8_t*>(CHandleTable::Instance().Lookup(raw ? component : value));
            ASSERT_NE(p, nullptr);
            // Copied at once, since the handle is good only for the duration of the call.
            sent.push_back({raw ? 0 : component, code, std::vector<uint8_t>(p, p + size)});
        };
        // Stand for four present doors; only the pointers count, and nothing may use the objects
        // behind them as doors.
        for (unsigned d = 0; d < 4; ++d)
            c->SetDoor(d, reinterpret_cast<CDoor*>(&doorObjects[d]));
    }
    // Door d defined, with the lock integration when integrated.
    void Define(unsigned d, bool integrated)
    {
        definitions[d][0] = 1;
        definitions[d][794] = integrated ? 1 : 0;
    }
    // The contact input (flag at 1, number at 4) or the first exit input (56, 58).
    void SetInput(unsigned d, bool contact, uint16_t input)
    {
        unsigned flag = contact ? 1 : 56, number = contact ? 4 : 58;
        // The flag is only ever set. A second call for the same door replaces the number, low byte
        // first: 300 is stored as 44 and 1.
        definitions[d][flag] = 1;
        definitions[d][number] = static_cast<uint8_t>(input);
        definitions[d][number + 1] = static_cast<uint8_t>(input >> 8);
    }
    // The request value: door or reader number in bits 32 to 47.
    static uint64_t Value(uint16_t high, uint32_t low = 0) { return (static_cast<uint64_t>(high) << 32) | low; }
    void Request(uint16_t request, uint64_t value)
    {
        c->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_INTEGRATION_REQUEST, request, {}, value, {}});
    }
    std::vector<ControllerEvent> Posted()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (c->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }

    std::unique_ptr<CController> c;
    uint8_t definitions[4][kDefinitionSize];
    int doorObjects[4] = {};
    // Matches none of the four doors, so they all count as locked until a test changes it.
    unsigned unlockedDoor = 99;
    std::vector<std::pair<unsigned, uint8_t>> doorEvents;
    std::vector<PanelCommand> sent;
};

}  // namespace

TEST_F(IntegrationRequests, DoorAvailability)
{
    Define(0, true);
    Define(1, false);
    // 0 means usable, 3 defined but without the integration.
    EXPECT_EQ(c->GetDoorAvailability(0), 0);
    EXPECT_EQ(c->GetDoorAvailability(1), 3);
    EXPECT_EQ(c->GetDoorAvailability(2), 2);   // not defined
    EXPECT_EQ(c->GetDoorAvailability(5), 2);   // no door object
    // Index 16 is the first one out of range and gives 1, while 5 is in range and merely lacks a
    // door.
    EXPECT_EQ(c->GetDoorAvailability(16), 1);
    EXPECT_EQ(c->GetDoorAvailability(0xFFFFFFFFu), 1);
}

TEST_F(IntegrationRequests, ContactAndExitInputRequestsPostTheInputEventAndAnswer)
{
    Define(0, true);
    SetInput(0, true, 12);     // contact input 12
    SetInput(0, false, 300);   // first exit input past the table
    Define(1, true);        // no contact input
    Define(2, false);
    struct Case {
        uint16_t request;
        uint16_t door;      // 1-based, as the panel sends it
        // Door 1 has index 0. Door 17 becomes index 16 and is out of range, as is door 0, which
        // wraps around.
        uint8_t result;
        int kind;           // the input event's kind, -1 none
    } cases[] = {
        {13, 1, 0, 2}, {14, 1, 0, 0}, {15, 1, 6, -1}, {16, 1, 6, -1},
        {13, 2, 7, -1}, {15, 2, 7, -1},
        {13, 3, 3, -1},      // not integrated: its availability
        {14, 0, 1, -1},      // door 0 asks for door 65535
        {14, 17, 1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.request << " door " << k.door);
        sent.clear();
        // The lower half is filled with an arbitrary number to show that these requests ignore it.
        Request(k.request, Value(k.door, 0x1234));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, 18u);
        EXPECT_EQ(sent[0].component, 0u);
        // The answer repeats the request number, so a panel can match it, and is sent for refused
        // requests too.
        EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{4, 0, static_cast<uint8_t>(k.request), k.result}));
        std::vector<ControllerEvent> posted = Posted();
        if (k.kind < 0) {
            EXPECT_TRUE(posted.empty());
        } else {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_INPUT);
            EXPECT_EQ(posted[0].sub, 12);
            EXPECT_EQ(posted[0].value, static_cast<uint64_t>(k.kind));
        }
    }
    // Replaces input 300 by one inside the table, after which the request that gave result 6 posts
    // its event.
    SetInput(0, false, 7);
    Request(16, Value(1));
    std::vector<ControllerEvent> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].sub, 7);
    EXPECT_EQ(posted[0].value, 2u);
}

TEST_F(IntegrationRequests, ReaderDataFromAPanelBlock)
{
    uint8_t block[36];
    for (unsigned i = 0; i < sizeof(block); ++i)
        block[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t handle = CHandleTable::Instance().Register(block);
    // Reader 3 is index 2, hence sub 2 below; 17 and 0 fall outside the range, as with doors.
    Request(12, Value(3, handle));
    Request(12, Value(17, handle));    // no such reader
    Request(12, Value(0, handle));
    Request(12, Value(3, 0));          // no block
    std::vector<ControllerEvent> posted = Posted();
    // Comes before the first ASSERT, which could leave the test and keep a handle to a dead stack
    // array registered.
    CHandleTable::Instance().Unregister(handle);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_READER_DATA);
    EXPECT_EQ(posted[0].sub, 2);
    // The event carries 32 bytes from offset 2 of the block, that is 0xA2 to 0xC1.
    EXPECT_EQ(memcmp(posted[0].payload, block + 2, 32), 0);
}

TEST_F(IntegrationRequests, VersionDoorStatusAndDoorEvents)
{
    Define(0, true);
    Define(1, false);
    unlockedDoor = 0;
    Request(17, 0);
    Request(19, Value(1));
    // Door 2 lacks the integration but still gets a status answer, unlike the door event requests
    // below.
    Request(19, Value(2));
    Request(20, Value(1));
    Request(21, Value(1));
    Request(20, Value(2));   // not available: nothing
    Request(10, Value(1));
    Request(18, Value(1));
    Request(99, Value(1));
    // One version answer and two door status answers; requests 10, 18, 20, 21 and 99 send nothing
    // to the panels.
    ASSERT_EQ(sent.size(), 3u);
    uint32_t bcd = CController::VersionTextToBcd(CController::GetFirmwareVersion());
    EXPECT_EQ(sent[0].code, 12u);
    // The version goes out as four BCD bytes, lowest first.
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{static_cast<uint8_t>(bcd), static_cast<uint8_t>(bcd >> 8),
                                                   static_cast<uint8_t>(bcd >> 16), static_cast<uint8_t>(bcd >> 24)}));
    EXPECT_EQ(sent[1].code, 11u);   // unlocked
    EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{10, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(sent[2].code, 10u);
    EXPECT_EQ(sent[2].bytes, (std::vector<uint8_t>{10, 2, 0, 0, 0, 0, 0, 0, 0, 2}));
    // Request 20 leads to door event 54 and request 21 to 53, both for door index 0.
    EXPECT_EQ(doorEvents, (std::vector<std::pair<unsigned, uint8_t>>{{0, 54}, {0, 53}}));
}

TEST_F(IntegrationRequests, PartitionRequestsReachEveryDoorOnlyWhenTheControllerAlwaysDecides)
{
    typedef CController::PartitionAction A;
    std::vector<std::pair<A, bool>> actions;
    c->doorHooks.partition = [&](unsigned door, A action, bool flag, uint64_t value) {
        // Checked for whichever door is called, while the list keeps door 0 alone, so it does not
        // grow with the number of doors.
        EXPECT_EQ(value, 0x55u);
        if (door == 0)
            actions.push_back({action, flag});
    };
    c->definition.localDecisionMode = 0;
    Request(2, 0x55);
    EXPECT_TRUE(actions.empty());

    c->definition.localDecisionMode = 1;
    // Ten requests lead to twelve actions, so some of them cause more than one. The order in the
    // list matters.
    for (uint16_t r = 0; r <= 9; ++r)
        Request(r, 0x55);
    std::vector<std::pair<A, bool>> expected = {
        {A::EntryDelayStart, false}, {A::DelayStop, false}, {A::ExitDelayStart, false}, {A::Armed, true},
        {A::DelayStop, false}, {A::NotReady, false}, {A::NotReady, true}, {A::Armed, true},
        {A::Armed, false}, {A::Alarm, true}, {A::Alarm, false}, {A::Armed, false},
    };
    EXPECT_EQ(actions, expected);
}

TEST_F(IntegrationRequests, StatusRecordsForThePanels)
{
    // The high byte of sub is the kind and the low byte the index. Kind 0 keeps the value's low
    // byte (0x03A5 gives 0xA5), kind 1 its second byte (0x2B11 gives 0x2B). Kind 3 puts the value
    // in the index place. Kind 4 sends the low 32 bits, lowest byte first, then 0xAA from bit 32;
    // 0xBB from bit 48 is dropped.
    struct Case {
        uint16_t sub;
        uint64_t value;
        std::vector<uint8_t> record;
    } cases[] = {
        {7, 0x03A5, {13, 0, 7, 0xA5, 0, 0, 0, 0, 0, 0}},            // input 7
        {256 + 2, 0x2B11, {13, 1, 2, 0x2B, 0, 0, 0, 0, 0, 0}},      // door 2
        {512 + 4, 0x1F3, {13, 2, 4, 0xF3, 0, 0, 0, 0, 0, 0}},
        {768, 23, {13, 3, 23, 0, 0, 0, 0, 0, 0, 0}},                // controller event code
        {1024, 0x00BB00AA12345678ull, {13, 4, 0x78, 0x56, 0x34, 0x12, 0xAA, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        sent.clear();
        c->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_INTEGRATION_STATUS, k.sub, {}, k.value, {}});
        ASSERT_EQ(sent.size(), 1u) << k.sub;
        EXPECT_EQ(sent[0].code, 19u);
        EXPECT_EQ(sent[0].bytes, k.record) << k.sub;
    }
    sent.clear();
    // Kind 5 is past the last known kind, so no record is sent.
    c->ReportIntegrationStatus(ControllerEvent{CONTROLLER_EVENT_INTEGRATION_STATUS, 5 * 256, {}, 1, {}});
    EXPECT_TRUE(sent.empty());

    // Component status asked for by a panel (request 11): kind and index.
    c->componentStatus = [](uint16_t kind, uint16_t index, uint64_t* value) {
        *value = kind * 1000 + index;
        // False means that the component has no status, and the request then stays unanswered.
        return kind == 0;
    };
    // Kind in bits 32 to 47, index from bit 48. Kind 0 with index 9 gives the value 0 * 1000 + 9,
    // so the record shows 9 twice.
    Request(11, Value(0) | (static_cast<uint64_t>(9) << 48));
    Request(11, Value(1) | (static_cast<uint64_t>(9) << 48));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{13, 0, 9, 9, 0, 0, 0, 0, 0, 0}));

    // Calling an empty std::function would throw, so the report has to test the hook first.
    c->sendToPanels = nullptr;   // no integration: nothing to do
    c->ReportIntegrationStatus(ControllerEvent{CONTROLLER_EVENT_INTEGRATION_STATUS, 7, {}, 1, {}});
}
