// Host communication lost and restored: the switch between host-driven and
// local operation.
#include <cstring>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CRamdiskBackup.h"
#include "core/HostCommunicationHandlers.h"
#include "platform/DebugLog.h"

namespace {
// Moves the controller between host-driven and local operation, with the fail-soft status bit as
// the record of which one is in force. Losing the host sets the bit, puts the event buffer offline
// and, in local decision mode 0, starts local decisions; restoring it clears the bit and refreshes
// the outputs. The loss path can run again while the bit is set, and then keeps the buffered
// events. The install function connects these methods and the identity and integration methods to
// the controller's callbacks and event handlers.
const uint64_t kFailSoftBit = 1ull << 15;
const uint64_t kEventBufferBits = 3;   // bit 0 overflow, bit 1 70 % full
const uint16_t kRuntimeVariables = 20;
const uint8_t kRs485HostLinkMode = 1;
}  // namespace

void CController::RestartHostTimeout()
{
    hostTimeoutCountdown = definition.hostTimeout;
}

// Takes ownership of the buffer and deletes the one held before. Adopting the same buffer again
// must do nothing, or the member would point to deleted memory. Null leaves the controller without
// a buffer, which the methods here test for.
void CController::AdoptEventBuffer(CEventBuffer* buffer)
{
    if (buffer == m_eventBuffer)
        return;
    delete m_eventBuffer;
    m_eventBuffer = buffer;
}

void CController::HostCommunicationLost()
{
    ZR5_LOG(4, "host communication lost\n");
    hostTimeoutCountdown = 0;
    if (hostLinkHooks.serialLinkLost)
        hostLinkHooks.serialLinkLost(definition.hostLinkMode == kRs485HostLinkMode);
    memset(m_hostState, 0, sizeof(m_hostState));
    if (m_eventBuffer != nullptr)
        m_eventBuffer->RewindRead();
    if (doorHooks.clearInterlocks)
        doorHooks.clearInterlocks();

    // Read before the bit is set below, as the answer also decides later whether the buffer is
    // cleared.
    bool alreadyLost = (GetStatus() & kFailSoftBit) != 0;
    if (!alreadyLost) {
        SetStatusBits(kFailSoftBit, true);
        PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kFailSoftBit, nullptr);
    }

    if (definition.localDecisionMode == 0) {
        // Local decisions start now. The records of a fail-soft period that
        // is already running are the host's only account of it: kept.
        if (!alreadyLost && m_eventBuffer != nullptr)
            m_eventBuffer->Clear();
        if (doorHooks.startLocalDecisions)
            doorHooks.startLocalDecisions();
        if (relayHooks.evaluateSchedules)
            relayHooks.evaluateSchedules();
        if (reevaluateAllShunts)
            reevaluateAllShunts();
        if (relayHooks.evaluateAllEventActivations)
            relayHooks.evaluateAllEventActivations();
        if (evaluateOutputDoorEvents)
            evaluateOutputDoorEvents();
    }
    // Done in every local decision mode, and after the clearing above.
    if (m_eventBuffer != nullptr)
        m_eventBuffer->SetOffline(true);
    PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kRuntimeVariables, 0, nullptr);
}

void CController::HostCommunicationRestored()
{
    ZR5_LOG(4, "host communication restored\n");
    SetStatusBits(kFailSoftBit, false);
    if (m_eventBuffer != nullptr)
        m_eventBuffer->SetOffline(false);
    // The hook takes the place of the backup object: when it is set, m_backup is not asked.
    if (deleteEventBufferBackup)
        deleteEventBufferBackup();
    else if (m_backup != nullptr)
        m_backup->DeleteEventBufferBackup();
    PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kFailSoftBit, nullptr);
    if (GetEventBufferState() != 0) {
        // The set bits are noted before they are cleared, so the event names just those that
        // change. If only bit 0 is set, changed is 1; if both are, it is 3.
        uint64_t changed = GetStatus() & kEventBufferBits;
        SetStatusBits(kEventBufferBits, false);
        PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, changed, nullptr);
    }
    if (doorHooks.initializeAllLockOutputs)
        doorHooks.initializeAllLockOutputs();
    if (definition.localDecisionMode == 0 && relayHooks.refreshAllOutputs)
        relayHooks.refreshAllOutputs();
    PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kRuntimeVariables, 0, nullptr);
}

void InstallHostCommunicationHandlers(CController* c)
{
    if (c == nullptr)
        return;
    c->onHostCommunicationLost = [c] { c->HostCommunicationLost(); };
    c->onIdentityExchangeTimer = [c] { c->OnIdentityExchangeTimer(); };
    // The definition handed over is not used; the apply method is called without arguments.
    c->onApplyDefinition = [c](const ControllerDefinition&) { c->ApplyControllerDefinition(); };
    c->SetEventHandler(CONTROLLER_EVENT_INTEGRATION_REQUEST,
                       [c](const ControllerEvent& e) { c->ProcessIntegrationRequest(e.sub, e.value); });
    // Sub 0 starts an exchange, quietly if the value is not zero, and sub 1 ends it as not
    // accepted. Other subs are ignored.
    c->SetEventHandler(CONTROLLER_EVENT_IDENTITY_EXCHANGE, [c](const ControllerEvent& e) {
        if (e.sub == 0)
            c->StartIdentityExchange(e.value != 0);
        else if (e.sub == 1)
            c->EndIdentityExchange(false);
    });
    c->SetEventHandler(CONTROLLER_EVENT_INTEGRATION_STATUS,
                       [c](const ControllerEvent& e) { c->ReportIntegrationStatus(e); });
}
