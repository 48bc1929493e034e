// The component database at full size on a running controller: every
// component type filled (the controller's own tables, 16 doors, 16 readers'
// card drivers, 100,000 cards with their sectors, and files of the usual
// size for the owners that are not part of this build), saved through the
// modified flags and reloaded as at start-up. Save and load are set beside a
// plain write (with fsync) and read of the same files. Then the controller
// event bus: post to dispatch on the Execute thread, one event at a time and
// in bursts. Runs in a board root it makes and removes itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "access/CCardDriver.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/CardDriverHooks.h"
#include "access/DoorRegistration.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/ComponentFile.h"
#include "platform/BoardPath.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/sim/SimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned kCards = 100000;
// Has to divide kCards evenly. FillCards gives every (kCards / kSectorCards)th card a sector, here
// every fifth, which makes exactly 20,000. With 30,000 the step would be 3, the fill would make
// 33,334 and the checks after a reload would fail.
const unsigned kSectorCards = 20000;   // cards last seen in a sector (1..8)
const unsigned kRounds = 5;
const unsigned kSingleEvents = 100000;
const unsigned kBurstSize = 1000;      // well inside the controller's event ring
const unsigned kBursts = 100;
// An event type without a handler in this composition: the cost measured is
// the bus itself (ring, wake-up, dispatch under the component lock).
const uint16_t kProbeType = CONTROLLER_EVENT_INTEGRATION_STATUS;
// The sub number separates the measured events, whose value is an index into Probe::stamps, from
// the markers Drain posts. The two are counted apart, so a Drain does not disturb the counts of a
// measurement.
const uint16_t kProbeSub = 0;
const uint16_t kMarkerSub = 1;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Sorts its own copy, so the caller's values keep their order. For an even count it takes the
// upper of the two middle values: 5 rounds give index 2, 100 bursts give index 50.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Nearest rank without interpolation; the input must already be sorted ascending. For 100,000
// values, p = 0.99 gives 98,999.01 + 0.5, cut to index 98,999, and p = 0.5 gives index 50,000.
double Percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Global so that Fail can clean up from wherever it is called. Empty means there is nothing to
// remove.
std::string g_root;

// Clears the name afterwards, so a second call does nothing. A failed removal is only reported and
// does not change the exit code.
void RemoveRoot()
{
    if (g_root.empty())
        return;
    std::string cmd = "rm -rf '" + g_root + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", g_root.c_str());
    g_root.clear();
}

// Does not return. It leaves through _exit because the Execute thread may still be running and
// callers may hold the component lock: no static destructors or exit handlers run against live
// state. Buffered stdout text is lost, while the message itself goes to stderr, which is
// unbuffered.
void Fail(const char* what)
{
    fprintf(stderr, "ComponentDatabaseBench: %s\n", what);
    RemoveRoot();
    _exit(1);
}

// A component whose owner is not part of this build: its owner writes and
// reads one block of the size its file has on a configured panel.
struct StandIn {
    uint32_t type;
    uint32_t size;
    // The live block that save writes and load fills. The copy in expected is not changed after
    // MakeStandIn and is what a reload is compared with.
    std::vector<uint8_t> data;
    std::vector<uint8_t> expected;
};

// The pattern gives bytes from 1 to 251 and no zero, so a block that was zeroed and not loaded
// again differs from expected in every byte. For type 2 the first bytes are 34 % 251 + 1 = 35 and
// 165 % 251 + 1 = 166.
StandIn MakeStandIn(uint32_t type, uint32_t size)
{
    StandIn s;
    s.type = type;
    s.size = size;
    s.data.resize(size);
    for (uint32_t i = 0; i < size; ++i)
        s.data[i] = static_cast<uint8_t>((i * 131u + type * 17u) % 251u + 1u);
    s.expected = s.data;
    return s;
}

// What the composition below creates and the benchmark reaches afterwards.
struct Setup {
    CDoor* doors[kDoorCount] = {};
    CCardDriver* drivers[CCardDriver::kReaderCount] = {};
    // The owner callbacks hold pointers to these elements, so nothing may be added or removed once
    // RegisterStandIn has run: a reallocation would leave the callbacks pointing at freed memory.
    std::vector<StandIn> standIns;
};
Setup g_setup;

// The callbacks capture the pointer and not a copy, so they see whatever the benchmark puts into
// the block later. The default is all zeros, which is why main copies expected back into data
// after start-up.
void RegisterStandIn(CController* controller, StandIn* s)
{
    CController::ComponentOwner owner;
    owner.save = [s](uint8_t) { return ComponentFile::Write(ComponentFile::PathOf(s->type), s->type, s->size, s->data.data()); };
    owner.load = [s]() { return ComponentFile::Read(ComponentFile::PathOf(s->type), s->type, s->size, s->data.data()); };
    owner.setDefault = [s]() { std::fill(s->data.begin(), s->data.end(), 0); };
    controller->SetComponentOwner(s->type, std::move(owner));
}

// Runs on the Execute thread once the timer service exists, as the
// program's own composition does.
void CreateComponents(CController* controller)
{
    CDoor::SetServices(DoorServices());
    // Each door is kept in two places: the controller works with it, and g_setup lets the
    // benchmark fill, compare and finally delete it. Shutdown has to clear both.
    for (unsigned n = 0; n < kDoorCount; ++n) {
        g_setup.doors[n] = CDoor::Create(n);
        controller->SetDoor(n, g_setup.doors[n]);
    }
    RegisterDoors(controller, g_setup.doors, controller->TimerService());

    for (unsigned r = 0; r < CCardDriver::kReaderCount; ++r)
        g_setup.drivers[r] = new CCardDriver(r);
    // A reader number out of range gives a null pointer, not a read past the array. The hook looks
    // into g_setup at each call, so it must be removed before the drivers are deleted.
    GetCardDriverHooks().driverOfReader = [](unsigned reader) {
        return reader < CCardDriver::kReaderCount ? g_setup.drivers[reader] : nullptr;
    };
    CController::ComponentOwner drivers;
    // SaveCardDrivers reports success as 1, while the owner interface wants a bool; any other
    // result counts as a failed save.
    drivers.save = [](uint8_t) { return CCardDriver::SaveCardDrivers() == 1; };
    drivers.load = [] { return CCardDriver::LoadCardDrivers(); };
    drivers.setDefault = [] {
        for (CCardDriver* d : g_setup.drivers)
            d->LoadDefaultDriver();
    };
    controller->SetComponentOwner(CCardDriver::kComponentType, std::move(drivers));

    // Iterates by reference because the address is kept. The address of a loop copy would be
    // invalid after each pass.
    for (StandIn& s : g_setup.standIns)
        RegisterStandIn(controller, &s);
}

// Counts what the Execute thread dispatched; the time of each probe event
// is taken in the observer, before any handler.
struct Probe {
    std::atomic<uint64_t> dispatched{0};
    std::atomic<uint64_t> markers{0};
    // Not atomic: the Execute thread writes an element and then raises dispatched with release
    // order, and the main thread reads it only after WaitUntil has seen that count with acquire
    // order. The vector must have its full size before the observer is set.
    std::vector<Clock::time_point> stamps;
};

// Spins instead of sleeping, so that a wake-up of this thread does not slow the next post. The
// clock is read only once in 4,096 spins to keep the loop tight. A lost event ends the run after
// 10 s instead of hanging it.
void WaitUntil(const std::atomic<uint64_t>& counter, uint64_t target)
{
    auto start = Clock::now();
    for (unsigned spins = 0; counter.load(std::memory_order_acquire) < target; ++spins) {
        CpuRelax();
        if ((spins & 0xFFF) == 0 && Seconds(start, Clock::now()) > 10)
            Fail("an event was not dispatched within 10 s");
    }
}

// Every event posted before this one has been dispatched when it returns.
void Drain(CController& c, Probe& probe)
{
    // The target is read before the post, because the marker may be dispatched before
    // PostControllerEvent returns. This works with one thread posting markers; two at once could
    // compute the same target. Call it without the component lock, since dispatch needs that lock.
    uint64_t target = probe.markers.load() + 1;
    c.PostControllerEvent(kProbeType, kMarkerSub, 0, nullptr);
    WaitUntil(probe.markers, target);
}

// The types this controller writes 5 s after a change, and those it writes
// at once (saved here on their own, as their change event would).
const std::vector<uint32_t> kDelayedTypes = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16,
                                             17, 19, 21, 22, 23, 24, 29, 30, 31, 35};
// These do not go through the modified flags: TimedSave passes them to SaveComponentTypeById. No
// type is in both lists, so a save round writes each type once.
const std::vector<uint32_t> kAtOnceTypes = {4, 20, 25, 32};

// The flags are set by the Execute thread when it handles the events, so they can be checked only
// after the Drain. The component type travels in the event's sub field.
void MarkModified(CController& c, Probe& probe, const std::vector<uint32_t>& types)
{
    for (uint32_t t : types)
        c.PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, static_cast<uint16_t>(t), 0, nullptr);
    Drain(c, probe);
    for (uint32_t t : types)
        if (!c.IsModified(t))
            Fail("a modified flag was not set");
}

// One save: the at-once types, then every modified type and the index.
double TimedSave(CController& c, const std::vector<uint32_t>& atOnce, const std::vector<uint32_t>& delayed)
{
    bool ok = true;
    auto t0 = Clock::now();
    {
        // Taken inside the timed span, so a wait for the Execute thread to release the lock counts
        // as part of the save. TimedReload starts its clock after the lock instead.
        MutexLocker lock(c.ComponentLock());
        // The save call stands before "&& ok" so that it runs even after an earlier failure. With
        // the operands swapped, the first failure would skip the remaining types.
        for (uint32_t t : atOnce)
            ok = c.SaveComponentTypeById(t, 0) && ok;
        c.SaveModifiedComponents(0);
    }
    double s = Seconds(t0, Clock::now());
    if (!ok)
        Fail("a type saved at once failed");
    // The save of the modified types is judged by its flags: one that is still set afterwards
    // counts as a failed save.
    for (uint32_t t : delayed)
        if (c.IsModified(t))
            Fail("a modified type was left unsaved");
    return s;
}

// The controller's own tables as they were filled, to check each reload.
struct Expected {
    ControllerDefinition definition;
    std::vector<uint8_t> schedules, holidays, inputGroups, relayGroups, accessLevels, floorGroups, floorSchedules;
    DoorDefinition doors[kDoorCount];
    std::vector<uint8_t> drivers;
};

// Takes the table by reference so that sizeof covers the whole array. Passed as a pointer, only
// the pointer's own bytes would be copied and compared. Fit only for plain data without pointers
// of its own.
template <typename T>
std::vector<uint8_t> Bytes(const T& table)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&table);
    return std::vector<uint8_t>(p, p + sizeof(table));
}

// Joins the stored records in a fixed order, so two results can be compared directly: slot s of
// reader r starts at (r * kSlotCount + s) * sizeof(DriverRecord).
std::vector<uint8_t> DriverBytes()
{
    std::vector<uint8_t> out;
    for (CCardDriver* d : g_setup.drivers)
        for (unsigned s = 0; s < CCardDriver::kSlotCount; ++s) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(d->GetStoredRecord(s));
            out.insert(out.end(), p, p + sizeof(DriverRecord));
        }
    return out;
}

// Copies the state in memory and not the files, so a later comparison covers both the save and the
// load. The lock keeps the Execute thread from changing a table halfway through the copy.
void TakeExpected(CController& c, Expected& e)
{
    MutexLocker lock(c.ComponentLock());
    e.definition = c.definition;
    e.schedules = Bytes(c.schedules);
    e.holidays = Bytes(c.holidays);
    e.inputGroups = Bytes(c.inputGroups);
    e.relayGroups = Bytes(c.relayGroups);
    e.accessLevels = Bytes(c.accessLevels);
    e.floorGroups = Bytes(c.floorGroups);
    e.floorSchedules = Bytes(c.floorSchedules);
    for (unsigned n = 0; n < kDoorCount; ++n)
        e.doors[n] = g_setup.doors[n]->Definition();
    e.drivers = DriverBytes();
}

// Empties what the reload must bring back (caller holds the lock).
void ForgetLoadedState(CController& c)
{
    // Without this step the comparison in CheckReloaded would pass for these tables even if the
    // reload had read nothing.
    memset(&c.definition, 0, sizeof(c.definition));
    memset(c.schedules, 0, sizeof(c.schedules));
    memset(c.holidays, 0, sizeof(c.holidays));
    memset(c.inputGroups, 0, sizeof(c.inputGroups));
    memset(c.relayGroups, 0, sizeof(c.relayGroups));
    memset(c.accessLevels, 0, sizeof(c.accessLevels));
    memset(c.floorGroups, 0, sizeof(c.floorGroups));
    memset(c.floorSchedules, 0, sizeof(c.floorSchedules));
    for (CDoor* d : g_setup.doors)
        d->SetDefaultDefinition();
    for (StandIn& s : g_setup.standIns)
        std::fill(s.data.begin(), s.data.end(), 0);
}

// Takes the component lock itself; TimedReload calls it after releasing its own, which also keeps
// the comparison out of the measured time.
void CheckReloaded(CController& c, const Expected& e)
{
    MutexLocker lock(c.ComponentLock());
    // The reload takes the host-link mode from the IP configuration, as a
    // start does: the saved definition's own byte does not come back.
    ControllerDefinition expected = e.definition;
    if (c.IpConfig() != nullptr)
        expected.hostLinkMode = c.IpConfig()->GetLinkMode();
    // Lists each differing byte before the overall check fails, so that a failed run shows where
    // in the definition the difference lies.
    const uint8_t* got = reinterpret_cast<const uint8_t*>(&c.definition);
    const uint8_t* want = reinterpret_cast<const uint8_t*>(&expected);
    for (size_t i = 0; i < sizeof(expected); ++i)
        if (got[i] != want[i])
            fprintf(stderr, "controller definition byte %zu: %u after the reload, %u before\n", i, got[i], want[i]);
    bool ok = memcmp(&c.definition, &expected, sizeof(expected)) == 0 && Bytes(c.schedules) == e.schedules &&
              Bytes(c.holidays) == e.holidays && Bytes(c.inputGroups) == e.inputGroups &&
              Bytes(c.relayGroups) == e.relayGroups && Bytes(c.accessLevels) == e.accessLevels &&
              Bytes(c.floorGroups) == e.floorGroups && Bytes(c.floorSchedules) == e.floorSchedules;
    if (!ok)
        Fail("a controller table differs after the reload");
    for (unsigned n = 0; n < kDoorCount; ++n)
        if (memcmp(&g_setup.doors[n]->Definition(), &e.doors[n], sizeof(DoorDefinition)) != 0)
            Fail("a door definition differs after the reload");
    if (DriverBytes() != e.drivers)
        Fail("the card drivers differ after the reload");
    for (const StandIn& s : g_setup.standIns)
        if (s.data != s.expected)
            Fail("a stand-in component differs after the reload");
    // The count must match exactly: cards missing from the file and cards left out by the load
    // both show here.
    if (c.CardManager() == nullptr || c.CardManager()->GetCardCount() != kCards)
        Fail("the card database is not whole after the reload");
    if (c.CardManager()->CardSyncCount() != kSectorCards)
        Fail("the card sectors are not whole after the reload");
}

// A new, empty card database as the start-up has it before the reload
// (caller holds the lock).
void FreshCardManager(CController& c)
{
    // The order matters: the new database is registered and set before the old one is deleted, so
    // neither the controller nor the owner callbacks are left with a deleted one. Nobody else may
    // keep the old pointer across this call.
    CCardManager* old = c.CardManager();
    CCardManager* fresh = new CCardManager(&c);
    if (!fresh->IsReady())
        Fail("card database could not be made");
    RegisterCardManagerOwner(&c, fresh);
    c.SetCardManager(fresh);
    delete old;
}

// The reload runs at start-up only, into an empty card database (loading
// cards over known ones would put each back into sector 0).
double TimedReload(CController& c, const Expected& e)
{
    uint8_t failed = 0;
    bool ok;
    double s;
    {
        MutexLocker lock(c.ComponentLock());
        ForgetLoadedState(c);
        FreshCardManager(c);
        // Started after the clearing and the new card database, so the result holds
        // ReloadAllDefinitions alone. The lock is already held, and waiting for it is not counted.
        auto t0 = Clock::now();
        ok = c.ReloadAllDefinitions(&failed);
        s = Seconds(t0, Clock::now());
    }
    if (!ok) {
        fprintf(stderr, "ReloadAllDefinitions failed at type %u\n", failed);
        Fail("reload failed");
    }
    CheckReloaded(c, e);
    return s;
}

// The card database's part of the reload on its own: LoadCards and the
// sectors into a new, empty card database.
double TimedCardLoad(CController& c)
{
    MutexLocker lock(c.ComponentLock());
    FreshCardManager(c);
    auto t0 = Clock::now();
    // The cards come first: loading puts a card into sector 0, so sectors applied earlier would be
    // lost. If LoadCards fails, ApplyCardSyncs is not called.
    bool ok = c.CardManager()->LoadCards() == 1 && c.CardManager()->ApplyCardSyncs() == 1;
    double s = Seconds(t0, Clock::now());
    if (!ok || c.CardManager()->GetCardCount() != kCards || c.CardManager()->CardSyncCount() != kSectorCards)
        Fail("the card database did not load whole");
    return s;
}

// ---------------------------------------------------------------------------
// Filling the database.

void FillControllerTables(CController& c)
{
    // Works on a copy and hands it over through SetControllerDefinition. The bytes run from 1 to
    // 250 (index 35 gives 246, index 36 gives 3) and mean nothing as settings; they only have to
    // come back unchanged.
    ControllerDefinition def = c.definition;
    uint8_t* p = reinterpret_cast<uint8_t*>(&def);
    for (size_t i = 0; i < sizeof(def); ++i)
        p[i] = static_cast<uint8_t>((i * 7u) % 250u + 1u);
    def.osdpMode = 0;   // keep the reader side on the module bus
    c.SetControllerDefinition(def, false);

    // Start hours stay within 0 to 11 and end hours within 8 to 19, so no interval crosses
    // midnight. Schedule 5, interval 9 runs from 2:15 to 10:46 with day mask 25 and holiday mask
    // 2. The day mask is never 0.
    for (unsigned s = 0; s < kScheduleCount; ++s) {
        ScheduleRecord& r = c.schedules[s];
        for (unsigned k = 0; k < 20; ++k) {
            ScheduleInterval& in = r.intervals[k];
            in.startHour = static_cast<uint8_t>((s + k) % 12);
            in.startMinute = static_cast<uint8_t>((k * 15) % 60);
            in.endHour = static_cast<uint8_t>(in.startHour + 8);
            in.endMinute = static_cast<uint8_t>((k * 5 + 1) % 60);
            in.dayMask = static_cast<uint8_t>(((s * 3 + k) % 127) + 1);
            in.holidayMask = static_cast<uint8_t>(1u << (k % 8));
        }
    }
    // Days stay within 1 to 28, so each date exists in every month. Holiday 200 gets year 25,
    // month 9, day 5, type bit 0 and no recurrence.
    for (unsigned h = 0; h < kHolidayCount; ++h) {
        HolidayRecord& r = c.holidays[h];
        r.year = static_cast<uint16_t>(24 + h / 183);
        r.month = static_cast<uint8_t>(1 + h % 12);
        r.day = static_cast<uint8_t>(1 + h % 28);
        r.types = static_cast<uint8_t>(1u << (h % 8));
        r.recurringMask = static_cast<uint8_t>(h & 1);
    }
    // Membership bytes (0/1) and schedule numbers (1..127).
    for (size_t i = 0; i < sizeof(c.inputGroups); ++i)
        c.inputGroups[i] = static_cast<uint8_t>(((i * 2654435761u) >> 7) & 1);
    // Multiplying by a large odd number and taking one middle bit scatters the ones over the table
    // instead of alternating them. The groups use different multipliers and shifts, so that a
    // table loaded in place of another shows up in the comparison.
    for (size_t i = 0; i < sizeof(c.relayGroups); ++i)
        c.relayGroups[i] = static_cast<uint8_t>(((i * 2246822519u) >> 9) & 1);
    for (size_t i = 0; i < sizeof(c.accessLevels); ++i)
        c.accessLevels[i] = static_cast<uint8_t>(i % 127 + 1);
    for (size_t i = 0; i < sizeof(c.floorGroups); ++i)
        c.floorGroups[i] = static_cast<uint8_t>(((i * 3266489917u) >> 11) & 1);
    // This table mixes two kinds of data: the first 250 bytes are 0/1 flags, the rest schedule
    // numbers from 1 to 127. Byte 250 becomes 3250 % 127 + 1 = 76.
    for (size_t i = 0; i < sizeof(c.floorSchedules); ++i)
        c.floorSchedules[i] = static_cast<uint8_t>(i < 250 ? (i & 1) : (i * 13) % 127 + 1);
}

void FillDoors()
{
    for (unsigned n = 0; n < kDoorCount; ++n) {
        // Starts from the door's present definition, so fields not set below keep their values.
        DoorDefinition d = g_setup.doors[n]->Definition();
        d.defined = 1;
        d.contactIsInput = 1;
        // Each door has a block of four input numbers: the contact takes the first and the two rex
        // entries the next two. Door 3 uses 12, 13 and 14, so no input is shared between doors.
        d.contactNumber = static_cast<uint16_t>(n * 4);
        d.RelockDoorClosedAfterAccess = 1;
        d.requestsWhileOpen = 1;
        d.cardsWhileUnlocked = 1;
        d.passbackMode = n % 3;
        // Each door leads from one sector to the next, and the last one wraps round: door 13 goes
        // from sector 14 to sector 1. The two are never equal.
        d.fromSector = n % 14 + 1;
        d.toSector = (n + 1) % 14 + 1;
        d.DoorOpeningTime = 30;
        d.DoorOpeningTimeExtended = 120;
        d.preAlarmTime = 20;
        d.UnlockScheduleNumber = static_cast<uint8_t>(n + 2);
        d.DoorUnlockTime = 5;
        d.DoorUnlockTimeExtended = 20;
        d.shuntTime = 30;
        for (unsigned r = 0; r < 2; ++r) {
            d.rex[r].enabled = 1;
            d.rex[r].input = static_cast<uint16_t>(n * 4 + 1 + r);
            d.rex[r].schedule = 1;
            d.rex[r].unlocksDoor = 1;
        }
        for (unsigned k = 0; k < 20; ++k) {
            d.relayLinks[k].relayFlag = 1;
            // Doors are 16 numbers apart but have 20 links, so the last four are shared with the
            // next door. The remainder keeps the number in a byte: door 15, link 16 gives 256,
            // which becomes 0.
            d.relayLinks[k].number = static_cast<uint8_t>((n * 16 + k) % 256);
        }
        for (unsigned l = 0; l < 250; ++l) {
            d.accessLevelSchedules[l] = static_cast<uint8_t>((l * 7 + n) % 127 + 1);
            d.accessLevelFloorGroups[l] = static_cast<uint8_t>((l + n) % 249 + 1);
        }
        for (unsigned f = 0; f < 64; ++f)
            d.physicalFloors[f] = static_cast<uint8_t>(f + 1);
        d.ExitDelay = 30;
        d.EntryDelay = 30;
        d.validityMarker = kDoorValidityMarker;
        if (!g_setup.doors[n]->SetDefinition(d, false))
            Fail("a door definition was refused");
    }
}

// Each slot gets a name of its own, counted on across the readers from CRD100, so that a record
// loaded into the wrong slot or reader changes the comparison. The name is set before the record
// is sealed, so the seal is made over the finished record.
void FillCardDrivers()
{
    for (unsigned r = 0; r < CCardDriver::kReaderCount; ++r)
        for (unsigned s = 0; s < CCardDriver::kSlotCount; ++s) {
            DriverRecord record;
            BuildDefaultDriverRecord(record);
            char name[16];
            snprintf(name, sizeof(name), "CRD%03u", 100 + r * CCardDriver::kSlotCount + s);
            SetDriverName(record, name);
            SealDriverRecord(record);
            g_setup.drivers[r]->StoreDriverSlot(record, s);
        }
}

void FillCards(CCardManager* manager)
{
    // A fixed seed gives the same cards in each run, so that runs can be compared.
    std::mt19937_64 rng(20240611);
    std::set<CardNumber> numbers;
    // The set drops repeated numbers, and the loop goes on until there are kCards different ones.
    // Numbers have at most 40 bits, and the lowest bit is always set, so 0 cannot occur. The set
    // also means the cards are added in ascending order.
    while (numbers.size() < kCards)
        numbers.insert((rng() & 0xFFFFFFFFFFull) | 1);
    unsigned i = 0;
    for (CardNumber n : numbers) {
        CardRecord r;
        memset(&r, 0, sizeof(r));
        r.cardNumber = n;
        // Always six decimal digits, 100000 to 999999, so no PIN has a leading zero before the
        // conversion to BCD.
        r.pin = CCardManager::BinaryToBcd(static_cast<uint32_t>(100000 + rng() % 900000));
        r.accessLevel = static_cast<uint8_t>(2 + rng() % 200);
        r.flags = kCardFlagExtended;
        r.startDate = MakePackedDate(2020, 1, 1);
        r.endDate = MakePackedDate(2030, 12, 31);
        r.endTime = 0x57;
        for (int k = 0; k < 12; ++k) {
            r.levels[k] = static_cast<uint8_t>(rng() % 250);
            r.levelEndDates[k] = MakePackedDate(2029, 1 + k, 1);
        }
        if (manager->AddOrUpdateCard(&r, 0, false, false) != 1)
            Fail("a card was refused");
        // The counter starts at 0, so cards 0, 5, 10 and so on get a sector from 1 to 8. This
        // follows AddOrUpdateCard because the card has to be known first.
        if (i++ % (kCards / kSectorCards) == 0)
            manager->UpdateCardSync(n, static_cast<uint8_t>(1 + rng() % 8), false);
    }
}

// ---------------------------------------------------------------------------
// Plain file copies of the same bytes.

struct FileSet {
    // Paths and contents run in parallel: entry i of one belongs to entry i of the other. The
    // contents stay in memory so that PlainWrite does not spend measured time on reading.
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> contents;
    uint64_t total = 0;
    uint64_t cards = 0;
};

// Must run after the save rounds, which create the files. Types without a path or without a file
// are skipped, so the set holds what was really written.
FileSet CollectFiles()
{
    FileSet set;
    for (uint32_t t = 0; t < CController::kComponentTypeCount; ++t) {
        std::string board = ComponentFile::PathOf(t);
        if (board.empty())
            continue;
        std::string path = BoardPath(board);
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) != 0)
            Fail("fstat");
        std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
        if (read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            Fail("short read of a component file");
        close(fd);
        set.total += bytes.size();
        if (t == CCardManager::kCardsType || t == CCardManager::kCardSyncsType)
            set.cards += bytes.size();
        set.paths.push_back(path);
        set.contents.push_back(std::move(bytes));
    }
    return set;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. An error or a
// result of 0 ends it as a failure; an empty block succeeds without a call.
bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes to numbered files in a folder of their own, so the component files stay as they were
// saved. The folder must exist. The fsync is inside the timed span, so the time includes bringing
// the data to storage.
double PlainWrite(const FileSet& set, const std::string& folder)
{
    auto t0 = Clock::now();
    for (size_t i = 0; i < set.paths.size(); ++i) {
        std::string path = folder + "/" + std::to_string(i) + ".DAT";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || !WriteAll(fd, set.contents[i].data(), set.contents[i].size()) || fsync(fd) != 0)
            Fail("plain write");
        close(fd);
    }
    return Seconds(t0, Clock::now());
}

// Reads the component files themselves, not the plain copies. No cache is dropped before this or
// before the reload rounds, so either may be served from memory. The buffer is kept across files
// to save allocations.
double PlainRead(const FileSet& set)
{
    std::vector<uint8_t> buffer;
    auto t0 = Clock::now();
    for (size_t i = 0; i < set.paths.size(); ++i) {
        int fd = open(set.paths[i].c_str(), O_RDONLY);
        buffer.resize(set.contents[i].size());
        if (fd < 0 || read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
            Fail("plain read");
        close(fd);
    }
    return Seconds(t0, Clock::now());
}

void Line(const char* what, double value, const char* unit, const char* note = "")
{
    printf("  %-46s %10.3f %-4s %s\n", what, value, unit, note);
}

}  // namespace

int main()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zr5-dbbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    // Set before the first possible call of Fail, which removes this folder.
    g_root = root;
    setenv("ZR5_ROOT", root.c_str(), 1);
    DebugLog::Instance().SetWriteOnExit(false);
    if (!SetUpSimBoard())
        Fail("the simulated board root cannot be prepared");
    mkdir((root + "/Plain").c_str(), 0755);
    if (!WriteDefaultDriverFile())
        Fail("default reader driver file");

    // Owners that are not part of this build, with the data sizes of their files.
    const struct { uint32_t type; uint32_t size; } standIns[] = {
        {2, 8},          // RS-485 host-link definition
        {3, 8},          // RS-232 host-link definition
        {4, 196},        // IP host link: 32 six-byte controller entries, host address
        {6, 16 * 22},    // 16 reader configurations
        {8, 256 * 62},   // 256 input definitions
        {9, 64 * 98},    // 64 output definitions
        {10, 256 * 6},   // 256 relay definitions
        {23, 256},       // SPI expansion-module table
        {24, 22088},     // RS-485 module definitions, firmware headers, sensors
        {25, 8 + 2 * (4 + 77 + 240 + 4 + 128 * (4 + 36))},   // 2 panels, 128 components each
        {29, 32 * 408},  // 32 slave-controller definitions
        {30, 1500 * 19}, // 1,500 action definitions
        {32, 132185},    // web definitions block
        {35, 16 * 28},   // 16 OSDP reader definitions
    };
    // The whole list is filled before the controller is constructed, because CreateComponents
    // registers pointers to its elements. The longest size expression above, for type 25, comes to
    // 8 + 2 * 5445 = 10,898 bytes.
    g_setup.standIns.reserve(sizeof(standIns) / sizeof(standIns[0]));
    for (const auto& s : standIns)
        g_setup.standIns.push_back(MakeStandIn(s.type, s.size));

    // Both hooks must be set before the controller is constructed, since its Execute thread calls
    // them while it starts.
    CController::s_createComponents = CreateComponents;
    CController::s_createCardManager = [](CController* controller) {
        CCardManager* manager = new CCardManager(controller);
        RegisterCardManagerOwner(controller, manager);
        controller->SetCardManager(manager);
    };

    printf("(the board root starts empty: the controller starts with a hard reset)\n");
    // Flushed at once, since Fail would drop text still waiting in the buffer.
    fflush(stdout);
    // Has to come before the controller, whose start-up brings the timer service into being.
    CTimerService::SetManualTicksDefault(true);
    CController* controller = new CController();
    g_Controller = controller;
    CController& c = *controller;
    auto waitStart = Clock::now();
    // The doors, drivers and owners are made on the Execute thread, so g_setup may be used only
    // after this wait.
    while (!c.IsInEventLoop()) {
        if (Seconds(waitStart, Clock::now()) > 30)
            Fail("the Execute thread did not reach its event loop");
        usleep(1000);
    }
    Probe probe;
    // Large enough for both measurements, each of which numbers its events from 0. The bursts
    // overwrite the single events' stamps, so the latencies must be worked out before the bursts
    // begin.
    probe.stamps.resize(std::max(kSingleEvents, kBurstSize * kBursts));
    c.SetEventObserver([&probe](const ControllerEvent& e) {
        if (e.type != kProbeType)
            return;
        if (e.sub == kMarkerSub) {
            probe.markers.fetch_add(1, std::memory_order_release);
            return;
        }
        // The stamp is stored before the counter is raised. The other way round, the main thread
        // could see the count and read an old time.
        if (e.value < probe.stamps.size())
            probe.stamps[e.value] = Clock::now();
        probe.dispatched.fetch_add(1, std::memory_order_release);
    });

    // Fill every component type.
    auto fillStart = Clock::now();
    {
        // Held for the whole fill, so the Execute thread cannot work on half-filled tables.
        MutexLocker lock(c.ComponentLock());
        FillControllerTables(c);
        FillDoors();
        FillCardDrivers();
        // The factory defaults of the start-up emptied them.
        for (StandIn& s : g_setup.standIns)
            s.data = s.expected;
        if (c.CardManager() == nullptr || !c.CardManager()->IsReady())
            Fail("no card database");
        FillCards(c.CardManager());
    }
    double fill = Seconds(fillStart, Clock::now());
    // Lets events posted during the fill pass first, so they do not fall into the first save
    // round.
    Drain(c, probe);

    std::vector<uint32_t> everyType = kDelayedTypes;
    std::vector<uint32_t> withoutCards;
    for (uint32_t t : kDelayedTypes)
        if (t != CCardManager::kCardsType && t != CCardManager::kCardSyncsType)
            withoutCards.push_back(t);

    // Save rounds; the first one creates every file.
    std::vector<double> saves, savesNoCards;
    // The types are marked again in each round because a save clears their flags. With five rounds
    // the median is the third value, so the first round, which also creates the files, does not
    // decide it alone.
    for (unsigned i = 0; i < kRounds; ++i) {
        MarkModified(c, probe, everyType);
        saves.push_back(TimedSave(c, kAtOnceTypes, everyType));
    }
    for (unsigned i = 0; i < kRounds; ++i) {
        MarkModified(c, probe, withoutCards);
        savesNoCards.push_back(TimedSave(c, kAtOnceTypes, withoutCards));
    }
    Expected expected;
    // Taken after the last save, so it matches what the files hold when the reloads begin.
    TakeExpected(c, expected);
    uint32_t indexCount = 0;
    // The index record begins with a four-byte count; memcpy reads it without relying on its
    // alignment.
    memcpy(&indexCount, c.ComponentIndexRecord(), 4);

    // Reload rounds, each into what the start-up has before it.
    std::vector<double> loads, cardLoads;
    for (unsigned i = 0; i < kRounds; ++i)
        loads.push_back(TimedReload(c, expected));
    for (unsigned i = 0; i < kRounds; ++i)
        cardLoads.push_back(TimedCardLoad(c));
    Drain(c, probe);

    // The same bytes with plain calls.
    FileSet files = CollectFiles();
    std::vector<double> plainWrites, plainReads;
    for (unsigned i = 0; i < kRounds; ++i) {
        plainWrites.push_back(PlainWrite(files, root + "/Plain"));
        plainReads.push_back(PlainRead(files));
    }

    // One event at a time: post, then wait for its dispatch.
    std::vector<double> latency(kSingleEvents);
    {
        std::vector<Clock::time_point> posted(kSingleEvents);
        uint64_t base = probe.dispatched.load();
        for (unsigned i = 0; i < kSingleEvents; ++i) {
            posted[i] = Clock::now();
            c.PostControllerEvent(kProbeType, kProbeSub, i, nullptr);
            // Waiting here keeps at most one probe event under way, so the latency holds no
            // queueing behind earlier ones. The first event is complete when the counter reaches
            // base + 1.
            WaitUntil(probe.dispatched, base + i + 1);
        }
        // The difference is taken between clock readings from two threads, which works because
        // steady_clock is one clock for the whole process.
        for (unsigned i = 0; i < kSingleEvents; ++i)
            latency[i] = Seconds(posted[i], probe.stamps[i]);
    }
    std::sort(latency.begin(), latency.end());

    // Bursts: kBurstSize events posted back to back, then the wait for the last.
    uint32_t droppedBefore = c.DroppedEvents();
    std::vector<double> bursts;
    {
        uint64_t base = probe.dispatched.load();
        for (unsigned b = 0; b < kBursts; ++b) {
            auto t0 = Clock::now();
            for (unsigned k = 0; k < kBurstSize; ++k)
                c.PostControllerEvent(kProbeType, kProbeSub, b * kBurstSize + k, nullptr);
            // With base at 100,000, burst 2 waits for 103,000 and then reads stamp 2,999. A
            // dropped probe event would never be counted, so the wait would end the run after 10
            // s.
            WaitUntil(probe.dispatched, base + (b + 1) * static_cast<uint64_t>(kBurstSize));
            // Measured to the stamp of the last event and not to the moment this thread notices
            // it, so the spin loop adds nothing.
            bursts.push_back(Seconds(t0, probe.stamps[b * kBurstSize + kBurstSize - 1]));
        }
    }
    // The counter is a running total, so only the difference belongs to the bursts. Unsigned
    // subtraction stays right even if it wraps.
    uint32_t dropped = c.DroppedEvents() - droppedBefore;

    // Report.
    double save = Median(saves), saveNoCards = Median(savesNoCards), load = Median(loads);
    double plainW = Median(plainWrites), plainR = Median(plainReads);
    // One buffer serves several lines, since Line prints it before the next snprintf. A longer
    // text would be cut off, not overrun it.
    char note[96];
    printf("Component database: %zu files, %llu bytes (cards and sectors %llu), %u types in the index, "
           "%u cards (filled in %.0f ms)\n",
           files.paths.size(), static_cast<unsigned long long>(files.total),
           static_cast<unsigned long long>(files.cards), indexCount, kCards, fill * 1e3);
    printf("  median of %u rounds\n", kRounds);
    Line("save: every modified type and the index", save * 1e3, "ms");
    Line("plain write + fsync of the same files", plainW * 1e3, "ms");
    snprintf(note, sizeof(note), "(%.1f MB/s saved)", files.total / save / 1e6);
    Line("  save / plain write", save / plainW, "x", note);
    Line("save without the card files", saveNoCards * 1e3, "ms");
    Line("load: ReloadAllDefinitions, as at start-up", load * 1e3, "ms");
    Line("  of which the cards (LoadCards, ApplyCardSyncs)", Median(cardLoads) * 1e3, "ms");
    Line("plain read of the same files", plainR * 1e3, "ms");
    snprintf(note, sizeof(note), "(%.1f MB/s loaded)", files.total / load / 1e6);
    Line("  load / plain read", load / plainR, "x", note);
    printf("Controller event, post to dispatch on the Execute thread\n");
    snprintf(note, sizeof(note), "(%u events posted one at a time)", kSingleEvents);
    Line("median", Percentile(latency, 0.5) * 1e6, "us", note);
    Line("99th percentile", Percentile(latency, 0.99) * 1e6, "us");
    Line("maximum", latency.back() * 1e6, "us");
    // Seconds for one event. A median burst of 250 us gives 0.25 us per event, which the next
    // lines print as 4 M/s.
    double perEvent = Median(bursts) / kBurstSize;
    snprintf(note, sizeof(note), "(%u bursts of %u, %u dropped)", kBursts, kBurstSize, dropped);
    Line("burst throughput", 1.0 / perEvent / 1e6, "M/s", note);
    Line("  per event in a burst", perEvent * 1e6, "us");

    // Shut down: the doors before the timer service they use.
    c.SetEventObserver(nullptr);
    {
        // Under the lock each door is taken from the controller before it is deleted, so the
        // Execute thread cannot reach a deleted one.
        MutexLocker lock(c.ComponentLock());
        for (unsigned n = 0; n < kDoorCount; ++n) {
            c.SetDoor(n, nullptr);
            delete g_setup.doors[n];
            g_setup.doors[n] = nullptr;
        }
    }
    // Fetched while the controller still exists, because the card database is deleted separately,
    // after the controller that uses it.
    CCardManager* manager = c.CardManager();
    g_Controller = nullptr;
    delete controller;
    delete manager;
    // Removed before the drivers, so that no lookup can return a deleted one.
    GetCardDriverHooks().driverOfReader = nullptr;
    for (CCardDriver*& d : g_setup.drivers) {
        delete d;
        d = nullptr;
    }
    // Last, once the controller that works in this folder is gone.
    RemoveRoot();
    return 0;
}
