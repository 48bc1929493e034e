// The inputs as the doors see them until the input component exists: the
// state each input last reported (controller event 2 from the co-processor
// and the modules) and the doors' shunt masks. A change of state between
// normal and alarm reaches every door.
//
// Not here yet: input definitions, supervision, operator and link shunts,
// tamper and trouble links, input event records and relay links; the
// auxiliary flag reads 0 (nothing on the board writes it yet).
//
// Threads: the Execute thread, under the controller's component lock.
#pragma once
#include <cstdint>
#include "access/DoorServices.h"

class CController;

class CBoardInputs : public IDoorInputs {
public:
    static constexpr uint8_t kStateNormal = 0;
    static constexpr uint8_t kStateAlarm = 2;
    static constexpr unsigned kGroupCount = 200;

    // controller: whose input-group table the groups are read from (none:
    // only group 1, every input, exists).
    explicit CBoardInputs(CController* controller);
    CBoardInputs(const CBoardInputs&) = delete;
    CBoardInputs& operator=(const CBoardInputs&) = delete;

    // Controller event 2: input 0..255, report kind 0 restored or 2 alarm;
    // other kinds (tamper and trouble changes) leave the state as it is. A
    // new state is told to every door; an input out of range is refused.
    void ProcessInputEvent(unsigned input, uint64_t kind);

    // IDoorInputs
    uint8_t GetState(uint16_t input) override;
    uint8_t GetAuxiliaryFlag(uint16_t input) override;
    bool IsInInputGroup(uint16_t input, uint16_t group) override;
    uint16_t GetDoorShuntMask(uint16_t input) override;
    void SetDoorShuntMask(uint16_t input, uint16_t mask) override;
    void LatchReportedState(uint16_t input) override;
    uint8_t GetLatchedState(uint16_t input) override;
    // Without input records or links there is nothing to re-process.
    void ProcessStateChange(uint16_t input, uint8_t kind, uint8_t notify) override;

private:
    CController* m_controller;
    uint8_t m_state[kInputCount] = {};
    uint8_t m_latched[kInputCount] = {};
    uint16_t m_doorMask[kInputCount] = {};
};
