// Access decisions at full size: 100,000 cards loaded, 16 doors defined, the
// event buffer on the temporary root's RAM disk. Each decision runs from the
// card-read (or PIN) controller event through the controller's dispatch to
// the lock command of the door; the time of the card lookup alone is set
// beside it.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "access/AccessRegistration.h"
#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/DoorRegistration.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "platform/CTimerService.h"
#include "platform/TimerMessage.h"

namespace {

// Must stay a multiple of 4: the cards fall into four kinds by index modulo 4, and pick draws from
// kCards / 4 groups.
const unsigned kCards = 100000;
const unsigned kRounds = 4000;

typedef std::chrono::steady_clock Clock;

// Written by the lock device during dispatch and read by the round loop, which has to clear
// g_locked before each event it times.
Clock::time_point g_lockAt;
bool g_locked = false;

// Stamps the time of the first command with state 1 and ignores later ones until g_locked is
// cleared, so repeated lock commands cannot stretch a sample.
struct TimedLockDevice : IDoorLockDevice {
    bool SetLockOutput(uint8_t, uint8_t state) override
    {
        if (state == 1 && !g_locked) {
            g_lockAt = Clock::now();
            g_locked = true;
        }
        return true;
    }
    uint8_t ReadDoorStatus(uint8_t) override { return 0; }
};

// Never reports a lockout, so no PIN event is turned away for that reason during the run.
struct BenchKeypad : IAccessKeypad {
    bool IsLockedOut() override { return false; }
    void StartPinWait() override {}
    void EndPinWait() override {}
    void StartDuressWindow() override {}
    void ClearDoorKeypadFlags() override {}
    void CountWrongCode() override {}
};

// Callback for nftw. A nonzero result from remove stops the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

bool FiredTimer(void*, const TimerMessage*, const TimerEntry*)
{
    return true;
}

struct Stats {
    double median;
    double p99;
};

// Takes a copy because sorting reorders the samples. With 4000 samples the median is the one at
// index 2000 and the p99 the one at index 3960; an empty set gives zeros instead of an index out
// of range.
Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {0, 0};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double Us(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Card numbers lie 7 apart (100000, 100007, ...), so NumberOf(i) + 1 never belongs to a loaded
// card; the denied case depends on this.
CardNumber NumberOf(unsigned i)
{
    return 100000 + i * 7ull;
}

}  // namespace

int main()
{
    std::string root = "/tmp/zr5-access-bench-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
    if (mkdtemp(&root[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    setenv("ZR5_ROOT", root.c_str(), 1);
    // Parents come before their subfolders, since mkdir creates one level only.
    for (const char* sub : {"/RamDisk", "/RamDisk/EventBuffer", "/NandDisk", "/windows", "/dev", "/sim"})
        mkdir((root + sub).c_str(), 0755);

    // Set to 1 when an expected grant does not come. The round loop then breaks instead of
    // returning, so the teardown and the folder removal still run.
    int rc = 0;
    {
        CController controller(false);
        g_Controller = &controller;
        controller.definition.localDecisionMode = 1;
        // Matches the PINs given to the cards, which run from 1000 to 9999.
        controller.definition.pinLength = 4;
        controller.definition.secondCardWait = 30;
        CTimerService timers(nullptr, FiredTimer, 1000, 1, true);
        CEventBuffer events("/RamDisk/EventBuffer/");
        if (!events.Open()) {
            fprintf(stderr, "event buffer did not open\n");
            return 1;
        }
        TimedLockDevice lockDevice;
        DoorServices services;
        services.lockDevice = &lockDevice;
        CDoor::SetServices(services);
        CDoor::SetTimerService(&timers);
        CDoor* doors[kDoorCount];
        for (unsigned i = 0; i < kDoorCount; ++i) {
            doors[i] = CDoor::Create(i);
            DoorDefinition d;
            memset(&d, 0, sizeof(d));
            d.defined = 1;
            d.DoorUnlockTime = 5;
            d.DoorUnlockTimeExtended = 12;
            // Entry 2 is the one the cards need, as they are all loaded with access level 2.
            d.accessLevelSchedules[2] = 1;
            if (i == 6 || i == 7) {   // anti-passback doors into sectors 1 and 2
                d.passbackMode = 2;
                d.toSector = i - 5;
            }
            doors[i]->SetDefinition(d, true);
        }
        RegisterDoors(&controller, doors, &timers);

        CCardManager cards(&controller);
        CAccess access(&controller, &cards, &events);
        RegisterAccess(&controller, &access, &cards);
        ReaderConfiguration pinReader = {1, 0, 1, 0, 1, 1, {}};
        BenchKeypad keypad;
        AccessServices accessServices;
        // Door 5 alone gets a reader configuration, which is why the card plus PIN step posts its
        // events there.
        accessServices.readerConfiguration = [&](uint8_t door) -> const ReaderConfiguration* {
            return door == 5 ? &pinReader : nullptr;
        };
        accessServices.keypad = [&](uint8_t) -> IAccessKeypad* { return &keypad; };
        access.SetServices(accessServices);

        for (unsigned i = 0; i < kCards; ++i) {
            CardRecord r;
            memset(&r, 0, sizeof(r));
            r.cardNumber = NumberOf(i);
            r.accessLevel = 2;
            // PINs repeat every 9000 cards. The round loop works the PIN out again with the same
            // formula, so the two must change together.
            r.pin = CCardManager::BinaryToBcd(1000 + i % 9000);
            // The index modulo 4 fixes the kind: 1 needs a PIN, 2 has anti-passback, 0 and 3 carry
            // neither flag. The argument of pick selects the kind by this remainder.
            r.flags = static_cast<uint8_t>((i % 4 == 1 ? kCardFlagNeedsPin : 0) | (i % 4 == 2 ? kCardFlagAntiPassback : 0));
            r.endDate = MakePackedDate(2099, 12, 31);
            if (cards.AddOrUpdateCard(&r, 0, false, true) != 1) {
                fprintf(stderr, "card %u refused\n", i);
                return 1;
            }
        }

        std::vector<double> granted, denied, pinGrant, pinCardStep, passback, lookup;
        // Dispatch has to be finished when this returns, because the callers look at g_locked
        // straight afterwards.
        auto post = [&](uint16_t type, uint8_t door, uint64_t value) {
            ControllerEvent e = {};
            e.type = type;
            e.sub = door;
            e.value = value;
            controller.ProcessControllerEvent(e);
        };
        // Takes back the unlock and then empties the controller's event queue without handling the
        // events, so the next step does not start with leftovers. It is called outside the timed
        // spans.
        auto settle = [&](uint8_t door) {
            doors[door]->SetEventUnlock(false, 0, UNLOCK_SOURCE_NONE, 0, 0);
            ControllerEvent e;
            while (controller.TakeControllerEvent(&e)) {
            }
        };
        unsigned seed = 12345;
        // The fixed seed gives the same cards on every run. The shift drops the low bits, which
        // repeat quickly in such a generator. The first call has seed 3554416254, shifted
        // 13884438, modulo 25000 gives 9438, so pick(0) returns 9438 * 4 + 0 = 37752.
        auto pick = [&](unsigned kind) {
            seed = seed * 1103515245u + 12345u;
            return ((seed >> 8) % (kCards / 4)) * 4 + kind;
        };

        for (unsigned round = 0; round < kRounds; ++round) {
            // Empties the event buffer at rounds 0, 1000, 2000 and 3000, before any timing of the
            // round starts.
            if (round % 1000 == 0)
                events.Clear();
            // Granted: a plain card at one of the board doors 0..4.
            uint8_t door = static_cast<uint8_t>(round % 5);
            unsigned i = pick(0);
            g_locked = false;
            Clock::time_point t0 = Clock::now();
            post(CONTROLLER_EVENT_CARD_READ, door, NumberOf(i));
            // Without a new lock command g_lockAt still holds an older time, so the sample must
            // not be stored.
            if (!g_locked) {
                fprintf(stderr, "card %u was not granted\n", i);
                rc = 1;
                break;
            }
            // Ends at the lock command, leaving out whatever the dispatch does after it.
            granted.push_back(Us(t0, g_lockAt));
            settle(door);

            // Denied: an unknown number, at any of the 16 doors.
            door = static_cast<uint8_t>(round % kDoorCount);
            t0 = Clock::now();
            post(CONTROLLER_EVENT_CARD_READ, door, NumberOf(i) + 1);
            // A denial has no lock command to stamp, so this span runs until the dispatch returns
            // and covers more than the granted one.
            denied.push_back(Us(t0, Clock::now()));
            settle(door);

            // Card plus PIN at door 5: the card step, then the PIN to the lock.
            i = pick(1);
            t0 = Clock::now();
            post(CONTROLLER_EVENT_CARD_READ, 5, NumberOf(i));
            pinCardStep.push_back(Us(t0, Clock::now()));
            // Cleared after the card step, so that only a lock command caused by the PIN event
            // counts. There is no settle between the two events, as it would disturb the wait for
            // the PIN.
            g_locked = false;
            t0 = Clock::now();
            // For card 37753 this is 1000 + 1753 = 2753.
            post(CONTROLLER_EVENT_PIN_ENTERED, 5, CCardManager::BinaryToBcd(1000 + i % 9000));
            if (!g_locked) {
                fprintf(stderr, "card plus PIN %u was not granted\n", i);
                rc = 1;
                break;
            }
            pinGrant.push_back(Us(t0, g_lockAt));
            settle(5);

            // Anti-passback: the card moves between sectors 1 and 2.
            i = pick(2);
            // Even rounds use door 6, odd rounds door 7.
            door = static_cast<uint8_t>(6 + round % 2);
            g_locked = false;
            t0 = Clock::now();
            post(CONTROLLER_EVENT_CARD_READ, door, NumberOf(i));
            if (!g_locked) {
                fprintf(stderr, "anti-passback card %u was not granted\n", i);
                rc = 1;
                break;
            }
            passback.push_back(Us(t0, g_lockAt));
            settle(door);

            // The lookup alone.
            i = pick(3);
            CardHandle* h = nullptr;
            t0 = Clock::now();
            cards.FindCard(NumberOf(i), h);
            lookup.push_back(Us(t0, Clock::now()));
        }

        // Worked out before the rows are printed, because each row divides its median by this one.
        Stats look = Summarise(lookup);
        printf("access decision, %u cards, %u doors, %u rounds (microseconds)\n", cards.GetCardCount(), kDoorCount,
               kRounds);
        printf("%-34s %10s %10s %12s\n", "", "median", "p99", "median/lookup");
        auto row = [&](const char* what, const std::vector<double>& v) {
            Stats s = Summarise(v);
            // The ratio is shown as 0 when there is no lookup median to divide by, as after a
            // break in the first round.
            printf("%-34s %10.2f %10.2f %12.1f\n", what, s.median, s.p99, look.median > 0 ? s.median / look.median : 0);
        };
        row("granted: event -> lock", granted);
        row("denied (unknown): event -> done", denied);
        row("card plus PIN: card step", pinCardStep);
        row("card plus PIN: PIN event -> lock", pinGrant);
        row("anti-passback: event -> lock", passback);
        row("card lookup alone", lookup);
        Stats g = Summarise(granted);
        // Only printed: a missed target does not change the exit code.
        printf("target: granted median under 20 us: %s\n", g.median < 20.0 ? "met" : "NOT met");

        // The static members of CDoor and g_Controller point at locals of this block, so they are
        // replaced or cleared before the block ends. The lock device is detached before the doors
        // are deleted.
        CDoor::SetServices(DoorServices());
        for (CDoor*& d : doors) {
            delete d;
            d = nullptr;
        }
        CDoor::SetDoorTable(nullptr);
        CDoor::SetTimerService(nullptr);
        CDoor::SetController(nullptr);
        events.Close();
        g_Controller = nullptr;
    }
    // Runs after the block, when the objects using the folder are gone. FTW_DEPTH visits contents
    // before their folder, which remove needs because it deletes only empty folders; FTW_PHYS
    // keeps the walk from following symbolic links.
    nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    unsetenv("ZR5_ROOT");
    return rc;
}
