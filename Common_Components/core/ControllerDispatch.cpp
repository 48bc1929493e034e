// Dispatch of controller events and the controller's one-second tick.
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {
// Types whose definitions are saved at once rather than 5 s later.
bool SavedAtOnce(uint16_t type)
{
    switch (type) {
    case 4: case 20: case 25: case 26: case 27: case 28: case 32:
        return true;
    default:
        return false;
    }
}
const uint32_t kDelayedSaveSeconds = 5;
const uint64_t kMcuCommunicationBit = 1ull << 5;
const uint8_t kCodeMcuStatus = 70;
const uint16_t kSaveAllModified = 36;
}  // namespace

// Types run from 1 to kControllerEventTypeCount; others are ignored. A new handler replaces the
// old one, and an empty one makes HasEventHandler return false again.
void CController::SetEventHandler(uint16_t type, EventHandler handler)
{
    if (type == 0 || type > kControllerEventTypeCount)
        return;
    MutexLocker lock(m_componentLock);
    m_eventHandlers[type] = std::move(handler);
}

bool CController::HasEventHandler(uint16_t type) const
{
    if (type == 0 || type > kControllerEventTypeCount)
        return false;
    // The locker needs a mutex it can change, hence the cast in this const method.
    MutexLocker lock(const_cast<PThreadMutex&>(m_componentLock));
    return static_cast<bool>(m_eventHandlers[type]);
}

void CController::SetTimerHandler(uint8_t kind, TimerHandler handler)
{
    MutexLocker lock(m_componentLock);
    m_timerHandlers[kind] = std::move(handler);
}

// The cases that return are handled here completely, so a handler registered for one of those
// types is not called from this function. The cases that break go on to the registered handler.
void CController::ProcessControllerEvent(ControllerEvent record)
{
    ZR5_LOG(5, "=========== Event ID %02d ===========\n", record.type);
    // The observer runs before the range check and before the reader number is changed, so it gets
    // unknown types and the original record.
    if (m_observer)
        m_observer(record);
    if (record.type == 0 || record.type > kControllerEventTypeCount)
        return;

    switch (record.type) {
    case CONTROLLER_EVENT_COMPONENT_MODIFIED: {
        // Only the low byte is kept: a value of 0x0134 gives 0x34.
        uint8_t argument = static_cast<uint8_t>(record.value & 0xFF);
        if (record.sub == kSaveAllModified) {
            SaveModifiedComponents(0);
        } else if (record.sub < kComponentTypeCount) {
            m_modified[record.sub] = 1;
            if (SavedAtOnce(record.sub)) {
                // This writes all flagged types, also those still waiting for the delayed save,
                // and passes them the same argument. Nothing is left to wait for, so the countdown
                // is cleared.
                SaveModifiedComponents(argument);
                m_delayedSaveCountdown = 0;
            } else {
                // Each further change starts the countdown again, so a burst of changes ends in
                // one save, on the fifth tick after the last of them.
                m_delayedSaveCountdown = kDelayedSaveSeconds;
            }
        }
        return;
    }
    case CONTROLLER_EVENT_DAY_CHANGE:
        EvaluateTodayHolidays();
        EvaluateSchedules();
        return;
    case CONTROLLER_EVENT_SCHEDULE_CHECK:
        EvaluateSchedules();
        PostControllerEvent(CONTROLLER_EVENT_RUN_ACTIONS, 0x100, 0, nullptr);
        return;
    case CONTROLLER_EVENT_SCHEDULES_CHANGED:
        PropagateScheduleChanges();
        return;
    case CONTROLLER_EVENT_RESTART:
        RestartController(record.sub);
        return;
    case CONTROLLER_EVENT_MCU_STATUS:
        ProcessMcuStatus();
        return;
    case CONTROLLER_EVENT_IDENTITY_EXCHANGE:
        if (definition.hostLinkMode == 4 || definition.hostLinkMode == 6)
            return;
        break;
    case CONTROLLER_EVENT_CARD_READ_INVERTED:
        // Only the first four readers have an inverted twin (doors 4 to 7).
        if (record.sub > 3)
            return;
        // The record is a copy, so the caller's is not changed. Reader 2 becomes 6 for the
        // handler.
        record.sub = static_cast<uint16_t>(record.sub + 4);
        break;
    default:
        break;
    }
    if (m_eventHandlers[record.type])
        m_eventHandlers[record.type](record);
}

// Must run once a second, since the countdowns and m_uptime count calls. A countdown of 0 is idle,
// and the test for it keeps the decrement from wrapping. One set to 5 acts on the fifth call and
// then stays idle.
void CController::OnSecondTick()
{
    if (onWatchdogAlive)
        onWatchdogAlive();
    if (m_delayedSaveCountdown != 0 && --m_delayedSaveCountdown == 0)
        PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kSaveAllModified, 0, nullptr);
    if (onAccessTick)
        onAccessTick();
    if (hostTimeoutCountdown != 0 && --hostTimeoutCountdown == 0 && onHostCommunicationLost)
        onHostCommunicationLost();
    if (m_outputRefreshCountdown != 0 && --m_outputRefreshCountdown == 0 && onRefreshOutputs)
        onRefreshOutputs();
    // The countdown runs out even while status bit 20 is clear; in that case it lapses without a
    // call and has to be set again.
    if (m_statusIndicatorCountdown != 0 && --m_statusIndicatorCountdown == 0 && (GetStatus() & (1ull << 20)) &&
        onStatusIndicator)
        onStatusIndicator();
    ++m_uptime;
    if (identityCountdown != 0 && --identityCountdown == 0 && onIdentityExchangeTimer)
        onIdentityExchangeTimer();
}

void CController::ProcessMcuStatus()
{
    CoProcessorHooks& h = coProcessorHooks;
    // Without this hook nothing is done; each of the other hooks is tested before its call and may
    // be absent.
    if (!h.setEnabled)
        return;
    h.setEnabled(true);
    // A missing waitReady counts as not ready. This path leaves the status bit and the
    // configuration alone, but still clears the pending restart.
    if (!h.waitReady || !h.waitReady()) {
        ZR5_LOG(3, "the co-processor is not ready: it is reset\n");
        if (h.setCommunicationFailure)
            h.setCommunicationFailure(true);
        if (h.reset)
            h.reset();
        if (h.clearRestartPending)
            h.clearRestartPending();
        return;
    }
    // A set communication bit is cleared and posted as a status change; if it was already clear,
    // the event code is reported instead.
    if (GetStatus() & kMcuCommunicationBit) {
        SetStatusBits(kMcuCommunicationBit, false);
        PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kMcuCommunicationBit, nullptr);
    } else {
        ReportControllerEvent(kCodeMcuStatus);
    }
    if (h.sendConfiguration && !h.sendConfiguration())
        ZR5_LOG(3, "the co-processor did not take its configuration\n");
    if (h.clearRestartPending)
        h.clearRestartPending();
    if (h.setCommunicationFailure)
        h.setCommunicationFailure(false);
    if (h.refreshBoardComponents)
        h.refreshBoardComponents();
    // The failure flag was cleared before the refresh, so this looks for a failure raised since
    // then and resets the co-processor if there is one.
    if (h.communicationFailure && h.communicationFailure() && h.reset)
        h.reset();
}
