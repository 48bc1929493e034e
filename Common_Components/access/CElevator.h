// The floors of an elevator cabin that one door controls: 64 logical floors,
// each locked or unlocked manually, manually for a time, by schedule or by
// an event (an access grant), and each possibly disabled. The door makes
// its elevator when its definition enables one; the elevator reaches the
// door only through IDoor.
//
// Threads: as the door (the caller holds the controller's component lock).
#pragma once
#include <cstdint>
#include <functional>

class IDoor;
struct TimerMessage;

enum ElevatorFloorMode : uint32_t {
    FLOOR_LOCKED = 0,
    FLOOR_MANUAL = 1,             // FloorsActivatedManually
    FLOOR_MANUAL_TEMPORARY = 2,   // FloorsActivatedManuallyTemporarily
    FLOOR_SCHEDULE = 3,           // FloorsActivatedBySchedule
    FLOOR_EVENT = 4,              // FloorsActivatedByEvent
};

struct ElevatorFloor {
    uint32_t mode;      // ElevatorFloorMode
    uint32_t timerId;   // of a temporary manual unlock
    uint8_t disabled;
};

// What the floors reach besides their door. An unset hook is skipped.
struct ElevatorServices {
    // The stored definition of an input (at least 62 bytes), null for none.
    std::function<const uint8_t*(uint16_t input)> inputDefinition;
    // The access decision's remote grant or denial of a floor.
    std::function<void(uint8_t door, bool deny, uint8_t floor, uint16_t source)> remoteDecision;
    // Card number of the door's pending card, 0 when none.
    std::function<uint64_t(uint8_t door)> pendingCardNumber;
};

class CElevator {
public:
    static constexpr unsigned kFloorCount = 64;
    static constexpr unsigned kGroupCount = 250;
    static constexpr unsigned kExtraGroupCount = 12;
    // Floor selectors besides a floor-group number.
    static constexpr uint8_t kSelectCurrent = 0;     // the floors now in the mode asked for
    static constexpr uint8_t kSelectAll = 1;         // every existing floor
    static constexpr uint8_t kSelectSelection = 250; // the floor selection
    static constexpr uint8_t kSelectNone = 251;
    static constexpr uint8_t kSelectDefined = 252;   // the floor selection as set for the command
    static constexpr uint8_t kRecordFloorInput = 8;
    static constexpr uint8_t kRecordFloorSelection = 11;
    static constexpr uint8_t kOutputFloorUnlocked = 6;
    static constexpr uint8_t kOutputFloorLocked = 7;

    // doorHandle: the door's timer-owner handle, the base of the floor timers.
    CElevator(IDoor* door, uint32_t doorHandle);
    virtual ~CElevator();
    CElevator(const CElevator&) = delete;
    CElevator& operator=(const CElevator&) = delete;

    static void SetServices(const ElevatorServices& services);
    static ElevatorServices& Services();

    // A floor timer's expiry.
    virtual void TemporaryUnlockEnded(uint32_t timerId);

    // State.
    uint64_t GetFloorMask(uint32_t mode) const;
    bool HasDisabledFloor() const { return GetDisabledFloorMask() != 0; }
    uint64_t GetDisabledFloorMask() const;
    // Mode not locked, not disabled, and the logical floor has a physical floor.
    bool IsFloorUnlocked(unsigned floor) const;
    bool AnyFloorUnlocked() const;
    const ElevatorFloor& Floor(unsigned floor) const { return m_floors[floor < kFloorCount ? floor : 0]; }
    uint32_t NextTimerId() const { return m_nextTimerId; }

    // Selection and floor sets.
    void SetFloorSelection(uint64_t mask);
    void ClearFloorSelection();
    uint64_t GetFloorSelection() const;
    bool IsFloorInGroup(uint8_t physicalFloor, uint8_t group, uint32_t mode) const;
    // set: 64 bytes, 1 for a floor in the set. extraGroups: 12 groups or null.
    void BuildFloorSet(uint8_t* set, uint32_t mode, uint8_t selector, const uint8_t* extraGroups) const;
    void SetFloorGroupDisabled(bool disabled, uint8_t group);

    // Requests; each answers whether some floor is unlocked afterwards.
    bool ManualFloors(bool unlock, uint8_t selector);
    bool ManualSelectedFloors(bool unlock);
    bool TemporaryManualFloors(uint8_t selector, uint32_t time);
    bool TemporaryManualSelectedFloors(uint32_t time);
    bool ScheduleFloors(bool unlock, uint8_t scheduleMode, bool suppressed);
    bool ScheduleFloorsByMask(bool unlock, uint64_t mask);
    bool SelectScheduleFloors(uint8_t schedule, uint8_t group);
    uint64_t GetScheduledFloors(uint8_t schedule, uint8_t group) const;
    bool IsScheduleUsed(uint8_t schedule) const;
    bool EventFloors(bool unlock, uint8_t selector, uint64_t scheduledMask, const uint8_t* extraGroups);

    // Arrival and floor inputs.
    void OnFloorEvent(uint8_t floor);
    void OnFloorInput(uint16_t input, uint8_t state);
    void OnCabinOpened();
    void ReportFloorSelection(uint16_t value, uint8_t status);
    void ReportFloorInputAccess(uint16_t input, uint16_t floor, bool denied);

    // Posts the floor-outputs event of the door; whether some floor is unlocked.
    bool PublishFloorOutputs();

    // Floor timers (kinds 23 and 24): owner = door handle + id, parameter = id.
    static IDoor* GetTimerDoor(const TimerMessage& message);
    static void OnFloorTimer(IDoor* door, const TimerMessage& message);

private:
    void SetMode(unsigned floor, uint32_t mode, uint32_t timerId = 0);
    void ClearModes(uint32_t mode);
    void StartFloorTimer(uint8_t kind, uint32_t id, uint32_t time);
    void FloorReached(bool unlocked, uint8_t number);
    bool FloorExists(unsigned floor) const;
    void WriteRecord(uint8_t code, const uint8_t* data16);

    ElevatorFloor m_floors[kFloorCount];
    uint8_t m_selection[kFloorCount];
    IDoor* m_door;
    uint32_t m_nextTimerId = 1;
    uint64_t m_savedScheduleFloors = 0;
    uint64_t m_savedManualFloors = 0;
    uint32_t m_doorHandle;
};
