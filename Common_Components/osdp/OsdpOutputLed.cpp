/*
 * Builds LED commands from a temporary and a permanent part, leaving one part unchanged whenever
 * it sets the other. Conditions set the permanent colour; patterns and the card-read signal run as
 * a temporary state over it, and the permanent colour shows again when that state ends or
 * Deactivate cancels it. All but the card-read signal are remembered for Resend.
 */
#include "osdp/OsdpOutputLed.h"

#include "osdp/OsdpCommandLed.h"
#include "osdp/OsdpDefinition.h"

namespace {
const uint8_t kControlNoChange = 0;
const uint8_t kControlSet = 1;        // permanent: set; temporary: cancel
const uint8_t kControlTemporary = 2;  // temporary: set with its timer
const uint8_t kSteadyOnTime = 1;      // 100 ms on, no off time: steady on
}  // namespace

OsdpOutputLed::OsdpOutputLed(std::shared_ptr<OsdpImpl> engine, uint8_t address) : OsdpOutput(std::move(engine), address)
{
}

void OsdpOutputLed::SendLed(const OsdpLedTemporarySettings& temporary, const OsdpLedPermanentSettings& permanent,
                            bool remember)
{
    Send(std::make_shared<OsdpCommandLed>(m_address, 0, 0, temporary, permanent), remember);
}

void OsdpOutputLed::ShowCondition(uint8_t condition)
{
    std::shared_ptr<OsdpDefinition> definition = Definition();
    if (!definition || condition >= OsdpDefinition::kConditionCount)
        return;
    OsdpLedTemporarySettings temporary;
    // No change here keeps a running flash going; the new permanent colour appears once it ends.
    temporary.controlCode = kControlNoChange;
    OsdpLedPermanentSettings permanent;
    permanent.controlCode = kControlSet;
    permanent.onTime = 1;
    permanent.offTime = 0;
    // Equal colours make the LED steady whatever the times are.
    permanent.onColour = permanent.offColour = Colour(definition->conditionOutputs[condition]);
    SendLed(temporary, permanent, true);
}

void OsdpOutputLed::Flash(uint8_t duration, uint8_t onTime, uint8_t offTime)
{
    std::shared_ptr<OsdpDefinition> definition = Definition();
    OsdpLedTemporarySettings temporary;
    temporary.controlCode = kControlTemporary;
    temporary.onTime = ToOsdpTime(onTime);
    temporary.offTime = ToOsdpTime(offTime);
    // Steady on (both times 0) in the form readers take: an on time with no
    // off time; on and off both 0 is refused by standard readers.
    if (temporary.onTime == 0 && temporary.offTime == 0)
        temporary.onTime = kSteadyOnTime;
    temporary.onColour =
        definition ? Colour(definition->conditionOutputs[OsdpDefinition::kConditionActive]) : kDefaultOnColour;
    temporary.offColour =
        definition ? Colour(definition->conditionOutputs[OsdpDefinition::kConditionNormal]) : kDefaultOffColour;
    // A duration of 4 gives timer 20, and the largest, 255, gives 1275, so a limited flash cannot
    // reach the value for no limit.
    temporary.timer = duration != 0 ? static_cast<uint16_t>(duration * 5u) : kNoTimeLimit;
    OsdpLedPermanentSettings permanent;
    permanent.controlCode = kControlNoChange;
    SendLed(temporary, permanent, true);
}

uint32_t OsdpOutputLed::SetIdleState(uint32_t, uint8_t, uint8_t)
{
    ShowCondition(CurrentCondition());
    return 1;
}

uint32_t OsdpOutputLed::Activate(uint32_t, uint8_t a, uint8_t b, uint8_t c)
{
    Flash(a, b, c);
    return 1;
}

uint32_t OsdpOutputLed::ActivatePattern(uint32_t, uint8_t a, uint8_t, uint8_t c, uint8_t d, uint8_t)
{
    // The second argument is dropped: a flash has no repeat factor here, its length comes from the
    // timer alone.
    Flash(a, c, d);
    return 1;
}

uint32_t OsdpOutputLed::Deactivate(uint32_t)
{
    OsdpLedTemporarySettings temporary;
    temporary.controlCode = kControlSet;
    OsdpLedPermanentSettings permanent;
    permanent.controlCode = kControlNoChange;
    // Remembered as well, so that a later Resend does not start the cancelled flash again.
    SendLed(temporary, permanent, true);
    return 1;
}

void OsdpOutputLed::SignalCardRead()
{
    std::shared_ptr<OsdpDefinition> definition = Definition();
    const uint8_t t = definition ? ToTenths(definition->ledReadTime) : 1;
    OsdpLedTemporarySettings temporary;
    temporary.controlCode = kControlTemporary;
    temporary.onTime = t;
    temporary.offTime = 0;
    // The timer equals the on time, so the LED lights once: a read time of 250 ms gives 3 for
    // both, and the permanent colour returns after 300 ms.
    temporary.timer = t;
    temporary.onColour =
        definition ? Colour(definition->conditionOutputs[OsdpDefinition::kConditionCardRead]) : kDefaultOnColour;
    temporary.offColour = 0;
    OsdpLedPermanentSettings permanent;
    permanent.controlCode = kControlNoChange;
    SendLed(temporary, permanent, false);
}
