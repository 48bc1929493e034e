/*
 * Remembers the last reported state of each input, normal or alarm, and passes a change on to
 * every door. The doors in turn read states, group membership and shunt masks from here, and can
 * latch a copy of a state.
 */
#include "access/CBoardInputs.h"

#include "access/CDoor.h"
#include "core/CController.h"
#include "platform/DebugLog.h"

static_assert(sizeof(CController::inputGroups) == CBoardInputs::kGroupCount * IDoorInputs::kInputCount,
              "one row of membership bytes per input group");

CBoardInputs::CBoardInputs(CController* controller) : m_controller(controller) {}

void CBoardInputs::ProcessInputEvent(unsigned input, uint64_t kind)
{
    if (input >= kInputCount) {
        ZR5_LOG(3, "input %u refused: inputs are 0 to %u\n", input, kInputCount - 1);
        return;
    }
    uint8_t state;
    if (kind == 0)
        state = kStateNormal;
    else if (kind == 2)
        state = kStateAlarm;
    else
        return;
    if (m_state[input] == state)
        return;
    // Stored before the doors are told, so a door that calls GetState from OnInputChanged sees the
    // new state.
    m_state[input] = state;
    for (unsigned n = 0; n < kDoorCount; ++n)
        if (CDoor* door = CDoor::GetDoor(n))
            door->OnInputChanged(static_cast<uint16_t>(input), state);
}

uint8_t CBoardInputs::GetState(uint16_t input)
{
    return input < kInputCount ? m_state[input] : kStateNormal;
}

uint8_t CBoardInputs::GetAuxiliaryFlag(uint16_t)
{
    return 0;
}

bool CBoardInputs::IsInInputGroup(uint16_t input, uint16_t group)
{
    // Group 0 and groups from 200 up hold no input; group 1 holds every valid input without a look
    // at the table.
    if (input >= kInputCount || group == 0 || group >= kGroupCount)
        return false;
    if (group == 1)
        return true;
    // With 256 inputs per row, group 2 and input 5 read byte 517.
    return m_controller != nullptr && m_controller->inputGroups[group * kInputCount + input] != 0;
}

uint16_t CBoardInputs::GetDoorShuntMask(uint16_t input)
{
    return input < kInputCount ? m_doorMask[input] : 0;
}

void CBoardInputs::SetDoorShuntMask(uint16_t input, uint16_t mask)
{
    if (input < kInputCount)
        m_doorMask[input] = mask;
}

void CBoardInputs::LatchReportedState(uint16_t input)
{
    // The latched copy stays until the next latch, whatever m_state does meanwhile.
    if (input < kInputCount)
        m_latched[input] = m_state[input];
}

uint8_t CBoardInputs::GetLatchedState(uint16_t input)
{
    return input < kInputCount ? m_latched[input] : kStateNormal;
}

void CBoardInputs::ProcessStateChange(uint16_t, uint8_t, uint8_t) {}
