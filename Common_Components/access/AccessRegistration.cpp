/*
 * Connects one CAccess object to the controller, the doors and the card database by filling their
 * callback slots with lambdas that hold raw pointers. Controller events, the tick, schedule
 * changes and the second-card timer then flow into the access decision, while ConnectAccessToDoors
 * lets the decision call the doors and lets the doors fetch the card being handled. The access
 * object and the card database must outlive these hooks. Schedule changes and forgotten cards are
 * chained behind an earlier handler, so a second registration would run the access part twice.
 */
#include "access/AccessRegistration.h"

#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "platform/TimerMessage.h"

bool RegisterAccess(CController* controller, CAccess* access, CCardManager* cards)
{
    // A null cards is accepted: the controller and door hooks are still set, and only the
    // callbacks of the card database are left out.
    if (controller == nullptr || access == nullptr)
        return false;
    static const uint16_t kTypes[] = {
        CONTROLLER_EVENT_CARD_READ,          CONTROLLER_EVENT_ARM_REQUEST,       CONTROLLER_EVENT_POSTPONE_REQUEST,
        CONTROLLER_EVENT_FLOOR_SELECTION,    CONTROLLER_EVENT_PIN_ENTERED,       CONTROLLER_EVENT_KEYPAD_LOCKED_CODE,
        CONTROLLER_EVENT_KEYPAD_TIMEOUT,     CONTROLLER_EVENT_KEYPAD_LOCKED,     CONTROLLER_EVENT_KEYPAD_UNLOCKED,
        CONTROLLER_EVENT_CARD_READ_INVERTED,
    };
    // The types share one entry point that dispatches on the event's own type, so a type added
    // here also needs a case in CAccess::ProcessAccessEvent.
    for (uint16_t type : kTypes)
        controller->SetEventHandler(type, [access](const ControllerEvent& e) { access->ProcessAccessEvent(e); });
    controller->SetEventHandler(CONTROLLER_EVENT_CARD_DATE_EXPIRED, [access](const ControllerEvent& e) {
        // The range is tested before the narrowing, since a sub of 256 would otherwise become door
        // 0.
        if (e.sub < kDoorCount)
            access->ProcessEmbeddedDateExpired(static_cast<uint8_t>(e.sub), e.value);
    });
    controller->onAccessTick = [access] { access->Tick(); };
    // Copied before the assignment below, because the new lambda must hold the earlier handler and
    // not itself.
    auto previous = controller->onScheduleChanged;
    controller->onScheduleChanged = [access, previous](uint8_t schedule, bool valid, bool momentary) {
        if (previous)
            previous(schedule, valid, momentary);
        access->ResetSectorsOnSchedule(schedule, valid);
    };
    // The second-card wait is the door's timer; its expiry reports the
    // waiting first card before the door's sequence ends.
    controller->SetTimerHandler(DOOR_TIMER_SECOND_CARD, [access](uint32_t owner, const TimerMessage& message) {
        // False means that no door has this handle and no sequence was touched, so the door's
        // general timer handling takes the message.
        if (!access->OnSecondCardTimer(owner))
            CDoor::OnTimer(owner, message);
    });
    // A door names its pending card by the token door + 1 (see CAccess).
    DoorServices& services = CDoor::Services();
    // Set only while still empty, so a function installed earlier stays in force.
    if (!services.cardHasExtendedUnlock)
        services.cardHasExtendedUnlock = [access](uint32_t token) {
            // Token 1 is door 0. Token 0 is refused before the subtraction, which would wrap it to
            // door 255.
            return token >= 1 && token <= kDoorCount && access->HasExtendedAccess(static_cast<uint8_t>(token - 1));
        };
    ConnectAccessToDoors(access, cards);
    if (cards != nullptr) {
        cards->onMoveCardBetweenSectors = [access](uint8_t o, uint8_t n, uint8_t delay) {
            access->MoveCardBetweenSectors(o, n, delay);
        };
        cards->onClearSectorCounters = [access] { access->ClearSectorCounters(); };
        cards->onRecountSectors = [access] { access->RecountSectors(); };
        cards->onCardCountReport = [access](uint8_t seconds) { access->SetCardCountReport(seconds); };
        auto forget = cards->onForgetCard;
        // The handle is read again after both calls, so it must stay valid until this callback
        // returns.
        cards->onForgetCard = [access, forget](CardHandle* handle) {
            if (forget)
                forget(handle);
            access->ForgetCard(handle);
            if (handle != nullptr)
                CDoor::ForgetCard(handle->record.cardNumber);
        };
    }
    return true;
}

void ConnectAccessToDoors(CAccess* access, CCardManager* cards)
{
    if (access == nullptr)
        return;
    AccessServices& a = access->Services();
    // These hooks look the door up at each call, so a number without a door gives false or no
    // action.
    a.isAlarmArmed = [](uint8_t door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->IsArmed();
    };
    a.startArmingWindow = [](uint8_t door, uint32_t time) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->StartArmingWindow(time);
    };
    a.sendArmCommand = [](uint8_t door, uint32_t userCode) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->SendArmCommand(userCode, false);
    };
    a.requestDisarming = [](uint8_t door) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->RequestDisarming(false);
    };
    a.firstPersonIn = [](uint8_t door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->OnFirstValidAccess();
    };
    a.multiSwipeTookCard = [](uint8_t door, CardNumber number, bool) {
        CDoor* d = CDoor::GetDoor(door);
        // The result tells DecideAccess whether an action took the card, in which case no normal
        // grant follows.
        return d != nullptr && d->RecordCardPresented(door + 1u, number, true, false);
    };
    DoorServices& services = CDoor::Services();
    services.reportAccess = [access](uint8_t door, uint64_t number, uint16_t word, uint8_t outputEvent) {
        access->ReportAccessEvent(door, number, word, outputEvent);
    };
    services.cardRecord = [access, cards](uint32_t token, CardRecord* out) {
        if (cards == nullptr || out == nullptr || token < 1 || token > kDoorCount)
            return false;
        // The card is looked up again by number instead of through the stored handle, so one
        // deleted since its read gives false. Only the current card is found, not a waiting first
        // card.
        CardNumber number = access->GetSequenceCard(static_cast<uint8_t>(token - 1));
        CardHandle* handle = nullptr;
        if (number == 0 || cards->FindCard(number, handle) == 0 || handle == nullptr)
            return false;
        *out = handle->record;
        return true;
    };
    // The user table is read at call time, so it may be set after this function ran; while it is
    // empty the answer is 0, no rights.
    services.userDoorRights = [access](uint64_t number, uint8_t door) {
        return access->Services().getUserDoorRights ? access->Services().getUserDoorRights(number, door) : 0;
    };
}

CAccess* CreateAccess(CController* controller)
{
    if (controller == nullptr)
        return nullptr;
    // The result of the registration needs no test, as both pointers it could refuse are known to
    // be set.
    CAccess* access = new CAccess(controller, controller->CardManager(), controller->EventBuffer());
    RegisterAccess(controller, access, controller->CardManager());
    return access;
}
