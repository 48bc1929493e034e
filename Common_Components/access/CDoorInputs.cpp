/*
 * Forwards a door's reads, shunts and state changes to the input object looked up by number on
 * each call, keeping no state of its own. A failed lookup ends in a neutral answer or a dropped
 * request, so callers need no check of their own.
 */
#include "access/CDoorInputs.h"

#include "access/CInput.h"

// The build stops if the range the doors use and the size of the input table ever differ.
static_assert(IDoorInputs::kInputCount == CInput::kInputCount, "the doors see every input");

uint8_t CDoorInputs::GetState(uint16_t input)
{
    CInput* in = CInput::GetInput(input);
    return in != nullptr ? in->GetState() : CInput::kStateNormal;
}

uint8_t CDoorInputs::GetAuxiliaryFlag(uint16_t input)
{
    CInput* in = CInput::GetInput(input);
    return in != nullptr ? in->GetAuxiliaryFlag() : 0;
}

bool CDoorInputs::IsInInputGroup(uint16_t input, uint16_t group)
{
    CInput* in = CInput::GetInput(input);
    return in != nullptr && in->IsInInputGroup(group);
}

uint16_t CDoorInputs::GetDoorShuntMask(uint16_t input)
{
    CInput* in = CInput::GetInput(input);
    return in != nullptr ? in->GetDoorShuntMask() : 0;
}

void CDoorInputs::SetDoorShuntMask(uint16_t input, uint16_t mask)
{
    if (CInput* in = CInput::GetInput(input))
        in->SetDoorShuntMask(mask);
}

void CDoorInputs::LatchReportedState(uint16_t input)
{
    if (CInput* in = CInput::GetInput(input))
        in->LatchReportedState();
}

uint8_t CDoorInputs::GetLatchedState(uint16_t input)
{
    CInput* in = CInput::GetInput(input);
    return in != nullptr ? in->GetLatchedState() : CInput::kStateNormal;
}

void CDoorInputs::ProcessStateChange(uint16_t input, uint8_t kind, uint8_t notify)
{
    // Any non-zero notify value counts as true.
    if (CInput* in = CInput::GetInput(input))
        in->ProcessStateChange(kind, notify != 0);
}

bool CDoorInputs::IsOperatorShunted(uint16_t input)
{
    CInput* in = CInput::GetInput(input);
    // The shunt source counts only while the input is shunted; a source alone does not make this
    // true.
    return in != nullptr && in->IsShunted() && in->GetShuntSource() == INPUT_SHUNT_OPERATOR;
}

void CDoorInputs::ShuntByDoor(uint16_t input, bool shunt, uint16_t source)
{
    CInput* in = CInput::GetInput(input);
    // An input that exists but is not defined is left alone here, a stricter test than in the
    // other calls.
    if (in != nullptr && in->IsDefined())
        in->ShuntByLink(shunt, false, source);
}

void CDoorInputs::ShuntGroupByDoor(uint16_t group, bool shunt, uint16_t source)
{
    CInput::ShuntGroupByLink(group, shunt, false, source);
}
