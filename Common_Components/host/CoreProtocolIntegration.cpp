// Host message 88 in both directions: the host's message for an integration
// panel, and the panel data of the message built from a code-88 record.
#include "host/CCoreProtocol.h"
#include "host/CIntegration.h"
#include "host/HostCommandHelpers.h"
#include "host/HostPayload.h"

namespace {
// Message 88: bytes 2 to 5 the panel id, byte 6 the data count n, the data from byte 7.
const unsigned kPanelIdOffset = 2;
const unsigned kCountOffset = 6;
const unsigned kDataOffset = 7;
}  // namespace

int CCoreProtocol::ProcessIntegrationPassthroughToPanel(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    const char* name = "ProcessIntegrationPassthroughToPanel";
    HostPayload p(m, size);
    if (m_integration == nullptr)
        return HostCommandResult(name, 0);
    const uint8_t n = p.B(kCountOffset);
    // The data count must lie inside what the message carries (its length
    // byte counts the five bytes before the data).
    const unsigned carried = p.B(1) >= kDataOffset - 1 ? p.B(1) - (kDataOffset - 1) : 0;
    if (n == 0 || n > carried || kDataOffset + n > p.Size()) {
        ZR5_LOG(3, "integration message with %u data bytes of %u refused\n", n, carried);
        return HostCommandResult(name, 0);
    }
    return HostCommandResult(name, m_integration->HostToPanel(p.U32(kPanelIdOffset), m + kDataOffset, n));
}

void CCoreProtocol::FillIntegrationMessage(const EventRecord& record, uint8_t* m)
{
    if (m_integration == nullptr)
        return;
    const uint32_t id = ReadLe32(record.data + 4);
    m_integration->PanelToHost(id, record.data[2], m + kDataOffset, m + kCountOffset);
}
