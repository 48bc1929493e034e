// The "WebOperation" requests, named by their "OperationType": direct
// commands to the board's relays, doors and inputs, resets, reader power,
// the backup and restore jobs, the popup query and the keep-alive. The
// queries whose answers belong to other pages (events, user, action and
// holiday indexes, module and controller status, firmware reload, backup
// serial number) go to the handler installed under the OperationType's own
// name (CWebProtocol::SetPageHandler); the handler reads the request itself
// and gets the component number cut to 16 bits in WebPageCall::component and
// whole in WebPageCall::record. An operation without a handler answers
// {"Result":"Error"}.
#include "web/CWebProtocol.h"

#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "access/DoorDefinition.h"
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/CFirmwareReload.h"
#include "web/ControllerTime.h"

namespace {
const unsigned kBoardRelays = 4;
const unsigned kBoardDoors = 4;
const uint16_t kRestartHardReset = 2;
const uint16_t kRestartSoftReset = 6;
const uint8_t kBackupStartedEvent = 86;
const uint8_t kRestoreStartedEvent = 89;

// Operations answered by the handlers of other pages, in table order.
const char* const kRoutedOperations[] = {
    "GetBackupSerialNumber", "GetEvents",     "DeleteEvents",    "GetUserIndex",     "GetActionIndex",
    "GetHolidayIndex",       "ModuleStatus",  "ModuleSoftReset", "ModuleHardReset",  "ControllerStatus",
};
// Rows that change the panel as a whole: refused to an operator session.
const char* const kNoOperatorOperations[] = {
    "ReloadModuleFirmware", "SoftReset", "HardReset", "ReloadFirmware", "SetControllerTime",
};

bool OneOf(const AnsiString& name, const char* const* table, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (name == table[i])
            return true;
    return false;
}

enum class Target { None, Relay, Door, Input };

Target TargetOf(const AnsiString& op)
{
    if (op == "ActivateTemporarily" || op == "Deactivate" || op == "Activate" || op == "RelayReturnToDefinition")
        return Target::Relay;
    if (op == "UnlockTemporarily" || op == "Lock" || op == "Unlock" || op == "OneTimeAccess" ||
        op == "DoorReturnToDefinition")
        return Target::Door;
    if (op == "InputShuntedTemporarily" || op == "InputShunted" || op == "InputSupervised" ||
        op == "InputReturnToDefinition")
        return Target::Input;
    return Target::None;
}

bool RelayOperation(const AnsiString& op, unsigned n, uint32_t delay)
{
    CRelay* relay = n < kBoardRelays ? CRelay::Get(n) : nullptr;
    if (relay == nullptr)
        return false;
    if (op == "ActivateTemporarily") {
        // The delay travels as a signed 16-bit count of seconds; a negative
        // one would hold the relay for ever.
        const int16_t seconds = static_cast<int16_t>(delay & 0xFFFF);
        if (seconds < 0)
            return false;
        relay->ActivateTemporarily(static_cast<uint32_t>(seconds), RELAY_CODE_TEMPORARY_OPERATOR);
    } else if (op == "Deactivate") {
        relay->PermanentAction(0, false);
    } else if (op == "Activate") {
        relay->PermanentAction(0, true);
    } else {
        relay->ReturnToDefinition();
    }
    return true;
}

bool DoorOperation(const AnsiString& op, unsigned n, uint32_t delay)
{
    CDoor* door = n < kBoardDoors ? CDoor::GetDoor(n) : nullptr;
    if (door == nullptr)
        return false;
    if (op == "UnlockTemporarily")
        door->TemporaryAction(delay, true, UNLOCK_SOURCE_OPERATOR, 0);
    else if (op == "Lock")
        door->PermanentAction(false, 0, 1, UNLOCK_SOURCE_OPERATOR);
    else if (op == "Unlock")
        door->PermanentAction(true, 0, 1, UNLOCK_SOURCE_OPERATOR);
    else if (op == "OneTimeAccess")
        door->TemporaryAction(door->Definition().DoorUnlockTime, false, UNLOCK_SOURCE_ONE_TIME_ACCESS, 0);
    else
        door->ReturnToDefinition();
    return true;
}

bool InputOperation(CController& controller, const AnsiString& op, unsigned n, uint32_t delay)
{
    CInput* input = n < controller.definition.webInputCount ? CInput::GetInput(n) : nullptr;
    if (input == nullptr)
        return false;
    if (op == "InputShuntedTemporarily") {
        input->SetShunt(true, delay);
    } else if (op == "InputShunted") {
        input->SetShunt(true, 0);
    } else if (op == "InputSupervised") {
        input->SetShunt(false, 0);
        input->SetSupervised(true);
    } else {
        input->SetShunt(false, 0);
        input->Refresh(false);
    }
    return true;
}
}  // namespace

AnsiString CWebProtocol::ProcessWebOperation(const AnsiString& operationType, uint32_t component, uint32_t delay)
{
    const AnsiString& op = operationType;
    if (op == "Ping")
        return Ping();
    if (op == "GetPopupEvent")
        return GetPopupEvent();

    if (OneOf(op, kNoOperatorOperations, sizeof kNoOperatorOperations / sizeof *kNoOperatorOperations) &&
        SessionLevel() == kWebSessionOperator) {
        ZR5_LOG(1, "web operation %s refused to an operator session\n", op.c_str());
        return kJsonResultError;
    }
    // A restore replaces the logins too: in web mode only the installer may
    // restore (an operator could otherwise make a file that makes them
    // installer). In automatic mode the restore runs without a session.
    if (op == "RestoreControllerDB" && HostLinkMode() == 4 && SessionLevel() != kWebSessionInstaller) {
        ZR5_LOG(1, "a configuration restore was refused: it needs the installer\n");
        return kJsonResultError;
    }

    WebPageCall call;
    call.component = static_cast<uint16_t>(component);
    call.record = component;
    if (OneOf(op, kRoutedOperations, sizeof kRoutedOperations / sizeof *kRoutedOperations) ||
        op == "ReloadModuleFirmware" || op == "ReloadFirmware") {
        const AnsiString answer = CallPage(op.c_str(), call);
        return answer.IsEmpty() ? AnsiString(kJsonResultError) : answer;
    }

    const Target target = TargetOf(op);
    if (target != Target::None) {
        if (m_controller == nullptr)
            return kJsonResultError;
        const unsigned n = component & 0xFFFF;
        MutexLocker lock(m_controller->ComponentLock());
        bool done = false;
        if (target == Target::Relay)
            done = RelayOperation(op, n, delay);
        else if (target == Target::Door)
            done = DoorOperation(op, n, delay);
        else
            done = InputOperation(*m_controller, op, n, delay);
        return done ? kJsonResultSuccess : kJsonResultError;
    }

    if (op == "SoftReset" || op == "HardReset") {
        if (m_controller == nullptr)
            return kJsonResultError;
        ResetRequested = 1;
        m_controller->PostControllerEvent(CONTROLLER_EVENT_RESTART,
                                          op == "SoftReset" ? kRestartSoftReset : kRestartHardReset, 0, nullptr);
        ZR5_LOG(4, "web %s requested\n", op.c_str());
        return kJsonResultSuccess;
    }
    if (op == "SetControllerTime") {
        ControllerTimeServices services;
        services.actions = m_settings.actions;
        services.applyDaylightSavingDates = [this](bool skipToday) { ApplyDaylightSavingDates(skipToday); };
        services.requestActionListRebuild = [this](uint8_t request) { m_actionsListFlag = request; };
        return SetControllerTime(*m_request, services);
    }
    if (op == "BackupControllerDB" || op == "RestoreControllerDB") {
        const bool backup = op == "BackupControllerDB";
        WebJob job;
        if (backup) {
            job.kind = 1;
            job.subkind = 1;
            job.argument = 1;
        } else {
            // The file must lie in the upload folder.
            if (!CFirmwareReload::IsPlainFileName(m_request->AnsiStringFromFieldName("ComponentNumber")))
                return kJsonResultError;
            job.kind = 2;
            job.subkind = 5;
            job.check = 1;
            job.flag = 1;
            job.text = m_request->AnsiStringFromFieldName("ComponentNumber");
        }
        PushJob(job);
        const uint8_t event = backup ? kBackupStartedEvent : kRestoreStartedEvent;
        CController::ReportControllerEvent(event);
        PushPopup(ControllerEventText(event), 0);
        return kJsonResultSuccess;
    }
    if (op == "ResetReader") {
        if (m_controller == nullptr)
            return kJsonResultError;
        MutexLocker lock(m_controller->ComponentLock());
        m_controller->ResetReaderPower();
        return kJsonResultSuccess;
    }
    return kJsonResultError;
}

AnsiString CWebProtocol::Ping()
{
    return kJsonResultSuccess;
}

AnsiString CWebProtocol::GetPopupEvent()
{
    WebPopup popup;
    if (!PopPopup(popup))
        return kJsonResultSuccess;
    AnsiString answer(kJsonResultSuccess);
    answer = answer.Left(answer.Length() - 1) + ",";
    answer += JSON::AddValuePair("Popup", popup.text, false);
    answer += JSON::AddValuePair("Ex", PopupExtraText(popup.kind), true);
    return answer;
}
