/*
 * Runs host messages 62 (maintenance sub-codes), 61 (date and time) and 30 (component status)
 * through the fixture's Execute and checks what they leave behind. The result comes back directly;
 * side effects are read from the controller's tables, the hooks and the events drained by
 * TakeEvents. Parts that a board may lack, such as keypads or a module bus, are supplied as
 * lambdas in the protocol's ComponentHooks, and the same sub-code can give another result once its
 * hook is set. The commands of a test share one event queue, so it has to be empty before a step
 * whose events are compared.
 */
#include <fstream>
#include "host/CCorvane485.h"
#include "host/CLinkStatistics.h"
#include "host/tests/HostReportFixture.h"
#include "platform/WinApi.h"

namespace {

class HostMaintenance : public HostReportFixture {};

// Event type and its number in queue order, so a comparison also fails when the right events come
// in the wrong order: sub-code 8 must give 19 before 31.
typedef std::vector<std::pair<uint16_t, uint16_t>> Events;

const uint64_t kHardResetBit = 1ull << 22;

}  // namespace

// Shows what the sub-codes give when nothing beyond the fixture's own set-up exists. The rows run
// one after another on the same controller, so a new row must not count on a fresh state.
// Sub-codes 4, 13, 20, 21, 24 and 32 come again in CardsKeypadsAndModules with their parts
// present.
TEST_F(HostMaintenance, SubCodesAndTheirResults)
{
    struct Case {
        uint8_t sub;
        int result;
        Events events;
    };
    const Case cases[] = {
        {30, 0, {}},
        {33, 0, {}},
        {255, 0, {}},
        {15, 1, {}},
        {22, 1, {}},
        {23, 1, {}},
        {31, 1, {}},
        {1, 1, {{CONTROLLER_EVENT_RESTART, 6}}},
        {2, 1, {{CONTROLLER_EVENT_RESTART, 2}}},
        {4, 0, {}},    // no card database
        {13, 1, {}},   // no module poller: nothing to delete
        {20, 0, {}},   // no keypads
        {21, 0, {}},   // no reader power control
        {24, 0, {}},   // neither module poller nor OSDP readers
        {32, 0, {}},
        {5, 1, {{CONTROLLER_EVENT_COMPONENT_MODIFIED, 12}}},
        {8, 1, {{CONTROLLER_EVENT_COMPONENT_MODIFIED, 19}, {CONTROLLER_EVENT_COMPONENT_MODIFIED, 31}}},
        {9, 1, {{CONTROLLER_EVENT_COMPONENT_MODIFIED, 11}}},
        {10, 1, {{CONTROLLER_EVENT_COMPONENT_MODIFIED, 15}}},
        {14, 0, {}},   // no SPI expansion modules
        {16, 0, {}},   // no inputs
        {17, 0, {}},   // no relays
        {18, 0, {}},   // no outputs
        {25, 0, {}},   // no actions
        {19, 1, {{CONTROLLER_EVENT_COMPONENT_MODIFIED, 5}}},
        {26, 1, {{CONTROLLER_EVENT_IDENTITY_EXCHANGE, 0}}},
        {27, 1, {{CONTROLLER_EVENT_IDENTITY_EXCHANGE, 1}}},
    };
    for (const Case& c : cases) {
        // Drops any events left from the set-up, so that the first row starts with an empty queue;
        // later rows find it emptied by the comparison below.
        TakeEvents();
        // The cast prints the sub-code as a number; a bare uint8_t would be streamed as a
        // character.
        EXPECT_EQ(Execute({62, c.sub}), c.result) << int(c.sub);
        EXPECT_EQ(TakeEvents(), c.events) << int(c.sub);
    }
}

// Marks one entry in seven tables, runs six sub-codes and expects the marks to be gone. Only the
// combined effect is checked, not which sub-code clears which table. High indexes such as 51199
// catch a clear that stops early.
TEST_F(HostMaintenance, TablesAreCleared)
{
    controller.schedules[127].state = 5;
    controller.holidays[365].types = 3;
    controller.relayGroups[51199] = 1;
    controller.inputGroups[7] = 1;
    controller.accessLevels[24999] = 1;
    controller.floorGroups[63999] = 1;
    controller.floorSchedules[64249] = 1;
    for (uint8_t sub : {5, 8, 9, 10, 11, 12})
        ASSERT_EQ(Execute({62, sub}), 1) << int(sub);
    EXPECT_EQ(controller.schedules[127].state, 0);
    EXPECT_EQ(controller.holidays[365].types, 0);
    EXPECT_EQ(controller.relayGroups[51199], 0);
    EXPECT_EQ(controller.inputGroups[7], 0);
    EXPECT_EQ(controller.accessLevels[24999], 0);
    EXPECT_EQ(controller.floorGroups[63999], 0);
    EXPECT_EQ(controller.floorSchedules[64249], 0);
}

TEST_F(HostMaintenance, RestartsAreRefusedWhileFlashing)
{
    // Both restart sub-codes must fail while this flag is set, and must not queue a restart event
    // either.
    protocol.DownloadState().flashing = 1;
    EXPECT_EQ(Execute({62, 2}), 0);
    EXPECT_EQ(Execute({62, 1}), 0);
    EXPECT_TRUE(TakeEvents().empty());
    // The installation was refused: the restart goes ahead.
    protocol.DownloadState().flashing = 0;
    EXPECT_EQ(Execute({62, 2}), 1);
    EXPECT_EQ(TakeEvents(), (Events{{CONTROLLER_EVENT_RESTART, 2}}));
}

TEST_F(HostMaintenance, ClearResetStatusLeavesNoStatusChange)
{
    // Bits 2, 21 and 24 have to survive. Bit 21 lies just below the cleared range and bit 24
    // between the cleared bits 23 and 25, so a mask that is one bit too wide shows up in the
    // status comparison.
    const uint64_t others = (1ull << 2) | (1ull << 21) | (1ull << 24);
    controller.SetStatusBits(kHardResetBit | (1ull << 23) | (1ull << 25) | (1ull << 26) | (1ull << 27) | others, true);
    bool indicator = false, bus = false;
    protocol.ComponentHooks().updateStatusIndicator = [&indicator] { indicator = true; };
    protocol.ComponentHooks().restartModuleBus = [&bus] { bus = true; };
    // Removes whatever setting the bits queued; the list compared at the end must hold the events
    // of the command alone.
    TakeEvents();
    ASSERT_EQ(Execute({62, 0}), 1);
    EXPECT_EQ(controller.GetStatus(), others);
    EXPECT_TRUE(indicator);
    EXPECT_TRUE(bus);
    EXPECT_EQ(TakeEvents(),
              (Events{{CONTROLLER_EVENT_SCHEDULE_CHECK, 0}, {CONTROLLER_EVENT_COMPONENT_MODIFIED, 20}}));
}

TEST_F(HostMaintenance, CardsKeypadsAndModules)
{
    CreateDoors();
    CreateCards();
    AddCard(5, 1);
    AddCard(6, 2);
    ASSERT_EQ(cards->GetCardCount(), 2u);
    TakeEvents();
    ASSERT_EQ(Execute({62, 4}), 1);
    EXPECT_EQ(cards->GetCardCount(), 0u);

    std::vector<unsigned> reset;
    // Stands for a board with keypads at doors 4 and 9 only. The expected list {4, 9} shows that
    // the command goes on after the first door that answers true, and that doors answering false
    // do not spoil the result.
    protocol.ComponentHooks().resetKeypadLockout = [&reset](unsigned door) {
        if (door != 4 && door != 9)
            return false;
        reset.push_back(door);
        return true;
    };
    EXPECT_EQ(Execute({62, 20}), 1);
    EXPECT_EQ(reset, (std::vector<unsigned>{4, 9}));

    std::vector<uint8_t> deleted;
    bool scanned = false, osdpScan = false;
    HostComponentHooks& hooks = protocol.ComponentHooks();
    hooks.startOsdpScan = [&osdpScan] { osdpScan = true; };
    controller.definition.osdpMode = 1;
    EXPECT_EQ(Execute({62, 24}), 1);   // OSDP readers scan without a module poller
    EXPECT_TRUE(osdpScan);
    hooks.restartModuleBus = [] {};
    hooks.deleteModule = [&deleted](uint8_t address) { deleted.push_back(address); };
    hooks.startModuleScan = [&scanned] { scanned = true; };
    hooks.clearPointGroupDefinitions = [] { return true; };
    EXPECT_EQ(Execute({62, 13}), 1);
    // Addresses 2 to 63 are deleted, which makes 63 - 2 + 1 = 62 calls.
    ASSERT_EQ(deleted.size(), 62u);
    EXPECT_EQ(deleted.front(), 2);
    EXPECT_EQ(deleted.back(), 63);
    // OSDP mode is still on here, so this also shows that the module scan is started in that mode
    // once the module hooks are there.
    EXPECT_EQ(Execute({62, 24}), 1);
    EXPECT_TRUE(scanned);
    EXPECT_EQ(Execute({62, 32}), 1);

    bool powered = true;
    // The expectations inside run only if the hook is called; powered starts as true so that the
    // check after the command proves the call took place.
    controller.setReaderPower = [&powered](bool on, uint8_t reason, bool restore) {
        powered = on;
        EXPECT_EQ(reason, 4);
        EXPECT_TRUE(restore);
    };
    EXPECT_EQ(Execute({62, 21}), 1);
    EXPECT_FALSE(powered);
    // The lambda refers to a local of this test, while the controller belongs to the fixture, so
    // the hook is taken out again.
    controller.setReaderPower = nullptr;

    EXPECT_EQ(Execute({62, 3}), 1);
    EXPECT_EQ(protocol.HostState().rawCaptureMode, 1);
}

TEST_F(HostMaintenance, StatisticsOfTheRs485Link)
{
    CCorvane485 rs485(1, &protocol, nullptr);
    protocol.SetSerialLinks(&rs485, nullptr);
    // The value is dropped: a report reason pending since construction must not satisfy the checks
    // below.
    rs485.TakeStatisticsReport();
    // Counts one check error, so that the zero total expected after the reset means something was
    // cleared.
    rs485.UpdateLinkStatistics(kLinkCheckError);
    EXPECT_EQ(Execute({62, 29}), 1);
    EXPECT_NE(rs485.TakeStatisticsReport() & CLinkStatistics::kReasonAsked, 0);
    EXPECT_EQ(Execute({62, 28}), 1);
    EXPECT_NE(rs485.TakeStatisticsReport() & CLinkStatistics::kReasonReset, 0);
    EXPECT_EQ(rs485.Statistics().totals[kLinkCheckError], 0u);
    // A component-status request for the controller asks for a report too.
    EXPECT_EQ(Execute({30, 9, 0x02, 0, 0, 0, 0, 0, 0, 0}), 1);
    EXPECT_NE(rs485.TakeStatisticsReport() & CLinkStatistics::kReasonAsked, 0);
    // Unlinks the local rs485 object before it is destroyed, and sets up the next part, which
    // needs a protocol without that link.
    protocol.SetSerialLinks(nullptr, nullptr);

    // Without an RS-485 link the slave poller's statistics are reached.
    std::vector<std::pair<unsigned, bool>> poller;
    protocol.ComponentHooks().pollerStatistics = [&poller](unsigned kind, bool reset) {
        poller.emplace_back(kind, reset);
        return true;
    };
    EXPECT_EQ(Execute({62, 29}), 1);
    EXPECT_EQ(Execute({62, 28}), 1);
    EXPECT_EQ(poller, (std::vector<std::pair<unsigned, bool>>{{kLinkReportAsked, false}, {0, true}}));
}

TEST_F(HostMaintenance, DateAndTimeSetTheBoardClock)
{
    // Only ever the simulated board's clock.
    ASSERT_TRUE(IsSimulatedBoard());
    // The data bytes are century, year, month, day, hour, minute and second: 20, 30, 6, 15, 8, 0,
    // 0 is 15 June 2030, 08:00:00.
    ASSERT_EQ(Execute({61, 8, 20, 30, 6, 15, 8, 0, 0}), 1);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);
    EXPECT_EQ(now.wMonth, 6);
    EXPECT_EQ(now.wDay, 15);
    EXPECT_EQ(now.wHour, 8);
    EXPECT_EQ(now.wMinute, 0);
    // The clock runs on between the command and the reading, so a few seconds are allowed.
    EXPECT_LE(now.wSecond, 2);
    std::ifstream offset(root.Root() + "/sim/clock");
    EXPECT_TRUE(offset.good());

    struct Case {
        Bytes message;
        const char* what;
    };
    // The full-length rows have one unacceptable date or time each. 31 April needs the length of
    // the month, not just a limit of 31, and century 19 with year 60 gives 1960. The last row ends
    // after the month.
    const Case refused[] = {
        {{61, 8, 20, 30, 13, 1, 0, 0, 0}, "month 13"},
        {{61, 8, 20, 30, 4, 31, 0, 0, 0}, "31 April"},
        {{61, 8, 20, 130, 1, 1, 0, 0, 0}, "year in century above 99"},
        {{61, 8, 20, 30, 1, 1, 24, 0, 0}, "hour 24"},
        {{61, 8, 20, 30, 1, 1, 0, 0, 60}, "second 60"},
        {{61, 8, 19, 60, 1, 1, 0, 0, 0}, "before 1970"},
        {{61, 4, 20, 30, 1}, "cut short"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(Execute(c.message), 0) << c.what;
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);   // unchanged
}
