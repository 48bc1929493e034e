// The inputs as the doors read and shunt them, on top of the controller's
// table of inputs. Numbers above 255 and missing inputs read as normal and
// take nothing.
//
// Threads: the callers hold the controller's component lock.
#pragma once
#include <cstdint>
#include "access/DoorServices.h"

class CDoorInputs : public IDoorInputs {
public:
    uint8_t GetState(uint16_t input) override;
    uint8_t GetAuxiliaryFlag(uint16_t input) override;
    bool IsInInputGroup(uint16_t input, uint16_t group) override;
    uint16_t GetDoorShuntMask(uint16_t input) override;
    void SetDoorShuntMask(uint16_t input, uint16_t mask) override;
    void LatchReportedState(uint16_t input) override;
    uint8_t GetLatchedState(uint16_t input) override;
    void ProcessStateChange(uint16_t input, uint8_t kind, uint8_t notify) override;
    bool IsOperatorShunted(uint16_t input) override;
    void ShuntByDoor(uint16_t input, bool shunt, uint16_t source) override;
    void ShuntGroupByDoor(uint16_t group, bool shunt, uint16_t source) override;
};
