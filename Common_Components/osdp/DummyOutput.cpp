/*
 * Fulfils the output interface without touching hardware or state: each call ignores its arguments
 * and answers 1.
 */
#include "osdp/DummyOutput.h"

uint32_t DummyOutput::SetIdleState(uint32_t, uint8_t, uint8_t)
{
    return 1;
}

uint32_t DummyOutput::Activate(uint32_t, uint8_t, uint8_t, uint8_t)
{
    return 1;
}

uint32_t DummyOutput::ActivatePattern(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t)
{
    return 1;
}

uint32_t DummyOutput::Deactivate(uint32_t)
{
    return 1;
}
