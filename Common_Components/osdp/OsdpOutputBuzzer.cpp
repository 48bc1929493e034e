/*
 * Turns output calls into buzzer commands and sends them through the base class. Beep and Off set
 * the steady tone or silence and have it kept for resending, while the card-read beep is sent
 * without being kept. The continuous flag, written by Beep and Off, tells the card-read signal
 * whether a tone without end is sounding.
 */
#include "osdp/OsdpOutputBuzzer.h"

#include "osdp/OsdpCommandBuzzer.h"
#include "osdp/OsdpDefinition.h"
#include "osdp/OsdpDeviceDetails.h"

OsdpOutputBuzzer::OsdpOutputBuzzer(std::shared_ptr<OsdpImpl> engine, uint8_t address)
    : OsdpOutput(std::move(engine), address)
{
}

void OsdpOutputBuzzer::Beep(uint32_t onTime, uint32_t offTime, uint32_t duration, uint32_t repeat)
{
    m_continuousTone = duration == 0;
    OsdpBuzzerSettings s;
    s.toneCode = kToneDefault;
    s.onTime = ToOsdpTime(onTime);
    s.offTime = ToOsdpTime(offTime);
    const uint8_t period = static_cast<uint8_t>((s.onTime + s.offTime) * repeat);
    // Rounded up to whole patterns: period 4 and duration 3 give (15 + 3) / 4 = 4 cycles. A
    // duration of 0 gives count 0, a tone without end.
    const uint32_t cycles = period != 0 && duration != 0 ? (duration * 5u + period - 1u) / period : 0u;
    s.count = static_cast<uint8_t>(repeat * cycles);
    Send(std::make_shared<OsdpCommandBuzzer>(m_address, 0, s), true);
}

bool OsdpOutputBuzzer::Off()
{
    std::shared_ptr<OsdpDeviceDetails> details = Details();
    std::shared_ptr<OsdpDefinition> definition = Definition();
    if (details && definition) {
        bool power = false, tamper = false;
        details->GetPowerAndTamper(&power, &tamper);
        const uint8_t* c = definition->conditionOutputs;
        // Both conditions are tested, not just the one CurrentCondition would pick, so either can
        // hold the tone. Nothing is sent then and the continuous flag stays as it was.
        if ((power && (c[OsdpDefinition::kConditionPowerFailure] & OsdpDefinition::kBuzzerBit) != 0) ||
            (tamper && (c[OsdpDefinition::kConditionTamper] & OsdpDefinition::kBuzzerBit) != 0))
            return false;
    }
    m_continuousTone = false;
    OsdpBuzzerSettings s;
    s.toneCode = kToneOff;
    Send(std::make_shared<OsdpCommandBuzzer>(m_address, 0, s), true);
    return true;
}

void OsdpOutputBuzzer::ShowCondition(uint8_t condition)
{
    std::shared_ptr<OsdpDefinition> definition = Definition();
    if (!definition || condition >= OsdpDefinition::kConditionCount)
        return;
    if (definition->conditionOutputs[condition] & OsdpDefinition::kBuzzerBit)
        Beep(10, 0, 0, 0);
    else
        Off();
}

uint32_t OsdpOutputBuzzer::SetIdleState(uint32_t output, uint8_t, uint8_t)
{
    // Without a definition ShowCondition does nothing, so this call is what silences the buzzer in
    // that case.
    Deactivate(output);
    ShowCondition(CurrentCondition());
    return 1;
}

uint32_t OsdpOutputBuzzer::Activate(uint32_t, uint8_t, uint8_t, uint8_t)
{
    // Steady on: a tone without end.
    Beep(10, 0, 0, 0);
    return 1;
}

uint32_t OsdpOutputBuzzer::ActivatePattern(uint32_t, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t)
{
    Beep(c, d, a, b);
    return 1;
}

uint32_t OsdpOutputBuzzer::Deactivate(uint32_t)
{
    return Off() ? 1 : 0;
}

void OsdpOutputBuzzer::SignalCardRead()
{
    // A single beep would replace the endless tone and leave silence after it.
    if (m_continuousTone.load())
        return;
    std::shared_ptr<OsdpDefinition> definition = Definition();
    if (!definition || (definition->conditionOutputs[OsdpDefinition::kConditionCardRead] & OsdpDefinition::kBuzzerBit) == 0)
        return;
    OsdpBuzzerSettings s;
    s.toneCode = kToneDefault;
    s.onTime = ToTenths(definition->buzzerReadTime);
    s.offTime = 0;
    s.count = 1;
    // Not remembered, or a reader that comes back would beep for an old card.
    Send(std::make_shared<OsdpCommandBuzzer>(m_address, 0, s), false);
}
