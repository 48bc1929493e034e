/*
 * Reads the product mode byte of the configuration record and, in the cloud mode alone, builds a
 * CMQTT, gives it the broker settings and a writer that stores cloud blocks, and hands it to the
 * caller.
 */
#include "host/CloudLink.h"

#include <cstddef>
#include "core/CIpConfig.h"

static_assert(offsetof(_VarlixSystem, reserved333) == kProductModeOffset, "product mode at 333");

uint8_t ProductMode(const _VarlixSystem& record)
{
    return record.reserved333[0];
}

bool IsCloudProductMode(const _VarlixSystem& record)
{
    return ProductMode(record) == kProductModeCloud;
}

std::unique_ptr<CMQTT> CreateCloudLink(const _VarlixSystem& record, CCoreProtocol* protocol, CIpConfig* ipConfig)
{
    if (!IsCloudProductMode(record))
        return nullptr;
    std::unique_ptr<CMQTT> link(new CMQTT(protocol));
    link->SetBrokerConfiguration(record);
    // The writer keeps this raw pointer, so ipConfig must outlive the link's use of it.
    if (ipConfig != nullptr)
        link->SetCloudBlockWriter([ipConfig](const VarlixCloudBlock& block) {
            // The result of SetCloudBlock tells a network change; the write
            // itself is reported by LastWriteError.
            ipConfig->SetCloudBlock(&block);
            return ipConfig->LastWriteError() == 0;
        });
    return link;
}
