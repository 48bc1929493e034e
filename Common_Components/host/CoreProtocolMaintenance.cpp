// The host's maintenance switchboard (restarts, clearing of whole tables,
// factory definitions of component families, module-bus and link upkeep)
// and the setting of the controller clock. Work that belongs to the
// Execute thread is posted to it as controller events.
#include <cstdio>
#include <cstring>
#include "access/CCardManager.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "host/CCoreProtocol.h"
#include "host/CLinkStatistics.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/WinApi.h"

namespace {
// Carries out numbered maintenance requests from the host, restarts the controller on request and
// sets its clock. ProcessMaintenanceCommand maps each code to a direct change of a controller
// table, a call through the hooks in m_components, or an event posted to the controller. Changes
// to stored definitions are followed by a component-modified event naming the affected type.
// Restarts go through PostRestart, which reads the flashing mark in m_download. Results are 1 for
// accepted and 0 for refused.
const unsigned kLastMaintenanceCode = 32;
const unsigned kCoProcessorReaders = 4;

// Component types of the component-modified event.
enum : uint16_t {
    kModifiedDrivers = 5,
    kModifiedInputs = 8,
    kModifiedOutputs = 9,
    kModifiedRelays = 10,
    kModifiedHolidays = 11,
    kModifiedSchedules = 12,
    kModifiedLevelSchedules = 13,
    kModifiedLevelFloorGroups = 14,
    kModifiedRelayGroups = 15,
    kModifiedInputGroups = 16,
    kModifiedAccessLevelGroups = 17,
    kModifiedFloorGroups = 19,
    kModifiedController = 20,
    kModifiedSpiModules = 23,
    kModifiedActions = 30,
    kModifiedFloorSchedules = 31,
};

// The reset-cause indications of the status word.
const uint64_t kResetCauseBits = (1ull << 22) | (1ull << 23) | (1ull << 25) | (1ull << 26) | (1ull << 27);

// Expects a controller that is not null; callers check this first.
void Modified(CController* c, uint16_t type)
{
    c->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, type, 0, nullptr);
}

// Takes the array by reference, so sizeof covers the whole table; a plain pointer does not
// compile. It clears raw bytes, so it suits only tables of plain data for which all zeros means
// empty.
template <typename T, size_t N>
void Zero(T (&table)[N])
{
    kmemset_s(table, sizeof(table), 0, sizeof(table));
}

// Door numbers without a door are skipped, so the function passed in always gets a real one.
template <typename F>
void ForEachDoor(CController* c, F f)
{
    for (unsigned n = 0; n < CController::kDoorCount; ++n)
        if (CDoor* door = c->Door(n))
            f(*door);
}

template <typename F>
void ForEachReader(unsigned count, F f)
{
    for (unsigned n = 0; n < count; ++n)
        if (CCardReader* reader = CCardReader::GetReader(n))
            f(*reader);
}
}  // namespace

// Shared by both kinds of reset, which differ only in the reason code. It refuses while firmware
// is being flashed, since a restart would cut the installation short. The restart itself is only
// posted, so the host can get its answer first.
int CCoreProtocol::PostRestart(uint16_t reason, const char* operation)
{
    if (m_download.flashing) {
        printf("CCoreProtocol::%s - Flashing already in progres - Skipping command\r\n", operation);
        return 0;
    }
    if (g_Controller == nullptr)
        return 0;
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_RESTART, reason, 0, nullptr);
    return 1;
}

int CCoreProtocol::ReceiveSoftReset()
{
    return PostRestart(6, "ReceiveSoftReset");
}

int CCoreProtocol::ReceiveHardReset()
{
    return PostRestart(2, "ReceiveHardReset");
}

// Acknowledges the last reset: the cause bits are cleared and the parts that depend on them are
// brought up to date. The hooks and the IP configuration are optional and are skipped when absent,
// without changing the result.
int CCoreProtocol::ClearResetStatus()
{
    CController* c = g_Controller;
    if (c == nullptr)
        return 0;
    c->PostControllerEvent(CONTROLLER_EVENT_SCHEDULE_CHECK, 0, 0, nullptr);
    if (m_components.restartModuleBus)
        m_components.restartModuleBus();
    // In place: the host asked for it, no status-change report follows.
    c->SetStatusBits(kResetCauseBits, false);
    // Runs after the bits are cleared, so that the indicator is worked out from the new status.
    if (m_components.updateStatusIndicator)
        m_components.updateStatusIndicator();
    if (c->IpConfig() != nullptr)
        c->IpConfig()->InitLinkMode();
    Modified(c, kModifiedController);
    return 1;
}

// Codes 0 to 32 are known, except 30, which is refused like a code above the range. Codes that ask
// for nothing still answer 1, so a 1 does not prove that anything was changed.
int CCoreProtocol::ProcessMaintenanceCommand(uint8_t subCode)
{
    ZR5_LOG(5, "CCoreProtocol::ProcessMaintenanceCommand %u\n", subCode);
    if (subCode > kLastMaintenanceCode || subCode == 30)
        return 0;
    CController* c = g_Controller;
    if (c == nullptr)
        return 0;
    HostComponentHooks& h = m_components;
    switch (subCode) {
    case 0:
        return ClearResetStatus();
    case 1:
        return ReceiveSoftReset();
    case 2:
        return ReceiveHardReset();
    case 3:
        // The next read of each co-processor reader is captured raw.
        m_hostState.rawCaptureMode = 1;
        // The capture mode is set before the readers are configured again, so it already holds
        // when their next read arrives.
        ForEachReader(kCoProcessorReaders, [](CCardReader& reader) { reader.Driver().ConfigureReaderInput(0); });
        return 1;
    case 4: {
        CCardManager* cards = c->CardManager();
        // Tested before any door is touched, so a refusal changes nothing.
        if (cards == nullptr)
            return 0;
        // Access sequences are ended before the cards go, so that no door is left in the middle of
        // one for a deleted card.
        ForEachDoor(c, [](CDoor& door) { door.EndAccessSequence(); });
        cards->DeleteAllCards(true);
        return 1;
    }
    case 5:
        Zero(c->schedules);
        Modified(c, kModifiedSchedules);
        return 1;
    case 6:
        ForEachDoor(c, [](CDoor& door) { door.ClearAccessLevelSchedules(); });
        Modified(c, kModifiedLevelSchedules);
        return 1;
    case 7:
        ForEachDoor(c, [](CDoor& door) { door.ClearAccessLevelFloorGroups(); });
        Modified(c, kModifiedLevelFloorGroups);
        return 1;
    case 8:
        // One code clears two tables, and each has its own component type, so two events are
        // needed.
        Zero(c->floorGroups);
        Zero(c->floorSchedules);
        Modified(c, kModifiedFloorGroups);
        Modified(c, kModifiedFloorSchedules);
        return 1;
    case 9:
        Zero(c->holidays);
        Modified(c, kModifiedHolidays);
        return 1;
    case 10:
        Zero(c->relayGroups);
        Modified(c, kModifiedRelayGroups);
        return 1;
    case 11:
        Zero(c->inputGroups);
        Modified(c, kModifiedInputGroups);
        return 1;
    case 12:
        Zero(c->accessLevels);
        Modified(c, kModifiedAccessLevelGroups);
        return 1;
    case 13:
        // Without a module bus nothing is deleted, yet the answer is still success. Otherwise the
        // hook is called once for each address from 2 to 63.
        if (h.restartModuleBus && h.deleteModule)
            for (uint8_t address = 2; address <= 63; ++address)
                h.deleteModule(address);
        return 1;
    // Each of these answers success only when the component family is there
    // and was reset.
    case 14:
        // The hook may be missing or may report failure; in both cases no modified event is
        // posted.
        if (!h.clearSpiModules || !h.clearSpiModules())
            return 0;
        Modified(c, kModifiedSpiModules);
        return 1;
    case 16:
        if (!h.setDefaultInputs)
            return 0;
        h.setDefaultInputs();
        Modified(c, kModifiedInputs);
        return 1;
    case 17:
        if (!h.setDefaultRelays)
            return 0;
        h.setDefaultRelays();
        Modified(c, kModifiedRelays);
        return 1;
    case 18:
        if (!h.setDefaultOutputs)
            return 0;
        h.setDefaultOutputs();
        Modified(c, kModifiedOutputs);
        return 1;
    case 19:
        ForEachReader(CCardReader::kReaderCount, [](CCardReader& reader) { reader.Driver().LoadDefaultDriver(); });
        Modified(c, kModifiedDrivers);
        return 1;
    case 20: {
        bool anyKeypad = false;
        if (h.resetKeypadLockout)
            for (unsigned reader = 0; reader < CCardReader::kReaderCount; ++reader)
                anyKeypad = h.resetKeypadLockout(reader) || anyKeypad;
        return anyKeypad ? 1 : 0;
    }
    case 21:
        // Off now, restored later by supervision.
        if (!c->setReaderPower)
            return 0;
        c->setReaderPower(false, 4, true);
        return 1;
    case 24:
        // The module bus takes precedence: an OSDP scan starts only when the bus hooks are not
        // both present and the definition has an OSDP mode set.
        if (h.restartModuleBus && h.startModuleScan) {
            h.startModuleScan();
            return 1;
        }
        if (c->definition.osdpMode != 0 && h.startOsdpScan) {
            h.startOsdpScan();
            return 1;
        }
        return 0;
    case 25:
        if (!h.clearActions)
            return 0;
        h.clearActions();
        Modified(c, kModifiedActions);
        return 1;
    case 26:
        c->PostControllerEvent(CONTROLLER_EVENT_IDENTITY_EXCHANGE, 0, 1, nullptr);
        return 1;
    case 27:
        // The host gives no result of its own: the exchange ends as refused.
        c->PostControllerEvent(CONTROLLER_EVENT_IDENTITY_EXCHANGE, 1, m_words[0], nullptr);
        return 1;
    case 28:
        UpdateHostLinkStatistics(0, true);
        return 1;
    case 29:
        UpdateHostLinkStatistics(kLinkReportAsked, false);
        return 1;
    case 32:
        // The restart hook is not called here; its presence serves as the sign that there is a
        // module bus.
        if (!h.restartModuleBus || !h.clearPointGroupDefinitions)
            return 0;
        return h.clearPointGroupDefinitions() ? 1 : 0;
    default:
        // 15, 22, 23 and 31 ask for nothing.
        return 1;
    }
}

// Sets the clock from seven bytes starting at message byte 2: century, year, month, day, hour,
// minute and second. A message shorter than the table length for command 61 is refused before any
// of them is read.
int CCoreProtocol::ReceiveDateAndTime(const uint8_t* message, unsigned size)
{
    if (message == nullptr || size < HostMessageTableLength(61) + 1u)
        return 0;
    const uint8_t* t = message + 2;
    // A year in the century above 99 would name another century.
    if (t[1] > 99)
        return 0;
    SYSTEMTIME time;
    kmemset_s(&time, sizeof(time), 0, sizeof(time));
    // Century 20 and year 24 give 2024. A year byte of 150 would have given 2150, hence the test
    // above.
    time.wYear = static_cast<WORD>(t[0] * 100u + t[1]);
    time.wMonth = t[2];
    time.wDay = t[3];
    time.wHour = t[4];
    time.wMinute = t[5];
    time.wSecond = t[6];
    time.wMilliseconds = 0;
    // Month, day and time of day are not checked here, so an impossible date is turned down only
    // if this call refuses it, which the host sees as 0.
    if (!SetLocalTime(&time)) {
        ZR5_LOG(3, "CCoreProtocol::ReceiveDateAndTime: %04u-%02u-%02u %02u:%02u:%02u refused\n", time.wYear,
                time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
        return 0;
    }
    return 1;
}
