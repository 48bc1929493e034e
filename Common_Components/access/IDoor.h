// The abstract door as the elevator floors, the keypads and the readers
// hold it. No data; CDoor implements it.
#pragma once
#include <cstdint>

class CElevator;

class IDoor {
public:
    virtual ~IDoor() = default;
    virtual uint8_t GetDoorNumber() const = 0;
    // Starts one of the door's timers for time units.
    virtual void StartTimer(uint8_t kind, uint32_t time) = 0;
    // Manual lock or unlock (param 252: the elevator floors only), applied at once.
    virtual void SetManualLockState(bool unlock, uint8_t param) = 0;
    // Unlock-status record with flags 34 and the current source.
    virtual void ReportUnlockStatus() = 0;
    virtual bool HasElevator() const = 0;
    virtual uint8_t GetPhysicalFloor(uint8_t logicalFloor) const = 0;
    // Event unlock for time units, or event relock. floorFlag selects the
    // elevator floors released (a floor group or a selector of CElevator);
    // extraFloorGroups, null or 12 entries, adds the floor groups of the
    // card's other valid access levels.
    virtual void SetEventUnlock(bool unlock, uint32_t time, uint16_t source, uint8_t floorFlag,
                                const uint8_t* extraFloorGroups) = 0;
    // Ends a floor-selection wait; true when one was ended.
    virtual bool CompleteFloorSelection(bool selected) = 0;
    virtual void ReportDisabledStatus(bool doorPart, bool floorPart, bool contactPart) = 0;
    virtual void SetSelectedPhysicalFloor(uint16_t floor) = 0;
    virtual void SetSelectedFloor(uint8_t floor) = 0;
    virtual uint8_t GetSelectedFloor() const = 0;
    virtual void SetWaitingForFloor(bool waiting) = 0;
    virtual uint16_t GetUnlockSource() const = 0;
    virtual bool IsUnlocked() const = 0;
    virtual CElevator* GetElevator() const = 0;
};
