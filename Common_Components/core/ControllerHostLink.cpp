// The controller's choice of its host link in host-link mode 0.
#include <cstring>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "platform/DebugLog.h"
#include "platform/WinApi.h"

namespace {
// Fixes the host link mode to the link that became active, stores it through a changed copy of the
// definition, and then has the links that the mode excludes removed. What remains after the
// removal decides whether the mode is applied to the IP link or the IP status bits are cleared.
const uint8_t kEventActiveHostLink = 14;
const uint64_t kStatusIpLinkBits = (1ull << 20) | (1ull << 21);
const int kSettleMs = 100;
}  // namespace

void CController::SetActiveHostLink(const void* link, const AnsiString& name)
{
    uint8_t mode = 0;
    // The link is asked for its mode only when no name is given. A name other than the one tested
    // below leaves the mode at 0.
    if (name.IsEmpty())
        mode = hostLinkModeOf ? hostLinkModeOf(link) : 0;
    else if (name == "ZR5Web")
        mode = 4;
    ControllerDefinition copy = definition;
    copy.hostLinkMode = mode;
    SetControllerDefinition(copy, false);
    Sleep(kSettleMs);
    bool ipLinkRemains = false;
    if (onRemoveExcludedLinks)
        ipLinkRemains = onRemoveExcludedLinks(mode);
    if (ipLinkRemains && onApplyLinkMode)
        onApplyLinkMode(mode);
    if (!ipLinkRemains)
        SetStatusBits(kStatusIpLinkBits, false);
    ZR5_LOG(4, "host link mode fixed to %u\n", mode);
    if (m_eventBuffer != nullptr) {
        EventRecord record;
        memset(&record, 0, sizeof(record));
        record.code = kEventActiveHostLink;
        if (!m_eventBuffer->AddEvent(record))
            ZR5_LOG(3, "host link change not recorded in the event buffer\n");
    }
}
