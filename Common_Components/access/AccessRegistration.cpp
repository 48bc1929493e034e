#include "access/AccessRegistration.h"

#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "platform/TimerMessage.h"

bool RegisterAccess(CController* controller, CAccess* access, CCardManager* cards)
{
    if (controller == nullptr || access == nullptr)
        return false;
    static const uint16_t kTypes[] = {
        CONTROLLER_EVENT_CARD_READ,          CONTROLLER_EVENT_ARM_REQUEST,       CONTROLLER_EVENT_POSTPONE_REQUEST,
        CONTROLLER_EVENT_FLOOR_SELECTION,    CONTROLLER_EVENT_PIN_ENTERED,       CONTROLLER_EVENT_KEYPAD_LOCKED_CODE,
        CONTROLLER_EVENT_KEYPAD_TIMEOUT,     CONTROLLER_EVENT_KEYPAD_LOCKED,     CONTROLLER_EVENT_KEYPAD_UNLOCKED,
        CONTROLLER_EVENT_CARD_READ_INVERTED,
    };
    for (uint16_t type : kTypes)
        controller->SetEventHandler(type, [access](const ControllerEvent& e) { access->ProcessAccessEvent(e); });
    controller->SetEventHandler(CONTROLLER_EVENT_CARD_DATE_EXPIRED, [access](const ControllerEvent& e) {
        if (e.sub < kDoorCount)
            access->ProcessEmbeddedDateExpired(static_cast<uint8_t>(e.sub), e.value);
    });
    controller->onAccessTick = [access] { access->Tick(); };
    auto previous = controller->onScheduleChanged;
    controller->onScheduleChanged = [access, previous](uint8_t schedule, bool valid, bool momentary) {
        if (previous)
            previous(schedule, valid, momentary);
        access->ResetSectorsOnSchedule(schedule, valid);
    };
    // The second-card wait is the door's timer; its expiry reports the
    // waiting first card before the door's sequence ends.
    controller->SetTimerHandler(DOOR_TIMER_SECOND_CARD, [access](uint32_t owner, const TimerMessage& message) {
        if (!access->OnSecondCardTimer(owner))
            CDoor::OnTimer(owner, message);
    });
    // A door names its pending card by the token door + 1 (see CAccess).
    DoorServices& services = CDoor::Services();
    if (!services.cardHasExtendedUnlock)
        services.cardHasExtendedUnlock = [access](uint32_t token) {
            return token >= 1 && token <= kDoorCount && access->HasExtendedAccess(static_cast<uint8_t>(token - 1));
        };
    if (cards != nullptr) {
        cards->onMoveCardBetweenSectors = [access](uint8_t o, uint8_t n, uint8_t delay) {
            access->MoveCardBetweenSectors(o, n, delay);
        };
        cards->onClearSectorCounters = [access] { access->ClearSectorCounters(); };
        cards->onRecountSectors = [access] { access->RecountSectors(); };
        cards->onCardCountReport = [access](uint8_t seconds) { access->SetCardCountReport(seconds); };
        auto forget = cards->onForgetCard;
        cards->onForgetCard = [access, forget](CardHandle* handle) {
            if (forget)
                forget(handle);
            access->ForgetCard(handle);
        };
    }
    return true;
}

CAccess* CreateAccess(CController* controller)
{
    if (controller == nullptr)
        return nullptr;
    CAccess* access = new CAccess(controller, controller->CardManager(), controller->EventBuffer());
    RegisterAccess(controller, access, controller->CardManager());
    return access;
}
